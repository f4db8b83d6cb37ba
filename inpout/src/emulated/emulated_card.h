// The emulated chip as a card: the decoded bus with its timers in front of
// an output that makes the writes sound.
#pragma once

#include <memory>
#include <string>

#include "common/card.h"

namespace inpout {

// emulated_card.cpp: the decoded bus with timers in front of an output.
// no_second_set: empty for a core that emulates an OPL3; for an OPL2 core,
// the line said once when the program writes to the second register set.
std::unique_ptr<Card> MakeEmulatedCard(std::unique_ptr<ChipOutput> output,
                                       std::string no_second_set = "");

}  // namespace inpout
