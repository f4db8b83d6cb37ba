// Start-up to the window shown: the real program against a bare Qt window.
//
//   startup_bench --program klangvik --bare startup_bare_window
//                 --lib-dir DIR [--runs N] [--platform offscreen|xcb]
//                 [--before-program P --before-bare B --before-lib-dir D]
//
// On xcb it opens $DISPLAY, or where that is unset an Xvfb of its own.
// The last line is machine-readable:
//   startup_ratio=R paired_ratio=P program_median_ms=A bare_median_ms=B runs=N
// With --before-*, another build is measured side by side in the same
// series (each round launches the four programs, in an order that turns),
// and the last line is
//   before_ratio=R0 after_ratio=R1 before_paired=P0 after_paired=P1
//   program_change_ms=D runs=N
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "startup_figures.h"

int main(int argc, char** argv) {
  startup_bench::Options options, before;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--program")
      options.program = value;
    else if (key == "--bare")
      options.bare = value;
    else if (key == "--lib-dir")
      options.libDir = value;
    else if (key == "--runs")
      options.runs = std::max(1, std::atoi(value.c_str()));
    else if (key == "--platform")
      options.platform = value;
    else if (key == "--before-program")
      before.program = value;
    else if (key == "--before-bare")
      before.bare = value;
    else if (key == "--before-lib-dir")
      before.libDir = value;
  }
  // On xcb without a display of the caller's, an X server of its own.
  std::unique_ptr<startup_bench::XServer> server;
  if (options.platform == "xcb" && std::getenv("DISPLAY") == nullptr) {
    std::string why;
    server = startup_bench::XServer::Start(&why);
    if (!server) {
      std::fprintf(stderr, "startup_bench: no DISPLAY, and %s\n", why.c_str());
      return 1;
    }
    options.display = server->display();
  }
  before.runs = options.runs;
  before.platform = options.platform;
  before.display = options.display;
  if (options.program.empty() || options.bare.empty() || options.libDir.empty()) {
    std::fprintf(stderr,
                 "usage: startup_bench --program P --bare B --lib-dir D [--runs N] "
                 "[--platform offscreen|xcb] [--before-program P --before-bare B "
                 "--before-lib-dir D]\n");
    return 2;
  }
  const bool side_by_side =
      !before.program.empty() || !before.bare.empty() || !before.libDir.empty();
  if (side_by_side) {
    if (before.program.empty() || before.bare.empty() || before.libDir.empty()) {
      std::fprintf(stderr,
                   "startup_bench: --before-program, --before-bare and "
                   "--before-lib-dir go together\n");
      return 2;
    }
    const startup_bench::SideBySide r = startup_bench::RunSideBySide(before, options);
    if (!r.ok) return 1;
    std::printf("start-up to window shown, two builds side by side, %d rounds, platform %s\n",
                options.runs, options.platform.c_str());
    for (const auto& [name, f] : {std::pair{"before", &r.before}, std::pair{"after", &r.after}}) {
      std::printf("  %-6s klangvik median %7.2f ms  bare %7.2f ms  ratio of medians %.3f\n", name,
                  f->program.median, f->bare.median, f->ratio.median);
    }
    std::printf("  ratio to the bare window of the same round, median: before %.3f, after %.3f\n",
                r.before_paired_ratio, r.after_paired_ratio);
    std::printf("  after's program less before's, same round, median: %+.3f ms\n",
                r.program_change_ms);
    std::printf(
        "before_ratio=%.3f after_ratio=%.3f before_paired=%.3f after_paired=%.3f "
        "program_change_ms=%.3f runs=%d\n",
        r.before.ratio.median, r.after.ratio.median, r.before_paired_ratio, r.after_paired_ratio,
        r.program_change_ms, options.runs);
    return 0;
  }
  const startup_bench::StartupFigures figures = startup_bench::RunStartupFigures(options);
  if (!figures.ok) return 1;
  const startup_bench::Stats& ps = figures.program;
  const startup_bench::Stats& bs = figures.bare;
  std::printf("start-up to window shown, %d runs each, platform %s, port library from %s\n",
              options.runs, options.platform.c_str(), options.libDir.c_str());
  std::printf("  klangvik     median %7.2f ms  min %7.2f  max %7.2f\n", ps.median, ps.min, ps.max);
  std::printf("  bare window  median %7.2f ms  min %7.2f  max %7.2f\n", bs.median, bs.min, bs.max);
  std::printf("  ratio of medians %.3f, median of the rounds' ratios %.3f (goal <= 1.05)\n",
              ps.median / bs.median, figures.paired_ratio);
  std::printf(
      "startup_ratio=%.3f paired_ratio=%.3f program_median_ms=%.2f bare_median_ms=%.2f "
      "runs=%d\n",
      ps.median / bs.median, figures.paired_ratio, ps.median, bs.median, options.runs);
  return 0;
}
