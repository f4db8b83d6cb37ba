// The runtime's error: whatever ends the program through the error report.
#pragma once

#include <stdexcept>
#include <string>

namespace klangvik {

class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A 16-bit integer operation left the range -32768..32767.
class OverflowError : public RuntimeError {
 public:
  OverflowError() : RuntimeError("Spill: ett heltal hamnade utanför -32768..32767") {}
};

}  // namespace klangvik
