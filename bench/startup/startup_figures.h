// Start-up to the window shown, the program against a bare Qt window, for
// startup_bench and the combined benchmark report.
#pragma once

#include <string>
#include <vector>

namespace startup_bench {

struct Options {
  std::string program, bare, libDir, platform = "offscreen";
  int runs = 15;
};

struct Stats {
  double median = 0, min = 0, max = 0;
};

struct StartupFigures {
  bool ok = false;  // false when a launch never showed its window
  Stats program, bare;
  Stats ratio;  // median: ratio of the medians; min and max: of the paired runs
};

Stats Summarise(std::vector<double> values);
// Launches the two programs in turn, options.runs times each, after one
// warm-up launch of each.
StartupFigures RunStartupFigures(const Options& options);

}  // namespace startup_bench
