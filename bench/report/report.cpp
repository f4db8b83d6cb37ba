// Every performance figure of the project side by side from one run:
// the sound card's delay, note length, pitch, CPU and port-access costs,
// its comparison with the reference core, the card through a PulseAudio
// server (quiet and loaded, about two minutes), the program's every port
// access timed while the card plays (about four), start-up against a plain
// Qt window holding the same widgets, the real-chip backends without the
// hardware (device_bench, where it is built), a port instruction through
// klangvik-ports against a call (ports_cost, where it is built), and the
// card through the 64-bit and 32-bit Wine bridges (wine_bench, where it is
// built).
//
//   bench_report [--markdown FILE] [RUNS]
//
// Each figure prints as "name: median X (min Y, max Z) unit". With
// --markdown the same figures are also written to FILE as one table
// (figure, value, what it is compared with) under a line naming the date
// and the machine: docs/figures.md is made this way.
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "inpout_figures.h"
#include "pulse_figures.h"
#include "startup_figures.h"
#include "write_figures.h"
#ifdef KLANGVIK_DESKTOP_FIGURES
#include "desktop_figures.h"
#endif

namespace {

using inpout_bench::Figure;

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown processor";
}

double LoadAverage() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// The PulseAudio figures come from a child process; they travel back one per
// line, fields separated by tabs (names hold no tab).
void SendFigures(const std::vector<Figure>& figures, int fd) {
  std::string text;
  char number[96];
  for (const Figure& f : figures) {
    std::snprintf(number, sizeof number, "\t%.17g\t%.17g\t%.17g\t", f.median, f.min, f.max);
    text += f.name + number + f.unit + "\n";
  }
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::vector<Figure> ReceiveFigures(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<Figure> figures;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Figure f;
    std::string median, min, max;
    if (std::getline(fields, f.name, '\t') && std::getline(fields, median, '\t') &&
        std::getline(fields, min, '\t') && std::getline(fields, max, '\t')) {
      std::getline(fields, f.unit);
      f.median = std::strtod(median.c_str(), nullptr);
      f.min = std::strtod(min.c_str(), nullptr);
      f.max = std::strtod(max.c_str(), nullptr);
      figures.push_back(f);
    }
  }
  return figures;
}

// What each figure is measured against: another figure of the same run
// (`figure`, its name with `$` standing for the phase of the row's own
// name: quiet, loaded, after load), or a fixed yardstick (`text`).
struct Comparison {
  const char* prefix;  // the figures whose names start so
  const char* figure;
  const char* text;
};

constexpr Comparison kComparisons[] = {
    {"key-on to sound at the PulseAudio sink, quiet", "write to output delay (SDL dummy device)",
     "SDL's route (to the device, not yet the sink)"},
    {"key-on to sound at the ", "key-on to sound at the PulseAudio sink, quiet", nullptr},
    {"note length error through ", nullptr, "2 ms, the tests' bound (median of three notes)"},
    {"gaps >= 0.5 ms inside keyed notes, ", "machine: realtime wake-ups >= 5 ms late, $", nullptr},
    {"machine: realtime wake-ups >= 5 ms late, quiet", nullptr,
     "— (the machine's own, not the card's)"},
    {"machine: realtime wake-ups >= 5 ms late, ", "machine: realtime wake-ups >= 5 ms late, quiet",
     nullptr},
    {"machine: latest realtime wake-up, ", nullptr,
     "the 40 ms the server holds at the start: a longer stall runs it dry"},
    {"gaps in notes the machine did not stall", "gaps >= 0.5 ms inside keyed notes, $", nullptr},
    {"under load: last gap after the load began", nullptr, "the 60 s the load lasts"},
    {"under load: period the stream grew to", nullptr, "2.5 ms at the start"},
    {"under load: what the server was asked to hold", nullptr,
     "40 ms at the start, 640 ms at most"},
    {"under load: key-on to sound once it held", "key-on to sound at the PulseAudio sink, quiet",
     nullptr},
    {"PulseAudio sink: rate played", nullptr, "its nominal 48000 Hz"},
    {"stream: dropouts seen by the card", nullptr, "none wanted"},
    {"stream: changes of its size", "stream: dropouts seen by the card", nullptr},
    {"stream: parts sent again for a write", nullptr,
     "one per burst of writes: a note's key-on and key-off"},
    {"stream: writes too late for their time", nullptr, "none wanted"},
    {"stream: a write's margin at the end", nullptr, "2.5 ms at the start"},
    {"stream: period at the end", nullptr, "2.5 ms at the start"},
    {"stream: what the server was asked to hold at the end", nullptr, "40 ms at the start"},
    {"write to output delay (SDL dummy device)", nullptr,
     "one period plus 0.25 ms, the SDL route's mapping"},
    {"note length error (SDL dummy device)", "note length error through PulseAudio, quiet",
     nullptr},
    {"pitch error, 35 tones", nullptr, "0.1 cent, the tests' bound"},
    {"emulation CPU per second of sound (48 kHz), nuked",
     "emulation CPU per second of sound (48 kHz), woody", nullptr},
    {"emulation CPU per second of sound (48 kHz), woody", nullptr, "the former default core"},
    {"rendering ahead (nuked", "emulation CPU per second of sound (48 kHz), nuked", nullptr},
    {"a write rendered again, 40 ms held", nullptr, "the 40 ms of sound it renders"},
    {"a write rendered again, ", "a write rendered again, 40 ms held: CPU", nullptr},
    {"Out32 p99.9, PulseAudio client / SDL dummy, ", nullptr, "goal ≤ 3"},
    {"Out32 while playing through the card's PulseAudio client, 2 cores: longest",
     "Out32 while playing through SDL's dummy device, $", "goal ≤ 250 µs"},
    {"Out32 while playing through the card's PulseAudio client, ",
     "Out32 while playing through SDL's dummy device, $", nullptr},
    {"Inp32 status read while playing through the card's PulseAudio client, ",
     "Inp32 status read while playing through SDL's dummy device, $", nullptr},
    {"Out32 (emulated, capturing VGM)", "Out32 (emulated, recording)", nullptr},
    {"Inp32 status read, a timer running", "Inp32 status read",
     "1000 ns, one 8-bit access on the PC AT's bus"},
    {"Inp32 status read", "Out32 (emulated, recording)", nullptr},
    {"paced by polling timer ", nullptr, "1 %, the tests' bound (10000 ppm)"},
    {"Out32 (emulated, recording)", nullptr, "—"},
    {"start-up, 12556 accesses", "start-up to window shown, klangvik",
     "goal < 1 ms (no timer runs)"},
    {"nuked at 48000 Hz - nuked at 49716 Hz: level", nullptr,
     "the reference core (nuked at 49716 Hz); bound 0.1 dB"},
    {"woody at 48000 Hz - nuked at 49716 Hz: level", nullptr,
     "the reference core (nuked at 49716 Hz); bound 0.1 dB"},
    {"nuked at 48000 Hz - nuked at 49716 Hz: harmonics", nullptr,
     "the reference core; bound 0.5 dB on each partial"},
    {"woody at 48000 Hz - nuked at 49716 Hz: harmonics", nullptr,
     "the reference core; bound 0.5 dB on each partial"},
    {"nuked at 48000 Hz - nuked at 49716 Hz: ", nullptr, "the reference core; bound 5 %"},
    {"woody at 48000 Hz - nuked at 49716 Hz: ", nullptr, "the reference core; bound 5 %"},
    {"note length at the device minus as written", nullptr, "the time between the two Out32 calls"},
    {"start-up to window shown, emulated", nullptr,
     "the bare Qt window launched alongside (the ratio in the next row)"},
    {"start-up to window shown, opl2", "start-up to window shown, emulated", nullptr},
    {"start-up ratio to a bare Qt window, ", nullptr, "goal ≤ 1.3"},
    {"start-up to window shown, klangvik", "start-up to window shown, bare Qt window", nullptr},
    {"start-up to window shown, bare Qt window", nullptr,
     "— (the toolkit's floor: the same widgets and texts in plain Qt)"},
    {"port write, outb 0x388 under klangvik-ports", "port write, Out32(0x388)", nullptr},
    {"port read, inb 0x388 under klangvik-ports", "port read, Inp32(0x388)", nullptr},
    {"port write under klangvik-ports / Out32", nullptr, "the same access as a call, side by side"},
    {"port read under klangvik-ports / Inp32", nullptr, "the same access as a call, side by side"},
    {"start-up ratio, klangvik / bare", nullptr, "goal ≤ 1.05"},
    {"X server: start-up to window shown, klangvik",
     "X server: start-up to window shown, bare Qt window", nullptr},
    {"X server: start-up to window shown, bare Qt window", nullptr,
     "— (the same, on an Xvfb of the report's own)"},
    {"X server: start-up ratio, klangvik / bare", nullptr,
     "goal ≤ 1.05, as offscreen (Qt's own threads and the display's round trips are counted "
     "here)"},
    {"Wine: prefix made", nullptr, "once per suite run (wine_prefix_make)"},
    {"Wine: prefix size", nullptr, "—"},
    {"Wine: Inp32 status read, native", nullptr, "— (the same program on Linux)"},
    {"Wine: Inp32 status read, 64-bit", "Wine: Inp32 status read, native program (dlopen)",
     nullptr},
    {"Wine: Inp32 status read, 32-bit",
     "Wine: Inp32 status read, 64-bit program through inpout32.dll", nullptr},
    {"Wine: Out32 address write, native", nullptr, "— (the same program on Linux)"},
    {"Wine: Out32 address write, 64-bit", "Wine: Out32 address write, native program (dlopen)",
     nullptr},
    {"Wine: Out32 address write, 32-bit",
     "Wine: Out32 address write, 64-bit program through inpout32.dll", nullptr},
};

#ifdef DEVICE_BENCH
constexpr bool kWithBoards = true;
#else
constexpr bool kWithBoards = false;
#endif
#ifdef WINE_BENCH
constexpr bool kWithWine = true;
#else
constexpr bool kWithWine = false;
#endif

// Figures another benchmark program prints, passed through and read back:
// the real-chip backends' (device_bench), klangvik-ports' (ports_cost) and
// the Wine bridges' (wine_bench). The wire limit device_bench prints after
// a unit is what that figure is compared with.
[[maybe_unused]] std::vector<Figure> RunFigureProgram(const char* command,
                                                      std::map<std::string, std::string>* limits) {
  std::vector<Figure> figures;
  std::fflush(stdout);
  std::FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return figures;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::fputs(line, stdout);
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t at = text.find(": median ");
    Figure f;
    int used = 0;
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, ": median %lf (min %lf, max %lf) %n", &f.median, &f.min,
                    &f.max, &used) != 3) {
      continue;
    }
    f.name = text.substr(0, at);
    f.unit = text.substr(at + static_cast<std::size_t>(used));
    if (const std::size_t limit = f.unit.find(" (wire limit "); limit != std::string::npos) {
      (*limits)[f.name] = f.unit.substr(limit + 2, f.unit.size() - limit - 3);
      f.unit.resize(limit);
    }
    figures.push_back(f);
  }
  if (pclose(pipe) != 0) figures.clear();
  return figures;
}

std::string Number(double v) {
  char text[32];
  // Four digits, but whole numbers as such: 14760, not 1.476e+04.
  std::snprintf(text, sizeof text, std::abs(v) >= 1e4 && std::abs(v) < 1e9 ? "%.0f" : "%.4g", v);
  return text;
}

std::string Value(const Figure& f) {
  std::string value = Number(f.median) + " " + f.unit;
  if (f.min != f.max) value += " (" + Number(f.min) + " – " + Number(f.max) + ")";
  return value;
}

std::string Cell(std::string text) {
  for (std::size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2) {
    text.replace(at, 1, "\\|");
  }
  return text;
}

std::string ComparedWith(const Figure& f, const std::vector<Figure>& all,
                         const std::map<std::string, std::string>& limits) {
  if (const auto limit = limits.find(f.name); limit != limits.end()) return limit->second;
  for (const Comparison& c : kComparisons) {
    if (f.name.rfind(c.prefix, 0) != 0) continue;
    if (c.text != nullptr && c.figure == nullptr) return c.text;
    std::string other = c.figure;
    if (const std::size_t phase = other.find('$'); phase != std::string::npos) {
      other.replace(phase, 1, f.name.substr(f.name.rfind(", ") + 2));
    }
    for (const Figure& g : all) {
      if (g.name == other) {
        std::string cell = g.name + ": " + Number(g.median) + " " + g.unit;
        if (c.text != nullptr) cell += ", " + std::string(c.text);
        return cell;
      }
    }
    return c.text != nullptr ? c.text : "—";
  }
  return "—";
}

bool WriteMarkdown(const std::string& path, const std::vector<Figure>& figures,
                   const std::map<std::string, std::string>& limits, const std::string& machine,
                   int runs) {
  std::ofstream out(path);
  out << "# Figures\n\n"
      << machine << ", `bench_report " << runs << "`.\n\n"
      << "Written by `build/bench/report/bench_report --markdown docs/figures.md [RUNS]`; run it\n"
      << "again rather than edit this page. Values are medians over the run, with the\n"
      << "smallest and largest in brackets. The machine is shared and its speed varies\n"
      << "from hour to hour: read CPU and start-up figures against the figure they are\n"
      << "compared with in the same run, not on their own. How each is measured:\n"
      << "[the benchmarks](tests.md#benchmarks); why the figures matter:\n"
      << "[the sound path](sound-path.md), [the core](core.md) and\n"
      << "[the boards](boards.md#figures)"
      << (kWithBoards ? " (the rows from `device_bench 3`)"
                      : "; `device_bench` was not built for this run")
      << (kWithWine ? ", [Wine](wine.md#figures) (the last rows, from `wine_bench 3`).\n\n"
                    : "; `wine_bench` was not built for this run.\n\n")
      << "| figure | value | compared with |\n|---|---|---|\n";
  for (const Figure& f : figures) {
    out << "| " << Cell(f.name) << " | " << Cell(Value(f)) << " | "
        << Cell(ComparedWith(f, figures, limits)) << " |\n";
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "report: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

Figure Startup(const std::string& name, const startup_bench::Stats& s, const char* unit) {
  return Figure{name, s.median, s.min, s.max, unit};
}

// The start-up figures on one platform, their names after `prefix`;
// false when a program never showed its window.
bool AddStartupFigures(const startup_bench::Options& options, const std::string& prefix,
                       std::vector<Figure>* figures) {
  const startup_bench::StartupFigures s = startup_bench::RunStartupFigures(options);
  if (!s.ok) {
    std::fprintf(stderr, "report: a program never showed its window (platform %s)\n",
                 options.platform.c_str());
    return false;
  }
  const std::vector<Figure> start = {
      Startup(prefix + "start-up to window shown, klangvik", s.program, "ms"),
      Startup(prefix + "start-up to window shown, bare Qt window", s.bare, "ms"),
      Startup(prefix + "start-up ratio, klangvik / bare", s.ratio, "x"),
  };
  inpout_bench::PrintFigures({start[0], start[1]}, stdout);
  std::printf(
      "%sstart-up ratio, klangvik / bare: median %.3g (min %.3g, max %.3g) x, median of the "
      "rounds' ratios %.3g (goal <= 1.05)\n",
      prefix.c_str(), s.ratio.median, s.ratio.min, s.ratio.max, s.paired_ratio);
  figures->insert(figures->end(), start.begin(), start.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  std::string markdown;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--markdown") == 0 && i + 1 < argc) {
      markdown = argv[++i];
    } else if (argv[i][0] >= '0' && argv[i][0] <= '9') {
      runs = std::max(3, std::atoi(argv[i]));
    } else {
      std::fprintf(stderr, "usage: bench_report [--markdown FILE] [RUNS]\n");
      return 2;
    }
  }

  utsname machine{};
  uname(&machine);
  const std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  char header[512];
  std::snprintf(header, sizeof header, "Measured %s on %s, %ld cores, %s %s, load average %.2f",
                date, CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN), machine.sysname,
                machine.machine, LoadAverage());
  std::printf("Klangvik figures. %s\n", header);

  // Through a PulseAudio server of its own: quiet, under the load of a
  // disk-writing fsync loop and a process-starting loop, and after it. In a
  // process of its own, first: SDL's audio runs one driver per process, and
  // the figures below keep SDL's dummy device open to the end.
  std::fflush(stdout);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    std::perror("report: pipe");
    return 1;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    inpout_bench::PulseOptions pulse;
    std::vector<Figure> pulse_figures;
    const bool ok = inpout_bench::RunPulseFigures(pulse, &pulse_figures);
    SendFigures(pulse_figures, pipe_fds[1]);
    _exit(ok ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::vector<Figure> figures = child > 0 ? ReceiveFigures(pipe_fds[0]) : std::vector<Figure>{};
  close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "report: the PulseAudio figures failed\n");
    return 1;
  }
  inpout_bench::PrintFigures(figures, stdout);
  std::fflush(stdout);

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

  // Every Out32 and Inp32 of the program's accesses timed while the card
  // plays, through its own PulseAudio client and SDL's dummy device, on two
  // cores and on all (about four minutes).
  {
    inpout_bench::WriteOptions write;
    write.library = INPOUT_LIBRARY;
    write.timer = WRITE_TIMER;
    std::vector<Figure> write_figures;
    if (!inpout_bench::RunWriteFigures(write, &write_figures)) {
      std::fprintf(stderr, "report: the write figures failed\n");
      return 1;
    }
    inpout_bench::PrintFigures(write_figures, stdout);
    std::fflush(stdout);
    figures.insert(figures.end(), write_figures.begin(), write_figures.end());
  }

  inpout_bench::Options sound;
  sound.library_path = INPOUT_LIBRARY;
  const std::vector<Figure> card = inpout_bench::RunInpoutFigures(sound);
  inpout_bench::PrintFigures(card, stdout);
  figures.insert(figures.end(), card.begin(), card.end());

  startup_bench::Options startup;
  startup.program = KLANGVIK_PROGRAM;
  startup.bare = BARE_WINDOW_PROGRAM;
  startup.libDir = INPOUT_LIBRARY_DIR;
  startup.runs = runs;
  if (!AddStartupFigures(startup, "", &figures)) return 1;
  // The same on an X server: the display a user's desktop gives, which
  // the offscreen platform leaves out.
  std::string why;
  if (const auto server = startup_bench::XServer::Start(&why)) {
    startup.platform = "xcb";
    startup.display = server->display();
    if (!AddStartupFigures(startup, "X server: ", &figures)) return 1;
  } else {
    std::printf("X server: no start-up figures (%s)\n", why.c_str());
  }

  std::map<std::string, std::string> limits;
#ifdef DEVICE_BENCH
  const std::vector<Figure> boards = RunFigureProgram(DEVICE_BENCH " 3", &limits);
  if (boards.empty()) {
    std::fprintf(stderr, "report: the boards' figures failed\n");
    return 1;
  }
  figures.insert(figures.end(), boards.begin(), boards.end());
#endif
#ifdef PORTS_BENCH
  // A port instruction answered through klangvik-ports, beside a call.
  const std::vector<Figure> ports = RunFigureProgram(PORTS_BENCH " 5", &limits);
  if (ports.empty()) {
    std::fprintf(stderr, "report: klangvik-ports' figures failed\n");
    return 1;
  }
  figures.insert(figures.end(), ports.begin(), ports.end());
#endif
#ifdef WINE_BENCH
  const std::vector<Figure> wine = RunFigureProgram(WINE_BENCH " 3", &limits);
  if (wine.empty()) {
    std::fprintf(stderr, "report: the Wine figures failed\n");
    return 1;
  }
  figures.insert(figures.end(), wine.begin(), wine.end());
#endif

  if (!markdown.empty() && !WriteMarkdown(markdown, figures, limits, header, runs)) return 1;
  return 0;
}
