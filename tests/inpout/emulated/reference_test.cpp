// The default chip core, at the program's rate, held against the field's
// reference, the cycle-exact core (libadplug's Nuked) run at the chip's own
// rate of 49716 Hz where its wrapper does not resample. The program's
// start-up and each preset channel are rendered with both and compared:
// level, the first five harmonics, attack and release times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "reference_compare.h"
#include "signal_analysis.h"

namespace klangvik_test {
namespace {

TEST(ReferenceStartup, SilentInBoth) {
  for (const auto& [core, rate] :
       {std::pair{inpout::ChipCore::kDefault, kProgramRate}, std::pair{"nuked", kChipRate}}) {
    auto chip = AfterStartup(core, rate);
    const std::vector<double> x = RenderFor(*chip, 0.5);
    EXPECT_LT(PeakAbs(x.data(), x.size()), 1.0 / 32768) << core;
  }
}

class Reference : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ours_ = PlayNote(inpout::ChipCore::kDefault, kProgramRate, GetParam());
    ref_ = PlayNote("nuked", kChipRate, GetParam());
  }
  Render ours_, ref_;
};

TEST_P(Reference, LevelWithinATenthOfADecibel) {
  const double ours = LevelDb(ours_, 0.3, 0.5), ref = LevelDb(ref_, 0.3, 0.5);
  RecordProperty("level_db_difference", std::to_string(ours - ref));
  EXPECT_NEAR(ours, ref, 0.1) << "ours " << ours << " dBFS, nuked " << ref << " dBFS";
}

TEST_P(Reference, FirstFiveHarmonicsWithinHalfADecibel) {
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
    EXPECT_NEAR(diff, 0, 0.5) << "harmonic " << k << ": ours " << 20 * std::log10(ours)
                              << " dBFS, nuked " << 20 * std::log10(ref) << " dBFS";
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
      << "attack: ours " << attack_ours * 1e3 << " ms, nuked " << attack_ref * 1e3 << " ms";
  EXPECT_NEAR(release_ours, release_ref, 0.05 * release_ref + sample)
      << "release: ours " << release_ours * 1e3 << " ms, nuked " << release_ref * 1e3 << " ms";
}

INSTANTIATE_TEST_SUITE_P(Preset, Reference, testing::Values(1, 2, 3, 4, 5),
                         [](const auto& info) { return "Ch" + std::to_string(info.param); });

}  // namespace
}  // namespace klangvik_test
