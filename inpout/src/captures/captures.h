// KLANGVIK_CAPTURE: every register write a card gets, with its time, in a
// VGM or DRO file.
#pragma once

#include <memory>
#include <string>

#include "common/card.h"

namespace inpout {

// capture_card.cpp: a VGM or DRO capture chosen by the path's extension,
// whose time 0 is the first access. Fatal for another extension, a target
// that is not a regular file, or one that cannot be created. The file is
// written on a thread of its own.
std::unique_ptr<WriteCapture> OpenCapture(const std::string& path);
// Any card, with every data write (port 0x389 to the latched register)
// also captured.
std::unique_ptr<Card> WrapWithCapture(std::unique_ptr<Card> card,
                                      std::unique_ptr<WriteCapture> capture);

}  // namespace inpout
