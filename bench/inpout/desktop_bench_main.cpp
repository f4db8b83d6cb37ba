// The card as a desktop treats it, through a sound server this program
// starts itself (see desktop_figures.h).
//   inpout_desktop_bench [--pipewire] [--library PATH] [--silence S] [--minutes M]
//                        [--only idle|restart|move|long] [-v]
// --library measures another build of libinpout32.so (an older one, for
// the figures before a change); --silence is the second, long silence
// before a note (default 60 s, 0 leaves it out); --minutes runs a note a
// second for that long (default 0: left out).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop_figures.h"

int main(int argc, char** argv) {
  inpout_bench::DesktopOptions o;
  o.library = INPOUT_LIBRARY;
  o.driver = INPOUT_DRIVER;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "-v") {
      o.verbose = true;
    } else if (a == "--pipewire") {
      o.server = klangvik_test::ServerKind::kPipeWire;
    } else if (a == "--library" && more) {
      o.library = argv[++i];
    } else if (a == "--silence" && more) {
      o.long_silence_s = std::atof(argv[++i]);
    } else if (a == "--minutes" && more) {
      o.long_run_minutes = std::atof(argv[++i]);
    } else if (a == "--only" && more) {
      const std::string only = argv[++i];
      o.idle = only == "idle";
      o.restart = only == "restart";
      o.move = only == "move";
      if (only == "long" && o.long_run_minutes <= 0) o.long_run_minutes = 60;
    } else {
      std::fprintf(stderr,
                   "inpout_desktop_bench: unknown option %s; use --pipewire, --library PATH, "
                   "--silence S, --minutes M, --only idle|restart|move|long or -v\n",
                   argv[i]);
      return 2;
    }
  }
  std::vector<inpout_bench::Figure> figures;
  const bool ok = inpout_bench::RunDesktopFigures(o, &figures);
  inpout_bench::PrintFigures(figures, stdout);
  return ok ? 0 : 1;
}
