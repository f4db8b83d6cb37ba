// The emulated chip as a card: the decoded bus with its timers in front of
// an output that makes the writes sound.
#pragma once

#include <memory>

#include "common/card.h"

namespace inpout {

// emulated_card.cpp: the decoded bus with timers in front of an output.
std::unique_ptr<Card> MakeEmulatedCard(std::unique_ptr<ChipOutput> output);

}  // namespace inpout
