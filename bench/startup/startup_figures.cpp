// The two programs are launched in turn, each timed from just before its
// launch to the moment it reports its window exposed (KLANGVIK_REPORT_SHOWN=1).
#include "startup_figures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace startup_bench {

namespace {

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One launch of `path` with its port library from `options.libDir`:
// milliseconds from launch to the "shown" report; -1 on failure.
double LaunchOnce(const Options& options, const std::string& path) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  // The variables a launch sets itself, and with a display given, the
  // caller's own display.
  std::vector<std::string> replaced = {
      "LD_LIBRARY_PATH=", "QT_QPA_PLATFORM=", "KLANGVIK_PORTLOG=",
      "KLANGVIK_WAV=",    "SDL_AUDIODRIVER=", "KLANGVIK_REPORT_SHOWN="};
  if (!options.display.empty()) replaced.insert(replaced.end(), {"DISPLAY=", "WAYLAND_DISPLAY="});
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (std::none_of(replaced.begin(), replaced.end(),
                     [&](const std::string& name) { return entry.rfind(name, 0) == 0; })) {
      env.push_back(entry);
    }
  }
  if (!options.display.empty()) env.push_back("DISPLAY=" + options.display);
  env.push_back("LD_LIBRARY_PATH=" + options.libDir);
  env.push_back("QT_QPA_PLATFORM=" + options.platform);
  env.push_back("SDL_AUDIODRIVER=dummy");
  env.push_back("KLANGVIK_REPORT_SHOWN=1");
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", 0, 0);
  pid_t pid = 0;
  const long long launched = NowNs();
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return -1;
  }
  std::string text;
  long long shown = -1;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    const std::size_t at = text.find("klangvik: shown ");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      shown = std::atoll(text.c_str() + at + std::strlen("klangvik: shown "));
      break;
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(pipeFds[0]);
  if (shown < 0) {
    std::fprintf(stderr, "startup_bench: %s never reported its window: %s\n", path.c_str(),
                 text.c_str());
    return -1;
  }
  return static_cast<double>(shown - launched) / 1e6;
}

double Median(std::vector<double> values) { return Summarise(std::move(values)).median; }

}  // namespace

std::unique_ptr<XServer> XServer::Start(std::string* why) {
  int fds[2];
  if (pipe(fds) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // Xvfb picks a free display itself and writes its number to the pipe.
  std::string fd = std::to_string(fds[1]);
  std::string args[] = {"Xvfb", "-displayfd", fd,  "-nolisten",
                        "tcp",  "-screen",    "0", "1024x768x24"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    *why = std::string("cannot start Xvfb: ") + std::strerror(spawned);
    return nullptr;
  }
  std::string number;
  const long long deadline = NowNs() + 10'000'000'000LL;
  for (;;) {
    const long long left_ms = (deadline - NowNs()) / 1'000'000;
    pollfd p{fds[0], POLLIN, 0};
    if (left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) <= 0) break;
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    *why = "Xvfb did not say its display within 10 s";
    return nullptr;
  }
  return std::unique_ptr<XServer>(new XServer(pid, ":" + number));
}

XServer::~XServer() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

Stats Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

StartupFigures RunStartupFigures(const Options& options) {
  StartupFigures figures;
  // One launch each first, so that both start from warm file caches.
  if (LaunchOnce(options, options.program) < 0 || LaunchOnce(options, options.bare) < 0) {
    return figures;
  }
  std::vector<double> program, bare;
  for (int run = 0; run < options.runs; ++run) {
    // The order turns each round: whichever goes second starts on the
    // heels of the other's end, and that falls on both alike.
    double p = -1, b = -1;
    if (run % 2 == 0) {
      p = LaunchOnce(options, options.program);
      b = LaunchOnce(options, options.bare);
    } else {
      b = LaunchOnce(options, options.bare);
      p = LaunchOnce(options, options.program);
    }
    if (p < 0 || b < 0) return figures;
    program.push_back(p);
    bare.push_back(b);
  }
  figures.ok = true;
  figures.program = Summarise(program);
  figures.bare = Summarise(bare);
  // Per-round ratios of the side-by-side launches, for the spread.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < program.size(); ++i) ratios.push_back(program[i] / bare[i]);
  figures.ratio = Summarise(ratios);
  figures.paired_ratio = figures.ratio.median;
  figures.ratio.median = figures.program.median / figures.bare.median;
  return figures;
}

SideBySide RunSideBySide(const Options& before, const Options& after) {
  SideBySide r;
  // 0, 1: before's program and bare window; 2, 3: after's.
  const Options* const builds[4] = {&before, &before, &after, &after};
  auto path = [&](int i) { return i % 2 == 0 ? builds[i]->program : builds[i]->bare; };
  for (int i = 0; i < 4; ++i) {
    if (LaunchOnce(*builds[i], path(i)) < 0) return r;
  }
  std::vector<double> times[4];
  for (int round = 0; round < after.runs; ++round) {
    for (int k = 0; k < 4; ++k) {
      const int i = (round + k) % 4;
      const double t = LaunchOnce(*builds[i], path(i));
      if (t < 0) return r;
      times[i].push_back(t);
    }
  }
  std::vector<double> before_ratio, after_ratio, change;
  for (std::size_t n = 0; n < times[0].size(); ++n) {
    before_ratio.push_back(times[0][n] / times[1][n]);
    after_ratio.push_back(times[2][n] / times[3][n]);
    change.push_back(times[2][n] - times[0][n]);
  }
  r.ok = true;
  r.before = {true, Summarise(times[0]), Summarise(times[1]), Summarise(before_ratio),
              Median(before_ratio)};
  r.after = {true, Summarise(times[2]), Summarise(times[3]), Summarise(after_ratio),
             Median(after_ratio)};
  r.before.ratio.median = r.before.program.median / r.before.bare.median;
  r.after.ratio.median = r.after.program.median / r.after.bare.median;
  r.before_paired_ratio = Median(before_ratio);
  r.after_paired_ratio = Median(after_ratio);
  r.program_change_ms = Median(change);
  return r;
}

}  // namespace startup_bench
