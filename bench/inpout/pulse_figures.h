// The card through a real sound server the benchmark starts itself
// (PulseAudio, or PipeWire with its pulse server):
// key-on to sound at the sink's monitor, gaps inside keyed notes on a
// quiet machine and under load, and how the stream adapts to that load.
#pragma once

#include <string>
#include <vector>

#include "inpout_figures.h"
#include "pulse_server.h"

namespace inpout_bench {

// A stall of the whole machine this long (as the realtime probe thread of
// tests/inpout/outputs/wake_probe.h sees it) is the machine's, whatever the
// card does: it can run a 10 ms stream dry (the server's queue may be down
// to 5 ms when it begins), and it is twice the margin a write gets through
// the card's own PulseAudio client. Notes broken in one are counted apart.
constexpr double kStallMs = 5;

struct PulseOptions {
  double quiet_seconds = 30;   // notes played without added load
  double loaded_seconds = 60;  // notes played while the load runs
  double after_seconds = 60;   // notes played after the load ended
  double note_ms = 1000;       // each note's key-on to key-off
  double rest_ms = 1500;       // between notes: longer than the longest delay
  bool verbose = false;        // one line per note on stderr
  klangvik_test::ServerKind server = klangvik_test::ServerKind::kPulseAudio;
  // How SDL reaches it: "pulseaudio", or for PipeWire also "pipewire".
  std::string sdl_driver = "pulseaudio";
};

// Adds the figures to *out; false (and a line on stderr) when no server
// could be started.
bool RunPulseFigures(const PulseOptions& o, std::vector<Figure>* out);

}  // namespace inpout_bench
