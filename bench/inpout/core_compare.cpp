// Compares libadplug's chip cores on what the program needs: pitch of its
// five tones at blocks 1..7, level kept while a note is held, and the RMS
// level of each preset channel. Renders in-process, no clock involved.
//   inpout_core_compare [rate]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "emulated/chip_core.h"
#include "program_sequence.h"
#include "signal_analysis.h"

using namespace klangvik_test;

namespace {

std::vector<double> Play(inpout::ChipCore& chip, int ch, int fnum, int block, int samples) {
  chip.Write(0xA0 + ch - 1, fnum & 0xFF);
  chip.Write(0xB0 + ch - 1, 0x20 | block << 2 | (fnum >> 8));
  std::vector<int16_t> buf(samples);
  for (int done = 0; done < samples; done += inpout::ChipCore::kMaxChunk) {
    chip.Render(buf.data() + done, std::min(inpout::ChipCore::kMaxChunk, samples - done));
  }
  chip.Write(0xB0 + ch - 1, 0);
  std::vector<int16_t> tail(inpout::ChipCore::kMaxChunk);
  for (int i = 0; i < 200; ++i) chip.Render(tail.data(), inpout::ChipCore::kMaxChunk);
  std::vector<double> x(buf.begin(), buf.end());
  for (double& v : x) v /= 32768;
  return x;
}

std::unique_ptr<inpout::ChipCore> Fresh(const char* name, int rate) {
  auto chip = inpout::ChipCore::Create(name, rate);
  for (const auto& [reg, val] : StartupSequence()) chip->Write(reg, val);
  return chip;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 48000;
  std::printf("rate %d Hz; pitch error in cents over F 514..686 x block 1..7\n", rate);
  std::printf("%-10s %9s %9s %9s %12s %s\n", "core", "min", "max", "max|err|", "hold 2s dB",
              "RMS dB ch1..ch5 (rel. ch1)");
  for (const char* name : {"mame", "woody", "nuked", "ken", "tatsuyuki"}) {
    double lo = 1e9, hi = -1e9;
    for (int block = 1; block <= 7; ++block) {
      for (int fnum : {514, 577, 611, 647, 686}) {
        auto chip = Fresh(name, rate);
        const std::vector<double> x = Play(*chip, 1, fnum, block, rate / 2 + rate / 50);
        const double f = EstimatePitch(x.data() + rate / 50, rate / 2, rate);
        const double c = Cents(f, fnum * (3579545.0 / 72) / std::ldexp(1.0, 20 - block));
        lo = std::min(lo, c);
        hi = std::max(hi, c);
      }
    }
    auto chip = Fresh(name, rate);
    const std::vector<double> held = Play(*chip, 4, 577, 4, 2 * rate + rate / 10);
    const double hold_db = 20 * std::log10(Rms(held.data() + 2 * rate, rate / 10) /
                                           Rms(held.data() + rate / 100, rate / 10));
    double rms[5];
    for (int ch = 1; ch <= 5; ++ch) {
      auto c = Fresh(name, rate);
      const std::vector<double> x = Play(*c, ch, 577, 4, rate / 2);
      rms[ch - 1] = Rms(x.data() + rate / 10, rate / 4);
    }
    std::printf("%-10s %+9.3f %+9.3f %9.3f %+12.2f", name, lo, hi, std::max(-lo, hi), hold_db);
    for (double r : rms) std::printf(" %+7.2f", 20 * std::log10(r / rms[0]));
    std::printf("\n");
  }
  std::printf("expected RMS from carrier total levels:     ");
  for (int ch = 1; ch <= 5; ++ch) {
    std::printf(" %+7.2f", -0.75 * (CarrierTotalLevel(ch) - CarrierTotalLevel(1)));
  }
  std::printf("\n");
}
