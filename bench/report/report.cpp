// Every performance figure of the project side by side from one run:
// the sound card's delay, note length, pitch, CPU and port-access costs,
// its comparison with the reference core, the card through a PulseAudio
// server (quiet and loaded, about two minutes), and start-up against a
// bare Qt window. Each figure prints as
//   "name: median X (min Y, max Z) unit"
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "inpout_figures.h"
#include "pulse_figures.h"
#include "startup_figures.h"
#ifdef KLANGVIK_DESKTOP_FIGURES
#include "desktop_figures.h"
#endif

namespace {

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown processor";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  if (argc > 1) runs = std::max(3, std::atoi(argv[1]));

  utsname machine{};
  uname(&machine);
  const std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
  std::printf("Klangvik figures, %s, %s %s, %s, %ld cores\n", date, machine.sysname,
              machine.machine, CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));

  // Through a PulseAudio server of its own: quiet, under the load of a
  // disk-writing fsync loop and a process-starting loop, and after it. In a
  // process of its own, first: SDL's audio runs one driver per process, and
  // the figures below keep SDL's dummy device open to the end.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    inpout_bench::PulseOptions pulse;
    std::vector<inpout_bench::Figure> pulse_figures;
    const bool ok = inpout_bench::RunPulseFigures(pulse, &pulse_figures);
    inpout_bench::PrintFigures(pulse_figures, stdout);
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "report: the PulseAudio figures failed\n");
    return 1;
  }

#ifdef KLANGVIK_DESKTOP_FIGURES
  // As a desktop treats the card: what it costs while quiet, a note after
  // 10 and 60 s of silence, a server that comes back, a move to another
  // sink (about three minutes; the long run is inpout_desktop_bench's).
  {
    inpout_bench::DesktopOptions desktop;
    desktop.library = INPOUT_LIBRARY;
    desktop.driver = INPOUT_DRIVER;
    std::vector<inpout_bench::Figure> desktop_figures;
    if (!inpout_bench::RunDesktopFigures(desktop, &desktop_figures)) {
      std::fprintf(stderr, "report: the desktop figures failed\n");
      return 1;
    }
    inpout_bench::PrintFigures(desktop_figures, stdout);
    std::fflush(stdout);
  }
#endif

  inpout_bench::Options sound;
  sound.library_path = INPOUT_LIBRARY;
  inpout_bench::PrintFigures(inpout_bench::RunInpoutFigures(sound), stdout);

  startup_bench::Options startup;
  startup.program = KLANGVIK_PROGRAM;
  startup.bare = BARE_WINDOW_PROGRAM;
  startup.libDir = INPOUT_LIBRARY_DIR;
  startup.runs = runs;
  const startup_bench::StartupFigures s = startup_bench::RunStartupFigures(startup);
  if (!s.ok) {
    std::fprintf(stderr, "report: a program never showed its window\n");
    return 1;
  }
  std::printf("start-up to window shown, klangvik: median %.4g (min %.4g, max %.4g) ms\n",
              s.program.median, s.program.min, s.program.max);
  std::printf("start-up to window shown, bare Qt window: median %.4g (min %.4g, max %.4g) ms\n",
              s.bare.median, s.bare.min, s.bare.max);
  std::printf("start-up ratio, klangvik / bare: median %.3g (min %.3g, max %.3g) x (goal <= 1.3)\n",
              s.ratio.median, s.ratio.min, s.ratio.max);
  return 0;
}
