// Start-up to the window shown, the program against a bare Qt window, for
// startup_bench and the combined benchmark report.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace startup_bench {

struct Options {
  std::string program, bare, libDir, platform = "offscreen";
  // For the xcb platform: the X display the launches open (":7"); empty
  // leaves the environment's DISPLAY as it is.
  std::string display;
  int runs = 15;
};

// An X server of the benchmark's own (Xvfb, with no window manager), for
// launches on the xcb platform: the display a user's desktop gives the
// program, where the offscreen platform gives none. Stopped with the object.
class XServer {
 public:
  // Null, with the reason in `why`, where Xvfb is not installed or does not
  // come up within 10 s.
  static std::unique_ptr<XServer> Start(std::string* why);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  XServer(int pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  int pid_;
  std::string display_;
};

struct Stats {
  double median = 0, min = 0, max = 0;
};

struct StartupFigures {
  bool ok = false;  // false when a launch never showed its window
  Stats program, bare;
  Stats ratio;  // median: ratio of the medians; min and max: of the paired runs
  // The median of the rounds' own ratios: the machine's slower and quicker
  // spells fall on both launches of a round, so this one moves less.
  double paired_ratio = 0;
};

// One build against another, side by side: both programs and both bare
// windows in one series, so that the machine's moods fall on both alike.
struct SideBySide {
  bool ok = false;
  StartupFigures before, after;
  // Medians of the launch-by-launch figures of each round: the program's
  // ratio to the bare window launched in the same round, for each build,
  // and the after program's time less the before program's, in ms.
  double before_paired_ratio = 0, after_paired_ratio = 0, program_change_ms = 0;
};

Stats Summarise(std::vector<double> values);
// Launches the two programs in turn, options.runs rounds of one each in an
// order that turns each round, after one warm-up launch of each.
StartupFigures RunStartupFigures(const Options& options);
// Launches the four programs once a round, options.runs rounds, in an
// order that turns by one each round, after one warm-up launch of each;
// `before` supplies the other build's program, bare window and library.
SideBySide RunSideBySide(const Options& before, const Options& after);

}  // namespace startup_bench
