// The card through a sound server, as a desktop treats it: what the card
// and the server cost while the chip is quiet, how soon a note is heard
// after a silence, how long the card takes to sound again after the
// server comes back, the gap when the server moves the stream to another
// sink, and a long run of a note a second (delay, length, gaps, memory
// and the card's clock against the sink's at its start and its end).
// The card runs in the test driver, a process of its own, so that its
// threads and memory are measured alone; any build of the library can be
// measured the same way.
#pragma once

#include <string>
#include <vector>

#include "inpout_figures.h"
#include "pulse_server.h"

namespace inpout_bench {

struct DesktopOptions {
  std::string library;  // the libinpout32.so to measure
  std::string driver;   // the test driver that loads it
  klangvik_test::ServerKind server = klangvik_test::ServerKind::kPulseAudio;
  bool idle = true;             // cost while quiet, notes after silence
  double long_silence_s = 60;   // the second silence; 0 leaves it out
  bool restart = true;          // the server killed and started again
  bool move = true;             // the stream moved to another sink
  double long_run_minutes = 0;  // a note a second for this long; 0 leaves it out
  bool verbose = false;         // one line per note on stderr
};

// Adds the figures to *out; false (and a line on stderr) when a server or
// the driver could not be started.
bool RunDesktopFigures(const DesktopOptions& o, std::vector<Figure>* out);

}  // namespace inpout_bench
