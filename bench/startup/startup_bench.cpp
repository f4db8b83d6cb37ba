// Start-up to the window shown: the real program against a bare Qt window,
// launched in turn, each timed from just before its launch to the moment it
// reports its window exposed (KLANGVIK_REPORT_SHOWN=1). Prints the medians,
// minimum and maximum of each, and the ratio of the medians.
//
//   startup_bench --program klangvik --bare startup_bare_window
//                 --lib-dir DIR [--runs N] [--platform offscreen|xcb]
//
// The last line is machine-readable for a combined report:
//   startup_ratio=R program_median_ms=A bare_median_ms=B runs=N
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Options {
  std::string program, bare, libDir, platform = "offscreen";
  int runs = 15;
};

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One launch: milliseconds from launch to the "shown" report; -1 on failure.
double LaunchOnce(const Options& options, const std::string& path) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    for (const char* drop : {"LD_LIBRARY_PATH=", "QT_QPA_PLATFORM=", "KLANGVIK_PORTLOG=",
                             "KLANGVIK_WAV=", "SDL_AUDIODRIVER=", "KLANGVIK_REPORT_SHOWN="}) {
      if (entry.rfind(drop, 0) == 0) goto skip;
    }
    env.push_back(entry);
  skip:;
  }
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

struct Stats {
  double median, min, max;
};

Stats Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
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
  }
  if (options.program.empty() || options.bare.empty() || options.libDir.empty()) {
    std::fprintf(stderr,
                 "usage: startup_bench --program P --bare B --lib-dir D [--runs N] "
                 "[--platform offscreen|xcb]\n");
    return 2;
  }
  // One launch each first, so that both start from warm file caches.
  if (LaunchOnce(options, options.program) < 0 || LaunchOnce(options, options.bare) < 0) return 1;
  std::vector<double> program, bare;
  for (int run = 0; run < options.runs; ++run) {
    const double p = LaunchOnce(options, options.program);
    const double b = LaunchOnce(options, options.bare);
    if (p < 0 || b < 0) return 1;
    program.push_back(p);
    bare.push_back(b);
  }
  const Stats ps = Summarise(program);
  const Stats bs = Summarise(bare);
  std::printf("start-up to window shown, %d runs each, platform %s, port library from %s\n",
              options.runs, options.platform.c_str(), options.libDir.c_str());
  std::printf("  klangvik     median %7.2f ms  min %7.2f  max %7.2f\n", ps.median, ps.min, ps.max);
  std::printf("  bare window  median %7.2f ms  min %7.2f  max %7.2f\n", bs.median, bs.min, bs.max);
  std::printf("  ratio of medians %.3f (goal <= 1.3)\n", ps.median / bs.median);
  std::printf("startup_ratio=%.3f program_median_ms=%.2f bare_median_ms=%.2f runs=%d\n",
              ps.median / bs.median, ps.median, bs.median, options.runs);
  return 0;
}
