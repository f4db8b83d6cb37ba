// The default chip core held against the field's reference, the
// cycle-exact core (libadplug's Nuked), run at the chip's own rate of
// 49716 Hz where its wrapper does not resample. The program's start-up and
// each preset channel are rendered with both and compared: level, the
// first five harmonics, attack and release times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "chip_core.h"
#include "program_sequence.h"
#include "signal_analysis.h"

namespace klangvik_test {
namespace {

constexpr int kChipRate = 49716;     // 3.579545 MHz / 72
constexpr int kProgramRate = 48000;  // what the card asks the device for
constexpr int kFnum = 577, kBlock = 4;
constexpr double kHoldS = 1.0, kReleaseS = 1.5;

double Pitch() { return kFnum * (3579545.0 / 72.0) / std::ldexp(1.0, 20 - kBlock); }

struct Render {
  int rate;
  std::vector<double> x;  // key-on at 0, key-off at kHoldS
};

std::vector<double> RenderFor(inpout::ChipCore& chip, double seconds) {
  std::vector<int16_t> buf(static_cast<size_t>(seconds * chip.rate()));
  for (size_t done = 0; done < buf.size(); done += inpout::ChipCore::kMaxChunk) {
    chip.Render(buf.data() + done,
                static_cast<int>(std::min<size_t>(inpout::ChipCore::kMaxChunk, buf.size() - done)));
  }
  std::vector<double> x(buf.begin(), buf.end());
  for (double& v : x) v /= 32768;
  return x;
}

// The reference core applies register writes two samples apart, as the
// chip takes them; after the 292 start-up writes its queue needs about
// 12 ms, so 100 ms are rendered before anything is measured.
std::unique_ptr<inpout::ChipCore> AfterStartup(const char* core, int rate) {
  auto chip = inpout::ChipCore::Create(core, rate);
  for (const auto& [reg, val] : StartupSequence()) chip->Write(reg, val);
  RenderFor(*chip, 0.1);
  return chip;
}

// One note on program channel ch. The key-off keeps block and F-number so
// that the release can be measured at the note's pitch.
Render PlayNote(const char* core, int rate, int ch) {
  auto chip = AfterStartup(core, rate);
  chip->Write(0xA0 + ch - 1, kFnum & 0xFF);
  chip->Write(0xB0 + ch - 1, 0x20 | kBlock << 2 | kFnum >> 8);
  Render r{rate, RenderFor(*chip, kHoldS)};
  chip->Write(0xB0 + ch - 1, kBlock << 2 | kFnum >> 8);
  const std::vector<double> tail = RenderFor(*chip, kReleaseS);
  r.x.insert(r.x.end(), tail.begin(), tail.end());
  return r;
}

// Amplitude of the k-th harmonic over a whole number of the note's periods
// (Hann window, scaled so that a sine of amplitude A gives A).
double Harmonic(const Render& r, double from_s, double seconds, int k) {
  const double f = k * Pitch() / r.rate;
  const size_t start = static_cast<size_t>(from_s * r.rate);
  const size_t n = static_cast<size_t>(std::round(seconds * Pitch()) * r.rate / Pitch());
  std::complex<double> sum = 0;
  double wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i + 0.5) / n);
    sum += w * r.x[start + i] * std::polar(1.0, -2 * std::numbers::pi * f * static_cast<double>(i));
    wsum += w;
  }
  return 2 * std::abs(sum) / wsum;
}

double LevelDb(const Render& r, double from_s, double seconds) {
  const size_t start = static_cast<size_t>(from_s * r.rate);
  const size_t n = static_cast<size_t>(std::round(seconds * Pitch()) * r.rate / Pitch());
  return 20 * std::log10(Rms(r.x.data() + start, n));
}

// RMS over four of the note's periods ending at sample i.
double Envelope(const Render& r, size_t i) {
  const size_t n = static_cast<size_t>(std::round(4 * r.rate / Pitch()));
  if (i < n) return 0;
  return Rms(r.x.data() + i - n, n);
}

// Seconds from `from_s` until the envelope first reaches (rising) or falls
// below (falling) `fraction` of the held level.
double Crossing(const Render& r, double from_s, double fraction, bool rising) {
  const double held = std::pow(10, LevelDb(r, 0.3, 0.5) / 20);
  for (size_t i = static_cast<size_t>(from_s * r.rate); i < r.x.size(); ++i) {
    const double e = Envelope(r, i);
    if (rising ? e >= fraction * held : e < fraction * held) {
      return static_cast<double>(i) / r.rate - from_s;
    }
  }
  return NAN;
}

TEST(ReferenceStartup, SilentInBoth) {
  for (const auto& [core, rate] :
       {std::pair{"woody", kProgramRate}, std::pair{"nuked", kChipRate}}) {
    auto chip = AfterStartup(core, rate);
    const std::vector<double> x = RenderFor(*chip, 0.5);
    EXPECT_LT(PeakAbs(x.data(), x.size()), 1.0 / 32768) << core;
  }
}

class Reference : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ours_ = PlayNote("woody", kProgramRate, GetParam());
    ref_ = PlayNote("nuked", kChipRate, GetParam());
  }
  Render ours_, ref_;
};

TEST_P(Reference, LevelWithinATenthOfADecibel) {
  const double ours = LevelDb(ours_, 0.3, 0.5), ref = LevelDb(ref_, 0.3, 0.5);
  RecordProperty("level_db_difference", std::to_string(ours - ref));
  EXPECT_NEAR(ours, ref, 0.1) << "woody " << ours << " dBFS, nuked " << ref << " dBFS";
}

// Where the default core is known to differ by more than 0.5 dB: the
// measured difference (woody - nuked, dB), held to 0.1 dB so that any
// change shows. Both are fundamentals that the modulation nearly cancels:
// channel 2's lies 23 dB under its 4th harmonic, where a tiny difference
// in modulation depth is 1.4 dB; channel 5's modulator (TL 10) modulates
// hardest, and woody's fundamental comes out 0.6 dB stronger.
struct KnownDeviation {
  int channel, harmonic;
  double db;
};
constexpr KnownDeviation kKnown[] = {{2, 1, -1.42}, {5, 1, 0.60}};

TEST_P(Reference, FirstFiveHarmonicsWithinHalfADecibel) {
  const int ch = GetParam();
  double strongest = 0;
  for (int k = 1; k <= 5; ++k) strongest = std::max(strongest, Harmonic(ref_, 0.3, 0.5, k));
  for (int k = 1; k <= 5; ++k) {
    const double ours = Harmonic(ours_, 0.3, 0.5, k), ref = Harmonic(ref_, 0.3, 0.5, k);
    const double diff = 20 * std::log10(ours / ref);
    // A partial 40 dB or more below the note's strongest one is at the
    // level of the cores' differing 16-bit rounding (-60 to -110 dBFS
    // here); both must then be as faint, within 6 dB.
    if (ref < 0.01 * strongest) {
      EXPECT_LT(ours, 0.02 * strongest) << "harmonic " << k;
      continue;
    }
    double expected = 0, tolerance = 0.5;
    for (const KnownDeviation& d : kKnown) {
      if (d.channel == ch && d.harmonic == k) expected = d.db, tolerance = 0.1;
    }
    EXPECT_NEAR(diff, expected, tolerance)
        << "harmonic " << k << ": woody " << 20 * std::log10(ours) << " dBFS, nuked "
        << 20 * std::log10(ref) << " dBFS";
  }
}

TEST_P(Reference, AttackAndReleaseWithinFivePercent) {
  // From key-on to 90 % of the held level; from key-off down to 10 %.
  const double attack_ours = Crossing(ours_, 0, 0.9, true),
               attack_ref = Crossing(ref_, 0, 0.9, true);
  const double release_ours = Crossing(ours_, kHoldS, 0.1, false);
  const double release_ref = Crossing(ref_, kHoldS, 0.1, false);
  ASSERT_FALSE(std::isnan(attack_ours) || std::isnan(attack_ref));
  ASSERT_FALSE(std::isnan(release_ours) || std::isnan(release_ref)) << "a release never ended";
  // Times are read at each core's own sample rate: allow one sample of the
  // slower one besides the 5 %.
  const double sample = 1.0 / kProgramRate;
  EXPECT_NEAR(attack_ours, attack_ref, 0.05 * attack_ref + sample)
      << "attack: woody " << attack_ours * 1e3 << " ms, nuked " << attack_ref * 1e3 << " ms";
  EXPECT_NEAR(release_ours, release_ref, 0.05 * release_ref + sample)
      << "release: woody " << release_ours * 1e3 << " ms, nuked " << release_ref * 1e3 << " ms";
}

INSTANTIATE_TEST_SUITE_P(Preset, Reference, testing::Values(1, 2, 3, 4, 5),
                         [](const auto& info) { return "Ch" + std::to_string(info.param); });

}  // namespace
}  // namespace klangvik_test
