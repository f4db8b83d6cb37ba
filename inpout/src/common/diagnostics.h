// How the card tells the user about trouble, and the time every recording
// counts from.
#pragma once

#include <cstdint>
#include <string>

namespace inpout {

// Time 0 of every recording: the steady time of the first call, which is
// made at the start of the card's first access (record_file.cpp).
int64_t FirstAccessNs();

// Prints one line "klangvik sound card: <message>" to stderr and ends the
// process with status 1 without running anything else.
[[noreturn]] void Fatal(const std::string& message);
// One line to stderr, process goes on.
void Warn(const std::string& message);

}  // namespace inpout
