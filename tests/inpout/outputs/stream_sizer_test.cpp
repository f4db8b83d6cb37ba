// The rules by which the sound stream grows and shrinks, and how a dropout
// is told from the device's callback times alone.
#include "outputs/stream_sizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "emulated/renderer.h"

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

// A new stream through a sound server: the audio thread fills the server's
// queue at once (three 2.5 ms periods of a 10 ms hold), then the server may
// wait before it starts to play (an idle null sink finishes its 2 s sleep
// first). That start is not a dropout; a silence once it plays still is.
struct StartCase {
  const char* name;
  int64_t start_wait_ms;
  int64_t silence_us;  // 1.5 s after the start; 0: none
  bool dropout;
};

class DetectorStart : public testing::TestWithParam<StartCase> {};

TEST_P(DetectorStart, JudgesOnlyOnceTheStreamPlays) {
  const StartCase& c = GetParam();
  constexpr int kPeriod = 120, kHeld = 480, kQueued = 3;
  DropoutDetector d(48000, kPeriod, kHeld + 2 * kPeriod);
  bool seen = false;
  for (int i = 0; i < kQueued; ++i) seen |= d.OnPeriod(kS + i * 20'000, int64_t{i} * kPeriod);
  EXPECT_FALSE(d.settled());
  const int64_t start = kS + c.start_wait_ms * kMs;
  for (int i = kQueued; i < 1600; ++i) {  // 4 s
    int64_t now = start + int64_t{i - kQueued} * 2'500'000 + (i % 5) * 300'000;
    if (now >= start + 1500 * kMs) now += c.silence_us * 1000;
    seen |= d.OnPeriod(now, int64_t{i} * kPeriod);
  }
  EXPECT_TRUE(d.settled());
  EXPECT_EQ(seen, c.dropout);
}

INSTANTIATE_TEST_SUITE_P(Stream, DetectorStart,
                         testing::Values(StartCase{"AtOnce", 0, 0, false},
                                         StartCase{"AfterAFewMs", 6, 0, false},
                                         StartCase{"AfterTwoSeconds", 2000, 0, false},
                                         StartCase{"ThenASilence", 2000, 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Stream, Detector,
    testing::Values(DetectorCase{"SteadyNone", {0}, -1, 0, false},
                    DetectorCase{"JitterNone", {0, 3000, 200, 4900, 0, 1500}, -1, 0, false},
                    DetectorCase{"LateCallbacksNone", {0, 0, 0, 0, 0, 0, 0, 12000}, -1, 0, false},
                    DetectorCase{"HalfMillisecondSilence", {0, 2000, 100}, 1200, 500, true},
                    DetectorCase{"LongSilence", {0, 1000}, 800, 40000, true},
                    DetectorCase{"TinyShiftNone", {0, 1000}, 800, 200, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The sample clock that maps write stamps to samples. Callbacks come at the
// device's pace, late by the audio thread's wake-up; a key-on and key-off
// 4.9 s apart must stay 4.9 s apart in samples, and a write stamped when a
// period is being rendered must never land inside that period.
struct ClockCase {
  const char* name;
  std::vector<int64_t> late_us;  // lateness of successive callbacks, cycled
  double device_ppm;             // the device's clock against ours
  // A server may ask for several periods at once; the audio thread then
  // renders them back to back (20 µs apart here).
  int burst = 1;
};

class Clock : public testing::TestWithParam<ClockCase> {};

TEST_P(Clock, NoteKeepsItsLengthAndNoWriteIsLate) {
  const ClockCase& c = GetParam();
  constexpr int kRate = 48000, kPeriod = 240;
  // As the card sets it: past what a server holding four bursts may ask for
  // in one go, and never below 20 ms.
  const int64_t resync_ns = std::max<int64_t>(20 * kMs, 4 * c.burst * 5 * kMs);
  SampleClock sample_clock(kRate, kPeriod + kRate / 4000, kPeriod, false, resync_ns);
  const double period_ns = kPeriod * 1e9 / kRate * (1 + c.device_ppm * 1e-6);
  const int64_t on_ns = 3 * kS + 1234567, off_ns = on_ns + 4900 * kMs;
  int64_t on_sample = -1, off_sample = -1;
  for (int i = 0; i < 2000; ++i) {  // 10 s of 5 ms periods
    const int64_t pos = int64_t{i} * kPeriod;
    const int first_of_burst = i / c.burst * c.burst;
    const int64_t now = kS + static_cast<int64_t>((first_of_burst + c.burst - 1) * period_ns) +
                        (i - first_of_burst) * 20'000 + c.late_us[i % c.late_us.size()] * 1000;
    sample_clock.OnPeriod(now, pos);
    // A write stamped now goes into a later period than this one.
    EXPECT_GE(sample_clock.ToSample(now), pos + kPeriod) << "callback " << i;
    // The note's writes are mapped by the callback that renders them.
    if (on_sample < 0 && now >= on_ns) on_sample = sample_clock.ToSample(on_ns);
    if (off_sample < 0 && now >= off_ns) off_sample = sample_clock.ToSample(off_ns);
  }
  ASSERT_GE(on_sample, 0);
  ASSERT_GE(off_sample, 0);
  // Played at the device's pace.
  const double length_ms = (off_sample - on_sample) * 1000.0 / kRate * (1 + c.device_ppm * 1e-6);
  EXPECT_NEAR(length_ms, 4900.0, 0.25);
  EXPECT_EQ(sample_clock.resyncs(), 1);  // only the first period anchors it
}

INSTANTIATE_TEST_SUITE_P(
    Stream, Clock,
    testing::Values(ClockCase{"OnTime", {0}, 0},
                    ClockCase{"Jitter", {0, 3000, 200, 4900, 0, 1500, 800, 2500}, 0},
                    ClockCase{"MostlyLate", {2000, 2100, 1900, 2500, 2000, 3000, 2200, 150}, 0},
                    ClockCase{"SlowDevice", {0, 1500, 300}, 200},
                    ClockCase{"FastDevice", {0, 1500, 300}, -200},
                    ClockCase{"FourAtOnce", {0, 0, 0, 0, 1200, 1200, 1200, 1200}, 0, 4},
                    ClockCase{"TwelveAtOnceSlowDevice", {0, 0, 0, 0, 0, 0, 700}, 200, 12}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inpout
