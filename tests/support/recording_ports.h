// A PortAccess that records every access, and a reader that folds the
// record back into register writes, failing on any access that is not part
// of a whole 43-access write.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/ports.h"

namespace klangvik::test {

struct PortEvent {
  bool write;
  int port;
  int value;  // 0 for reads
  bool operator==(const PortEvent&) const = default;
};

inline PortEvent W(int port, int value) { return {true, port, value}; }
inline PortEvent R(int port) { return {false, port, 0}; }

struct RegWrite {
  int reg;
  int value;
  bool operator==(const RegWrite&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const PortEvent& e) {
  return os << (e.write ? "out " : "in ") << std::hex << e.port << ' ' << e.value << std::dec;
}
inline std::ostream& operator<<(std::ostream& os, const RegWrite& w) {
  return os << "reg 0x" << std::hex << w.reg << " = 0x" << w.value << std::dec;
}

class RecordingPorts : public PortAccess {
 public:
  void Out32(int16_t port, int16_t value) override {
    events.push_back(W(static_cast<uint16_t>(port), static_cast<uint16_t>(value)));
    if (onWrite) onWrite();
  }
  int16_t Inp32(int16_t port) override {
    events.push_back(R(static_cast<uint16_t>(port)));
    return status;
  }

  // Register writes, as 16-bit patterns; a malformed sequence fails the test.
  std::vector<RegWrite> Writes() const {
    std::vector<RegWrite> writes;
    const std::size_t n = events.size();
    EXPECT_EQ(n % 43, 0U) << "accesses do not form whole register writes";
    for (std::size_t i = 0; i + 43 <= n; i += 43) {
      EXPECT_EQ(events[i], (PortEvent{true, 0x388, events[i].value})) << "at access " << i;
      for (std::size_t k = 1; k <= 6; ++k) EXPECT_EQ(events[i + k], R(0x388)) << i + k;
      EXPECT_EQ(events[i + 7], (PortEvent{true, 0x389, events[i + 7].value})) << i + 7;
      for (std::size_t k = 8; k < 43; ++k) EXPECT_EQ(events[i + k], R(0x388)) << i + k;
      writes.push_back({events[i].value, events[i + 7].value});
    }
    return writes;
  }

  std::vector<PortEvent> events;
  int16_t status = 0;
  std::function<void()> onWrite;
};

}  // namespace klangvik::test
