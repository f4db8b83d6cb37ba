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
// process with status 1 without running anything else; inside
// RefusalsReturn, throws CardRefused instead.
[[noreturn]] void Fatal(const std::string& message);
// What Fatal throws while a RefusalsReturn lives on this thread: the card
// was refused, its line is already on stderr.
struct CardRefused {};
// For callers that must go on when the card is refused (a Windows program
// under Wine asking whether the card is there): while one lives on this
// thread, Fatal throws CardRefused instead of ending the process.
class RefusalsReturn {
 public:
  RefusalsReturn();
  ~RefusalsReturn();
  RefusalsReturn(const RefusalsReturn&) = delete;
  RefusalsReturn& operator=(const RefusalsReturn&) = delete;

 private:
  bool was_;
};
// One line to stderr, process goes on.
void Warn(const std::string& message);

}  // namespace inpout
