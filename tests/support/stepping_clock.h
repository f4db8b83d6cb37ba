// A clock for the timed wait that moves on by 10 ms at every reading, so a
// wait ends after a known number of readings without real time passing.
#pragma once

#include "timing/timed_wait.h"

namespace klangvik::test {

class SteppingClock : public Clock {
 public:
  explicit SteppingClock(double start) : now(start) {}
  float Timer() override {
    now += 0.01;
    return static_cast<float>(now);
  }
  double now;
};

}  // namespace klangvik::test
