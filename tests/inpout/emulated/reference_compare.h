// Renders the program's preset channels with a chip core and measures
// what the comparison with the reference core needs. Used by the tests
// and the benchmark report.
#pragma once

#include <memory>
#include <vector>

#include "emulated/chip_core.h"

namespace klangvik_test {

constexpr int kChipRate = 49716;     // 3.579545 MHz / 72
constexpr int kProgramRate = 48000;  // what the card asks the device for
constexpr double kHoldS = 1.0, kReleaseS = 1.5;

struct Render {
  int rate;
  std::vector<double> x;  // key-on at 0, key-off at kHoldS
};

std::vector<double> RenderFor(inpout::ChipCore& chip, double seconds);
// A core after the program's start-up writes have all taken effect.
std::unique_ptr<inpout::ChipCore> AfterStartup(const char* core, int rate);
// One note (F 577, block 4) on program channel ch, held kHoldS, released
// kReleaseS. The key-off keeps block and F-number so that the release can
// be measured at the note's pitch.
Render PlayNote(const char* core, int rate, int ch);
// Amplitude of the k-th harmonic of the note over whole periods from
// from_s on (Hann window; a sine of amplitude A gives A).
double Harmonic(const Render& r, double from_s, double seconds, int k);
double LevelDb(const Render& r, double from_s, double seconds);
// Seconds from from_s until the envelope (RMS over four periods) first
// reaches (rising) or falls below `fraction` of the held level.
double Crossing(const Render& r, double from_s, double fraction, bool rising);

}  // namespace klangvik_test
