// What the emulated chip sounds like, judged from its WAV recording.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "program_sequence.h"
#include "signal_analysis.h"
#include "subprocess.h"

namespace klangvik_test {
namespace {

// The chip's own arithmetic: master clock / 72 per sample, 20-bit phase.
double ExpectedPitch(int fnum, int block) {
  return fnum * (3579545.0 / 72.0) / std::ldexp(1.0, 20 - block);
}

struct Take {
  RunResult run;
  Recording rec;
};

Take Record(const std::vector<std::string>& steps) {
  Take t;
  const std::string wav = TempPath("take.wav");
  t.run = RunDriver(steps, {{"KLANGVIK_WAV", wav}});
  std::string error;
  EXPECT_EQ(t.run.exit_code, 0) << t.run.err;
  EXPECT_TRUE(ReadWav(wav, &t.rec, &error)) << error;
  unlink(wav.c_str());
  return t;
}

constexpr double kSilence = 1.0 / 32768;

TEST(Startup, IsSilent) {
  const Take t = Record({"startup", "sleep:200"});
  ASSERT_GT(t.rec.samples.size(), 48000u / 10);
  EXPECT_LT(PeakAbs(t.rec.samples.data(), t.rec.samples.size()), kSilence);
}

TEST(Startup, NoChannelZero) {
  // The program's channel 0 would address 0x9F and 0xAF: no chip channel.
  const Take t =
      Record({"startup", "w:0x9F:0x41", "w:0xAF:0x32", "sleep:200", "w:0xAF:0", "sleep:50"});
  ASSERT_GT(t.rec.samples.size(), 48000u / 10);
  EXPECT_LT(PeakAbs(t.rec.samples.data(), t.rec.samples.size()), kSilence);
}

struct PitchCase {
  int fnum;
  int block;
};

class Pitch : public testing::TestWithParam<PitchCase> {};

TEST_P(Pitch, WithinTenthOfCent) {
  const auto [fnum, block] = GetParam();
  const Take t =
      Record({"startup", "sleep:30", "note:1:" + std::to_string(fnum) + ":" + std::to_string(block),
              "sleep:450", "off:1"});
  const std::vector<double>& x = t.rec.samples;
  const size_t onset = FindOnset(x, 0, 0.01);
  ASSERT_LT(onset, x.size());
  // 400 ms of the held note, after the first 20 ms.
  const size_t from = onset + 960, n = 19200;
  ASSERT_LE(from + n, x.size());
  const double f = EstimatePitch(x.data() + from, n, t.rec.rate);
  const double expected = ExpectedPitch(fnum, block);
  EXPECT_NEAR(Cents(f, expected), 0.0, 0.1) << f << " Hz, expected " << expected << " Hz";
}

std::vector<PitchCase> AllTones() {
  std::vector<PitchCase> cases;
  for (int block = 1; block <= 7; ++block) {
    for (int fnum : {514, 577, 611, 647, 686}) cases.push_back({fnum, block});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Chip, Pitch, testing::ValuesIn(AllTones()), [](const auto& info) {
  return "F" + std::to_string(info.param.fnum) + "Block" + std::to_string(info.param.block);
});

struct LengthCase {
  int channel;
  int fnum;
  int block;
  int millis;
};

class NoteLength : public testing::TestWithParam<LengthCase> {};

TEST_P(NoteLength, MatchesTimeBetweenWrites) {
  const LengthCase& c = GetParam();
  const Take t = Record({"startup", "sleep:30",
                         "note:" + std::to_string(c.channel) + ":" + std::to_string(c.fnum) + ":" +
                             std::to_string(c.block),
                         "sleep:" + std::to_string(c.millis), "off:" + std::to_string(c.channel),
                         "sleep:100"});
  const auto on = t.run.Values("on"), off = t.run.Values("off");
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(off.size(), 1u);
  const double written_ms = (off[0][0] - on[0][0]) / 1e6;

  const std::vector<double>& x = t.rec.samples;
  const double rate = t.rec.rate;
  const size_t onset = FindOnset(x, 0, 0.01);
  ASSERT_LT(onset, x.size());
  // The key-off write drops the pitch to a crawl, so the waveform stops
  // repeating at the note's period right there.
  const double period = rate / ExpectedPitch(c.fnum, c.block);
  const size_t stop =
      FindPeriodicityBreak(x, onset + static_cast<size_t>(2 * period) + 1, period, 0.25);
  ASSERT_LT(stop, x.size()) << "the note never stopped";
  const double sounded_ms = (stop - onset) * 1000.0 / rate;
  EXPECT_NEAR(sounded_ms, written_ms, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Chip, NoteLength,
                         testing::Values(LengthCase{1, 577, 4, 40}, LengthCase{1, 577, 4, 250},
                                         LengthCase{2, 514, 3, 120}, LengthCase{4, 686, 5, 333},
                                         LengthCase{5, 611, 4, 75}),
                         [](const auto& info) {
                           return "Ch" + std::to_string(info.param.channel) + "_" +
                                  std::to_string(info.param.millis) + "ms";
                         });

// Phase modulation moves power between partials but keeps the total, so
// the RMS of a held note is set by the carrier's total level alone
// (0.75 dB a step), however strongly the modulator works.
struct LevelCase {
  int louder;
  int quieter;
};

double NoteRms(int channel) {
  const Take t = Record({"startup", "sleep:30", "note:" + std::to_string(channel) + ":577:4",
                         "sleep:300", "off:" + std::to_string(channel)});
  const size_t onset = FindOnset(t.rec.samples, 0, 1e-3);
  const size_t from = onset + 2400, n = 9600;  // 200 ms, whole periods do not matter at this length
  EXPECT_LE(from + n, t.rec.samples.size());
  if (from + n > t.rec.samples.size()) return 0;
  return Rms(t.rec.samples.data() + from, n);
}

class Levels : public testing::TestWithParam<LevelCase> {};

TEST_P(Levels, FollowCarrierTotalLevel) {
  const auto [a, b] = GetParam();
  const double expected_db = 0.75 * (CarrierTotalLevel(b) - CarrierTotalLevel(a));
  const double measured_db = 20 * std::log10(NoteRms(a) / NoteRms(b));
  EXPECT_NEAR(measured_db, expected_db, 0.25);
}

INSTANTIATE_TEST_SUITE_P(Chip, Levels,
                         testing::Values(LevelCase{1, 4},   // 6 dB, ch 4 nearly a pure sine
                                         LevelCase{1, 2},   // 13.5 dB
                                         LevelCase{1, 3},   // 7.5 dB
                                         LevelCase{5, 4},   // 6 dB, strong vs no modulation
                                         LevelCase{3, 2}),  // 6 dB
                         [](const auto& info) {
                           return "Ch" + std::to_string(info.param.louder) + "OverCh" +
                                  std::to_string(info.param.quieter);
                         });

}  // namespace
}  // namespace klangvik_test
