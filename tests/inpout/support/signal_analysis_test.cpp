// The measuring tools must be right before the chip is judged with them.
#include "signal_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace klangvik_test {
namespace {

constexpr double kRate = 48000;

// A phase-modulated tone like the chip's: carrier and modulator at f.
std::vector<double> Tone(double f, double index, size_t n, double amplitude = 0.5) {
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2 * std::numbers::pi * f * static_cast<double>(i) / kRate;
    x[i] = amplitude * std::sin(ph + 0.3 + index * std::sin(ph));
  }
  return x;
}

struct ToneCase {
  double f;
  double index;
};

class Estimator : public testing::TestWithParam<ToneCase> {};

TEST_P(Estimator, FindsPitchWithinHundredthOfCent) {
  const auto [f, index] = GetParam();
  std::vector<double> x = Tone(f, index, 19200);
  for (double& v : x) v = std::round(v * 32767) / 32767;  // 16-bit like a WAV
  EXPECT_NEAR(Cents(EstimatePitch(x.data(), x.size(), kRate), f), 0.0, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Analysis, Estimator,
                         testing::Values(ToneCase{48.7, 0}, ToneCase{48.7, 1.0},
                                         ToneCase{547.3, 0.8}, ToneCase{1234.5, 2.0},
                                         ToneCase{4163.0, 1.0}, ToneCase{4163.0, 0}),
                         [](const auto& info) {
                           return "Hz" + std::to_string(static_cast<int>(info.param.f * 10)) +
                                  "Index" + std::to_string(static_cast<int>(info.param.index * 10));
                         });

TEST(Analysis, OnsetAndPeriodicityBreak) {
  // 10 ms silence, 100 ms tone, then the tone freezes where it is.
  const double f = 547.3;
  std::vector<double> x(480, 0.0);
  const std::vector<double> tone = Tone(f, 0.8, 4800 + 1);
  x.insert(x.end(), tone.begin(), tone.end() - 1);
  x.insert(x.end(), 2400, tone.back());
  EXPECT_EQ(FindOnset(x, 0, 0.01), 480u);  // the tone starts at 0.5 sin(0.3)
  const size_t stop = FindPeriodicityBreak(x, 480, kRate / f, 0.25);
  EXPECT_NEAR(static_cast<double>(stop), 480 + 4800, 2);
}

TEST(Analysis, RmsOfSineAndPeak) {
  const std::vector<double> x = Tone(1000, 0, 4800, 0.5);
  EXPECT_NEAR(Rms(x.data(), x.size()), 0.5 / std::sqrt(2.0), 1e-4);
  EXPECT_NEAR(PeakAbs(x.data(), x.size()), 0.5, 1e-3);
}

}  // namespace
}  // namespace klangvik_test
