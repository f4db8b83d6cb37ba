// The register writes the program makes, as the tests need them.
#pragma once

#include <utility>
#include <vector>

namespace klangvik_test {

// Operator offsets of program channels 1..5; the carrier is 3 further.
inline constexpr int kOperatorOffset[5] = {0, 1, 2, 8, 9};

// Clear 0x01..0xF5, the instrument on every channel, then the preset levels.
inline std::vector<std::pair<int, int>> StartupSequence() {
  std::vector<std::pair<int, int>> w;
  for (int r = 0x01; r <= 0xF5; ++r) w.emplace_back(r, 0);
  for (int off : kOperatorOffset) {
    const int m = off, c = off + 3;
    w.insert(w.end(), {{0x20 + m, 0x01},
                       {0x40 + m, 0x3F},
                       {0x60 + m, 0xF0},
                       {0x80 + m, 0x77},
                       {0x20 + c, 0x01},
                       {0x40 + c, 0x00},
                       {0x60 + c, 0xF0},
                       {0x80 + c, 0x77}});
  }
  w.insert(w.end(), {{0x40, 0x17},
                     {0x41, 0x12},
                     {0x44, 0x12},
                     {0x42, 0x2B},
                     {0x45, 0x0A},
                     {0x4B, 0x08},
                     {0x49, 0x00}});
  return w;
}

// Carrier total level of program channel ch (1..5) after start-up.
inline int CarrierTotalLevel(int ch) {
  int tl = 0;
  for (const auto& [reg, val] : StartupSequence()) {
    if (reg == 0x40 + kOperatorOffset[ch - 1] + 3) tl = val & 0x3F;
  }
  return tl;
}

}  // namespace klangvik_test
