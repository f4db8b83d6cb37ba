// The program's integers are 16-bit signed and every operation on them is
// checked: a result out of range raises OverflowError instead of wrapping.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace klangvik {

inline int16_t Narrow16(int32_t v) {
  if (v < INT16_MIN || v > INT16_MAX) throw OverflowError();
  return static_cast<int16_t>(v);
}

// Operands are 16-bit, so the 32-bit intermediate never overflows itself.
inline int16_t Add16(int16_t a, int16_t b) { return Narrow16(int32_t{a} + int32_t{b}); }
inline int16_t Sub16(int16_t a, int16_t b) { return Narrow16(int32_t{a} - int32_t{b}); }
inline int16_t Mul16(int16_t a, int16_t b) { return Narrow16(int32_t{a} * int32_t{b}); }

}  // namespace klangvik
