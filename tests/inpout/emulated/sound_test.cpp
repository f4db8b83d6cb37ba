// What the emulated chip sounds like, judged from its WAV recording.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "program_sequence.h"
#include "signal_analysis.h"
#include "subprocess.h"
#include "write_spans.h"

namespace klangvik_test {
namespace {

// The chip's own arithmetic: master clock / 72 per sample, 20-bit phase.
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

// A note on the OPL3's second register set, written through 0x38A/0x38B:
// heard from the cores that emulate an OPL3, said once and dropped by an
// OPL2 core.
struct SecondSetCase {
  const char* core;
  bool heard;
};

class SecondSet : public testing::TestWithParam<SecondSetCase> {};

TEST_P(SecondSet, NoteThrough38A) {
  const auto w = [](int reg, int val) {
    return std::vector<std::string>{"out:0x38A:" + std::to_string(reg),
                                    "out:0x38B:" + std::to_string(val)};
  };
  std::vector<std::string> steps;
  // OPL3 mode (0x105 bit 0), as programs set it before using the second
  // set; then channel 0 of that set on both outputs (0xC0 bits 4, 5), its
  // modulator silent and its carrier loud.
  for (const auto& [reg, val] :
       std::vector<std::pair<int, int>>{{0x05, 0x01},
                                        {0xC0, 0x30},
                                        {0x20, 0x01},
                                        {0x23, 0x01},
                                        {0x40, 0x3F},
                                        {0x43, 0x00},
                                        {0x60, 0xF0},
                                        {0x63, 0xF0},
                                        {0x80, 0x77},
                                        {0x83, 0x77},
                                        {0xA0, 577 & 0xFF},
                                        {0xB0, 0x20 | 4 << 2 | 577 >> 8}}) {
    for (const std::string& s : w(reg, val)) steps.push_back(s);
  }
  steps.push_back("sleep:450");
  for (const std::string& s : w(0xB0, 0)) steps.push_back(s);
  const std::string wav = TempPath("bank1.wav");
  const RunResult r =
      RunDriver(steps, {{"KLANGVIK_WAV", wav}, {"KLANGVIK_OPL_CORE", GetParam().core}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Recording rec;
  std::string error;
  ASSERT_TRUE(ReadWav(wav, &rec, &error)) << error;
  unlink(wav.c_str());
  const std::vector<double>& x = rec.samples;
  if (!GetParam().heard) {
    EXPECT_LT(PeakAbs(x.data(), x.size()), kSilence);
    const auto lines = r.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("0x38A/0x38B are ignored"), std::string::npos) << lines[0];
    return;
  }
  EXPECT_EQ(r.err, "");
  const size_t onset = FindOnset(x, 0, 0.01);
  ASSERT_LT(onset, x.size()) << "the second register set made no sound";
  const size_t from = onset + 960, n = 19200;
  ASSERT_LE(from + n, x.size());
  const double f = EstimatePitch(x.data() + from, n, rec.rate);
  // Woody's core steps its phase at the output rate: within a cent.
  EXPECT_NEAR(Cents(f, ExpectedPitch(577, 4)), 0.0,
              std::string(GetParam().core) == "nuked" ? 0.1 : 1.0);
}

INSTANTIATE_TEST_SUITE_P(Core, SecondSet,
                         testing::Values(SecondSetCase{"nuked", true}, SecondSetCase{"woody", true},
                                         SecondSetCase{"mame", false}, SecondSetCase{"ken", false}),
                         [](const auto& info) { return std::string(info.param.core); });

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
  const Timeline w(t.run);
  ASSERT_EQ(w.on.size(), 1u);
  ASSERT_EQ(w.off.size(), 1u);

  const std::vector<double>& x = t.rec.samples;
  const double rate = t.rec.rate;
  const size_t onset = FindOnset(x, 0, 0.01);
  ASSERT_LT(onset, x.size());
  // The key-off write drops the pitch to a crawl, so the waveform stops
  // repeating at the note's period right there.
  const double period = rate / ExpectedPitch(c.fnum, c.block);
  const size_t stop = FindPeriodicityBreak(x, onset, period, 0.25);
  ASSERT_LT(stop, x.size()) << "the note never stopped";
  EXPECT_TRUE(Within((stop - onset) / rate, Between(w.on[0], w.off[0]), 0.001));
}

INSTANTIATE_TEST_SUITE_P(Chip, NoteLength,
                         testing::Values(LengthCase{1, 577, 4, 40}, LengthCase{1, 577, 4, 250},
                                         LengthCase{2, 514, 3, 120}, LengthCase{4, 686, 5, 333},
                                         LengthCase{5, 611, 4, 75}),
                         [](const auto& info) {
                           return "Ch" + std::to_string(info.param.channel) + "_" +
                                  std::to_string(info.param.millis) + "ms";
                         });

// The preset's carrier levels. With carrier and modulator at the same
// frequency, modulation folds partials onto each other and changes the
// RMS, so each channel's modulator is turned off (TL 0x3F) first: then the
// RMS of the held note is the carrier level alone, 0.75 dB a TL step.
// Channel 4's modulator is off in the preset itself, so it is compared as
// the program leaves it.
double CarrierRms(int channel) {
  std::vector<std::string> steps = {"startup"};
  if (channel != 4) {
    steps.push_back("w:" + std::to_string(0x40 + kOperatorOffset[channel - 1]) + ":0x3F");
  }
  const std::string ch = std::to_string(channel);
  steps.insert(steps.end(), {"sleep:30", "note:" + ch + ":577:4", "sleep:300", "off:" + ch});
  const Take t = Record(steps);
  const size_t onset = FindOnset(t.rec.samples, 0, 1e-3);
  const size_t from = onset + 2400, n = 9600;  // 200 ms, about 110 periods
  EXPECT_LE(from + n, t.rec.samples.size());
  if (from + n > t.rec.samples.size()) return 0;
  return Rms(t.rec.samples.data() + from, n);
}

class CarrierLevels : public testing::TestWithParam<int> {};

TEST_P(CarrierLevels, FollowTotalLevelAgainstChannel4) {
  const int ch = GetParam();
  const double expected_db = 0.75 * (CarrierTotalLevel(4) - CarrierTotalLevel(ch));
  const double measured_db = 20 * std::log10(CarrierRms(ch) / CarrierRms(4));
  EXPECT_NEAR(measured_db, expected_db, 0.2) << "carrier TL " << CarrierTotalLevel(ch);
}

INSTANTIATE_TEST_SUITE_P(Chip, CarrierLevels, testing::Values(1, 2, 3, 5),
                         [](const auto& info) { return "Ch" + std::to_string(info.param); });

}  // namespace
}  // namespace klangvik_test
