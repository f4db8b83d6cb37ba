// Checks a recording of the program against the notes the user played:
//
//   wav_note_check WAV FNUM BLOCK MILLIS [FNUM BLOCK MILLIS ...]
//
// The recording must be silent up to the first note and hold exactly one
// sound per press, in order; each sound must be one note at F x 49716 /
// 2^(20 - block) Hz within 1 cent, keyed off (where it stops repeating at
// its period) MILLIS after its onset within 15 ms. Prints what it measured;
// exit status 0 only if every check holds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "signal_analysis.h"

using namespace klangvik_test;

namespace {

struct Note {
  int fnum;
  int block;
  int millis;
};

// Two steps of the 16-bit samples count as sound. Before any note the
// recording is exact zeros; after a key-off the chip's output comes to
// rest at 0 and -1, as its fully attenuated negative half-waves read -1.
constexpr double kLsb = 1.0 / 32768;
constexpr double kSoundLevel = 1.5 * kLsb;
// Sounds closer than this belong together: a release may dip to zero
// for a few samples, and presses are seconds apart.
constexpr double kGapSeconds = 0.1;
constexpr double kMaxCents = 1.0;
// The program's clock is seconds since midnight in single precision: its
// step is 3.9 ms by day and 7.8 ms after 18:12, on both ends of a note.
constexpr double kMaxLengthErrorMs = 15.0;
// A release's median step against the held note's: a few percent at most,
// where a second note comes back towards the whole of it.
constexpr double kMaxReleaseStep = 0.25;

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string Fmt(const char* format, double a, double b = 0, double c = 0, double d = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b, c, d);
  return buf;
}

struct Region {
  size_t begin;
  size_t end;
};

// Maximal runs of sound separated by at least kGapSeconds of silence.
std::vector<Region> SoundRegions(const std::vector<double>& x, double rate) {
  const size_t gap = static_cast<size_t>(kGapSeconds * rate);
  std::vector<Region> regions;
  size_t last_sound = 0;
  bool open = false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) <= kSoundLevel) continue;
    if (open && i - last_sound <= gap) {
      last_sound = i;
      continue;
    }
    if (open) regions.back().end = last_sound + 1;
    regions.push_back({i, x.size()});
    open = true;
    last_sound = i;
  }
  if (open) regions.back().end = last_sound + 1;
  return regions;
}

// Mean squared difference between x and x delayed by `lag` samples
// (fractional, linear interpolation), relative to the mean square of x.
double RepeatError(const double* x, size_t n, double lag) {
  const size_t whole = static_cast<size_t>(std::floor(lag));
  const double frac = lag - static_cast<double>(whole);
  double diff = 0, energy = 0;
  for (size_t i = whole + 1; i < n; ++i) {
    const double back = (1 - frac) * x[i - whole] + frac * x[i - whole - 1];
    diff += (x[i] - back) * (x[i] - back);
    energy += x[i] * x[i];
  }
  return energy > 0 ? diff / energy : 1;
}

// Pitch of a held note in Hz, or 0. The DFT-based estimate is exact but
// may lock on a harmonic that is stronger than the fundamental (as with
// the modulated channels), so the note's pitch is the lowest
// subharmonic of it at whose period the waveform repeats itself.
double NotePitch(const double* x, size_t n, double rate) {
  const double h = EstimatePitch(x, n, rate);
  if (!(h > 0)) return 0;
  double pitch = 0;
  for (int k = 1; k <= 8; ++k) {
    const double lag = k * rate / h;
    if (lag * 4 > static_cast<double>(n)) break;
    if (RepeatError(x, n, lag) < 0.01) {
      pitch = h / k;
      break;
    }
  }
  return pitch;
}

// The median step from one sample to the next in [from, to): a held note
// steps at every sample, while the envelope's own steps in a release are
// single samples that a median leaves out.
double MedianStep(const std::vector<double>& x, size_t from, size_t to) {
  std::vector<double> steps;
  for (size_t i = std::max<size_t>(from, 1); i < to; ++i)
    steps.push_back(std::abs(x[i] - x[i - 1]));
  if (steps.empty()) return 0;
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  return steps[steps.size() / 2];
}

void CheckNote(const std::vector<double>& x, double rate, const Region& r, const Note& note,
               int index) {
  const std::string name = "note " + std::to_string(index);
  const double expected = note.fnum * 49716.0 / std::ldexp(1.0, 20 - note.block);
  // The note's first swing: a key-on is a step from rest, and the sound
  // device's band limit rings faintly (a few percent) just before it.
  const double peak = PeakAbs(x.data() + r.begin,
                              std::min<size_t>(r.end - r.begin, static_cast<size_t>(0.05 * rate)));
  size_t onset = r.begin;
  while (onset < r.end && std::abs(x[onset]) < 0.1 * peak) ++onset;
  const size_t settle = static_cast<size_t>(0.02 * rate);
  const size_t probe = static_cast<size_t>(0.1 * rate);
  if (r.end - onset < settle + probe) {
    Check(false, name + Fmt(": sounds only %.1f ms", (r.end - onset) * 1000.0 / rate));
    return;
  }
  // The period for finding the key-off comes from the sound itself.
  const double first = NotePitch(x.data() + onset + settle, probe, rate);
  if (!(first > 0)) {
    Check(false, name + ": no pitch at its start");
    return;
  }
  const size_t stop = FindPeriodicityBreak(x, onset, rate / first, 0.25);
  if (stop >= r.end) {
    Check(false, name + ": never keyed off (repeats itself to the end of its sound)");
    return;
  }
  const double length_ms = (stop - onset) * 1000.0 / rate;
  Check(std::abs(length_ms - note.millis) <= kMaxLengthErrorMs,
        name + Fmt(": length %.3f ms onset to key-off, chosen %.0f ms (error %+.3f ms)", length_ms,
                   note.millis, length_ms - note.millis));

  // Pitch over the held part, and over each half of it: the whole note
  // stays at its pitch.
  const size_t margin = static_cast<size_t>(0.01 * rate);
  if (stop < onset + settle + margin + probe) {
    Check(false, name + ": too short a held part to measure its pitch");
    return;
  }
  const size_t from = onset + settle, n = stop - margin - from;
  const double f = NotePitch(x.data() + from, n, rate);
  Check(std::abs(Cents(f, expected)) <= kMaxCents,
        name +
            Fmt(": pitch %.4f Hz, F %.0f block %.0f gives %.4f Hz", f, note.fnum, note.block,
                expected) +
            Fmt(" (%+.4f cent)", Cents(f, expected)));
  for (int half = 0; half < 2; ++half) {
    const double fh = NotePitch(x.data() + from + half * (n / 2), n / 2, rate);
    Check(std::abs(Cents(fh, expected)) <= kMaxCents,
          name +
              Fmt(half ? ": second half %.4f Hz (%+.4f cent)" : ": first half %.4f Hz (%+.4f cent)",
                  fh, Cents(fh, expected)));
  }

  // The program's key-off also clears the block and the high bits of F,
  // so the release moves the waveform far more slowly than the note did:
  // a second note inside the same sound shows as note-sized steps again,
  // period after period. (The largest single step says nothing: the
  // release's envelope steps in jumps whose size depends on where the
  // key-off met the chip's envelope clock.)
  const double note_step = MedianStep(x, from, stop - margin);
  const size_t window = static_cast<size_t>(std::ceil(4 * rate / first));
  double release_step = 0;
  for (size_t at = stop + margin; at + window <= r.end; at += window) {
    release_step = std::max(release_step, MedianStep(x, at, at + window));
  }
  Check(release_step < kMaxReleaseStep * note_step,
        name + Fmt(": after the key-off, median steps up to %.6f against the note's %.6f "
                   "(one note only)",
                   release_step, note_step));
  Check(PeakAbs(x.data() + from, n) > 100 * kLsb,
        name + Fmt(": held level %.5f of full scale", PeakAbs(x.data() + from, n)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    std::fprintf(stderr, "usage: %s WAV FNUM BLOCK MILLIS [FNUM BLOCK MILLIS ...]\n", argv[0]);
    return 2;
  }
  std::vector<Note> notes;
  for (int i = 2; i + 2 < argc; i += 3) {
    notes.push_back({std::atoi(argv[i]), std::atoi(argv[i + 1]), std::atoi(argv[i + 2])});
  }
  Recording rec;
  std::string error;
  if (!ReadWav(argv[1], &rec, &error)) {
    std::printf("FAIL: cannot read %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  const double rate = rec.rate;
  const std::vector<double>& x = rec.samples;
  Check(rec.rate == 48000, Fmt("rate %.0f Hz, %.3f s recorded", rate, x.size() / rate));
  if (failures) return 1;

  const std::vector<Region> regions = SoundRegions(x, rate);
  for (size_t i = 0; i < regions.size(); ++i) {
    std::printf("sound %zu: %.4f s to %.4f s\n", i + 1, regions[i].begin / rate,
                regions[i].end / rate);
  }
  Check(regions.size() == notes.size(),
        Fmt("%.0f separate sounds for %.0f presses", regions.size(), notes.size()));
  if (regions.empty()) return 1;
  // The recording starts at the program's first write; the user presses
  // only once the window is up.
  // Up to the band limit's ringing, under a millisecond before the note.
  bool zeros = true;
  for (size_t i = 0; i + static_cast<size_t>(0.001 * rate) < regions[0].begin; ++i) {
    zeros = zeros && x[i] == 0;
  }
  Check(regions[0].begin >= static_cast<size_t>(0.1 * rate) && zeros,
        Fmt("silence (exact zeros) for %.4f s before the first note", regions[0].begin / rate));
  for (size_t i = 0; i < notes.size() && i < regions.size(); ++i) {
    CheckNote(x, rate, regions[i], notes[i], static_cast<int>(i + 1));
  }
  std::printf("%s\n", failures ? "the recording does not match the notes played"
                               : "the recording holds exactly the notes played");
  return failures ? 1 : 0;
}
