// The rules by which the sound stream grows and shrinks, and how a dropout
// is told from the device's callback times alone.
#include "stream_sizer.h"

#include <gtest/gtest.h>

#include <vector>

namespace inpout {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1000 * kMs;

// Events at times (ms): a dropout ('d') or a tick ('t'), and the period
// (frames) expected after each.
struct SizerCase {
  const char* name;
  std::vector<std::tuple<char, int64_t, int>> events;
};

class Sizer : public testing::TestWithParam<SizerCase> {};

TEST_P(Sizer, Periods) {
  StreamSizer s({240, 240 * 64});
  s.Started(0);
  int step = 0;
  for (const auto& [kind, at_ms, expected] : GetParam().events) {
    if (kind == 'd') {
      s.OnDropout(at_ms * kMs);
    } else {
      s.OnTick(at_ms * kMs);
    }
    EXPECT_EQ(s.frames(), expected) << "event " << step << " at " << at_ms << " ms";
    ++step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stream, Sizer,
    testing::Values(SizerCase{"QuietStaysAtBase", {{'t', 1000, 240}, {'t', 60'000, 240}}},
                    SizerCase{"DropoutDoubles",
                              {{'d', 1000, 480}, {'d', 2000, 960}, {'d', 3000, 1920}}},
                    // The switch itself can look like a dropout; the next one counts.
                    SizerCase{"SettlingAfterAChangeIgnored",
                              {{'d', 1000, 480}, {'d', 1100, 480}, {'d', 1400, 960}}},
                    SizerCase{"NeverBeyondMax",
                              {{'d', 1000, 480},
                               {'d', 2000, 960},
                               {'d', 3000, 1920},
                               {'d', 4000, 3840},
                               {'d', 5000, 7680},
                               {'d', 6000, 15360},
                               {'d', 7000, 15360}}},
                    SizerCase{"HalvesAfterTwentyQuietSeconds",
                              {{'d', 1000, 480},
                               {'d', 2000, 960},
                               {'t', 21'999, 960},
                               {'t', 22'000, 480},
                               {'t', 41'999, 480},
                               {'t', 42'000, 240},
                               {'t', 90'000, 240}}},
                    SizerCase{"AStepDownThatFailsWaitsTwiceAsLong",
                              {{'d', 1000, 480},
                               {'t', 21'000, 240},  // down after 20 s
                               {'d', 25'000, 480},  // ran dry again: back up
                               {'t', 45'000, 480},  // 20 s is no longer enough
                               {'t', 65'000, 240}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sizer, QuietTimeDoublesUpToItsLimit) {
  StreamSizer s({240, 240 * 64});
  s.Started(0);
  int64_t t = kS;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(s.OnDropout(t));
    t += s.quiet_needed_ns();
    ASSERT_TRUE(s.OnTick(t));  // down again
    t += kS;                   // and runs dry at once
  }
  EXPECT_EQ(s.quiet_needed_ns(), 320 * kS);
}

// A device taking periods of 240 frames at 48 kHz, each callback coming
// `jitter` after its time plus the silence inserted so far.
struct DetectorCase {
  const char* name;
  std::vector<int64_t> jitter_us;  // repeats over the periods
  int64_t silence_at_ms;           // -1: none
  int64_t silence_us;
  bool dropout;
};

class Detector : public testing::TestWithParam<DetectorCase> {};

TEST_P(Detector, SeesSilenceOnly) {
  const DetectorCase& c = GetParam();
  DropoutDetector d(48000, 240);
  bool seen = false;
  int64_t shift = 0;
  for (int i = 0; i < 600; ++i) {  // 3 s
    const int64_t ideal = i * 5 * kMs;
    if (c.silence_at_ms >= 0 && ideal >= c.silence_at_ms * kMs) shift = c.silence_us * 1000;
    const int64_t jitter = c.jitter_us[i % c.jitter_us.size()] * 1000;
    seen |= d.OnPeriod(1 * kS + ideal + shift + jitter, i * 240);
  }
  EXPECT_EQ(seen, c.dropout);
}

// A 320 ms period: callbacks few and far between must not look like
// dropouts.
TEST(Detector, LongPeriodsSteadyNone) {
  DropoutDetector d(48000, 15360);
  bool seen = false;
  for (int i = 0; i < 60; ++i) {  // 19 s
    const int64_t jitter = (i % 3) * 4 * kMs;
    seen |= d.OnPeriod(kS + i * 320 * kMs + jitter, int64_t{i} * 15360);
  }
  EXPECT_FALSE(seen);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, Detector,
    testing::Values(DetectorCase{"SteadyNone", {0}, -1, 0, false},
                    DetectorCase{"JitterNone", {0, 3000, 200, 4900, 0, 1500}, -1, 0, false},
                    DetectorCase{"LateCallbacksNone", {0, 0, 0, 0, 0, 0, 0, 12000}, -1, 0, false},
                    DetectorCase{"HalfMillisecondSilence", {0, 2000, 100}, 1200, 500, true},
                    DetectorCase{"LongSilence", {0, 1000}, 800, 40000, true},
                    DetectorCase{"TinyShiftNone", {0, 1000}, 800, 200, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inpout
