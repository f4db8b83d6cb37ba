// The port library's figures, for this folder's program and for a combined
// benchmark report. Each figure prints as
//   "name: median X (min Y, max Z) unit"
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace inpout_bench {

struct Figure {
  std::string name;
  double median = 0, min = 0, max = 0;
  std::string unit;
};

// Median, min and max of a set of measurements (all 0 for an empty set).
Figure Summarize(const std::string& name, std::vector<double> v, const std::string& unit);

struct Options {
  // The built libinpout32.so, loaded with dlopen for the per-call costs.
  std::string library_path;
  int delay_notes = 30;  // notes played through the dummy audio device
  int cpu_seconds = 10;  // seconds of sound rendered per CPU sample
  int repetitions = 7;
};

// Runs every measurement (takes about half a minute). Sets
// SDL_AUDIODRIVER=dummy for the device measurements.
std::vector<Figure> RunInpoutFigures(const Options& options);
// The default core against the cycle-exact one at the chip's own rate.
void ReferenceFigures(std::vector<Figure>* out);
void PrintFigures(const std::vector<Figure>& figures, std::FILE* out);

}  // namespace inpout_bench
