// The card through a sound server this program starts itself.
//   inpout_pulse_bench [QUIET_S LOADED_S AFTER_S] [-v] [--pipewire | --pipewire-sdl]
// Runs for QUIET_S + LOADED_S + AFTER_S seconds (default 30 + 60 + 60);
// while LOADED_S runs, a disk-writing fsync loop and a loop starting
// /bin/true load the machine. The server is PulseAudio, or with
// --pipewire PipeWire (SDL through its pulse server), or with
// --pipewire-sdl PipeWire with SDL's own PipeWire client.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pulse_figures.h"

int main(int argc, char** argv) {
  inpout_bench::PulseOptions o;
  double* seconds[3] = {&o.quiet_seconds, &o.loaded_seconds, &o.after_seconds};
  int k = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      o.verbose = true;
    } else if (std::strcmp(argv[i], "--pipewire") == 0) {
      o.server = klangvik_test::ServerKind::kPipeWire;
    } else if (std::strcmp(argv[i], "--pipewire-sdl") == 0) {
      o.server = klangvik_test::ServerKind::kPipeWire;
      o.sdl_driver = "pipewire";
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr,
                   "inpout_pulse_bench: unknown option %s; use -v, --pipewire or "
                   "--pipewire-sdl\n",
                   argv[i]);
      return 2;
    } else if (k < 3) {
      *seconds[k++] = std::atof(argv[i]);
    }
  }
  std::vector<inpout_bench::Figure> figures;
  if (!inpout_bench::RunPulseFigures(o, &figures)) return 1;
  inpout_bench::PrintFigures(figures, stdout);
  return 0;
}
