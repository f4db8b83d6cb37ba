// The one clock every stamp, recording and wait of the card is on.
#pragma once

#include <chrono>
#include <cstdint>

namespace inpout {

// Steady-clock nanoseconds.
inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace inpout
