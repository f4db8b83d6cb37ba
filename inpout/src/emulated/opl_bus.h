// What the card's bus does for an emulated chip: the address latch behind
// port 0x388, and the status register with the two timers, run on the
// steady clock (times are passed in so the logic stays deterministic).
#pragma once

#include <cstdint>

namespace inpout {

inline constexpr uint16_t kAddressPort = 0x388;  // write: register number; read: status
inline constexpr uint16_t kDataPort = 0x389;     // write: value to the latched register
inline constexpr uint8_t kOpenBus = 0xFF;        // what reading a port nobody answers gives

class OplTimers {
 public:
  static constexpr int64_t kTimer1StepNs = 80'000;
  static constexpr int64_t kTimer2StepNs = 320'000;

  // A data write to one of registers 2, 3, 4 (others are ignored here).
  void Write(uint8_t reg, uint8_t val, int64_t now_ns);
  uint8_t Status(int64_t now_ns);
  // True while either timer runs, i.e. when Status needs the time.
  bool running() const { return t_[0].running || t_[1].running; }

 private:
  struct Timer {
    uint8_t preset = 0;
    bool running = false;
    bool masked = false;
    bool flag = false;
    int64_t start_ns = 0;
    int64_t step_ns = 0;
    int64_t seen_until_ns = 0;  // overflows up to here have been looked at
  };
  void Advance(Timer& t, int64_t now_ns);

  Timer t_[2] = {{.step_ns = kTimer1StepNs}, {.step_ns = kTimer2StepNs}};
};

}  // namespace inpout
