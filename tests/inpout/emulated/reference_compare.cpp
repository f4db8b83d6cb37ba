#include "reference_compare.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "program_sequence.h"
#include "signal_analysis.h"

namespace klangvik_test {
namespace {

constexpr int kFnum = 577, kBlock = 4;
double Pitch() { return ExpectedPitch(kFnum, kBlock); }

// RMS over four of the note's periods ending at sample i.
double Envelope(const Render& r, size_t i) {
  const size_t n = static_cast<size_t>(std::round(4 * r.rate / Pitch()));
  if (i < n) return 0;
  return Rms(r.x.data() + i - n, n);
}

}  // namespace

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

}  // namespace klangvik_test
