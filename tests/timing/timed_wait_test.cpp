// The timed wait against a scripted clock: how many readings and pumps each
// clock behaviour costs, and when the wait ends.
#include "timing/timed_wait.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "support/stepping_clock.h"

namespace klangvik {
namespace {

class ScriptedClock : public Clock {
 public:
  float Timer() override {
    if (next < readings.size()) return readings[next++];
    ADD_FAILURE() << "the wait read the clock more often than scripted";
    return readings.empty() ? 0.0F : readings.back();
  }
  std::vector<float> readings;
  std::size_t next = 0;
};

class CountingPump : public EventPump {
 public:
  void DoEvents() override {
    ++pumps;
    if (onPump) onPump();
  }
  int pumps = 0;
  std::function<void()> onPump;
};

struct ClockCase {
  const char* what;
  double seconds;
  std::vector<float> readings;  // exactly the readings the wait takes
  int pumps;                    // and the pumps it makes
};

class TimedWaitClocks : public ::testing::TestWithParam<ClockCase> {};

TEST_P(TimedWaitClocks, EndsAtTheExpectedReading) {
  const ClockCase& c = GetParam();
  ScriptedClock clock;
  clock.readings = c.readings;
  CountingPump pump;
  TimedWait wait(clock, pump);
  wait.Sleep(c.seconds);
  EXPECT_EQ(clock.next, c.readings.size()) << "readings taken";
  EXPECT_EQ(pump.pumps, c.pumps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimedWaitClocks,
    ::testing::Values(
        ClockCase{"zero", 0.0, {100.0F, 100.0F}, 0},
        ClockCase{"negative", -3.0, {100.0F, 100.5F}, 0},
        // A clock that fell back between the first two readings still pumps
        // once: the correction is made only after a pump.
        ClockCase{"zero, fall back at once", 0.0, {100.0F, 99.0F, 99.0F, 99.0F}, 1},
        ClockCase{"plain", 0.3, {10.0F, 10.1F, 10.15F, 10.2F, 10.25F, 10.3F}, 2},
        // Start a quarter second before midnight: one correction moves the
        // start to -0.25 and the wait ends at the first reading of 0.25.
        ClockCase{
            "midnight", 0.5, {86399.75F, 86399.9F, 0.05F, 0.1F, 0.2F, 0.24F, 0.25F, 0.25F}, 3},
        // Set back by an hour: the correction fires as at midnight and the
        // wait ends at the test of that same pass.
        ClockCase{"set back an hour", 4.0, {36000.0F, 36001.0F, 32401.0F, 32401.0F}, 1},
        // Set back to a time still after the start: it lasts that much longer.
        ClockCase{"set back a little",
                  4.0,
                  {100.0F, 101.0F, 103.0F, 103.0F, 101.0F, 101.0F, 103.9F, 103.9F, 104.0F, 104.0F},
                  4},
        ClockCase{"set forward", 4.0, {100.0F, 100.5F, 200.0F, 200.0F}, 1},
        ClockCase{"standing still",
                  1.0,
                  {50.0F, 50.0F, 50.0F, 50.0F, 50.0F, 50.0F, 50.0F, 50.0F, 51.0F, 51.0F},
                  4},
        // A reading equal to the start makes no correction; a correction
        // would move the start a day back and end the wait at once.
        ClockCase{
            "equal reading", 2.0, {86399.5F, 86399.5F, 86399.5F, 86399.5F, 86400.0F, 86401.5F}, 2}),
    [](const ::testing::TestParamInfo<ClockCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(TimedWait, SecondsIsReadAtEachTest) {
  ScriptedClock clock;
  clock.readings = {0.0F, 0.0F, 0.1F, 0.1F};
  CountingPump pump;
  TimedWait wait(clock, pump);
  double seconds = 10.0;
  pump.onPump = [&] { seconds = 0.05; };
  wait.Sleep(seconds);
  EXPECT_EQ(pump.pumps, 1);
  EXPECT_EQ(clock.next, 4U);
}

TEST(TimedWait, NestedWaitThatOutlastsTheOuterOne) {
  test::SteppingClock clock{1000.0};
  CountingPump pump;
  TimedWait wait(clock, pump);
  int innerPumps = 0;
  bool nested = false;
  double innerEnd = 0.0;
  pump.onPump = [&] {
    if (nested) {
      ++innerPumps;
      return;
    }
    nested = true;
    wait.Sleep(3.0);
    innerEnd = clock.now;
  };
  const double start = clock.now;
  wait.Sleep(1.0);
  EXPECT_GE(innerEnd - start, 3.0);
  // The outer wait pumped once: it returns at its first test after the
  // nested wait, since its own second has passed by then.
  EXPECT_EQ(pump.pumps, innerPumps + 1);
  EXPECT_NEAR(clock.now - innerEnd, 0.02, 1e-6) << "correction and test reading";
}

}  // namespace
}  // namespace klangvik
