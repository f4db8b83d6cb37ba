#include "subprocess.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "child_exec.h"

namespace klangvik_test {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

std::string TempPath(const std::string& name) {
  static int counter = 0;
  return TempDir() + "/inpout-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
         "-" + name;
}

std::vector<std::string> RunResult::ErrLines() const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::vector<long long>> RunResult::Values(const std::string& key) const {
  std::vector<std::vector<long long>> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first != key) continue;
    std::vector<long long> row;
    for (long long v; words >> v;) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

RunResult RunDriver(const std::vector<std::string>& steps,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const RunOptions& options) {
  const std::string out_path = TempPath("stdout"), err_path = TempPath("stderr");
  std::vector<std::string> args = {INPOUT_DRIVER, INPOUT_LIBRARY};
  args.insert(args.end(), steps.begin(), steps.end());
  ChildExec driver(std::move(args));
  for (const char* own : {"KLANGVIK_CHIP", "KLANGVIK_WAV", "KLANGVIK_CAPTURE", "KLANGVIK_OPL_CORE"})
    driver.Unset(own);
  // Never the machine's real sound device unless a test asks for one.
  driver.Set("SDL_AUDIODRIVER", "dummy");
  for (const auto& [name, value] : env) {
    if (value) {
      driver.Set(name, *value);
    } else {
      driver.Unset(name);
    }
  }
  driver.Prepare();
  // Under a file size limit the driver's own output goes through a pipe,
  // which the limit does not cover.
  const bool limited = options.file_size_limit >= 0;
  int out_pipe[2] = {-1, -1};
  if (limited && pipe(out_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on (see ChildExec).
    const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(limited ? out_pipe[1] : o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    if (options.in_child) options.in_child();
    if (limited) {
      close(out_pipe[0]);
      close(out_pipe[1]);
      // An ignored signal stays ignored across exec.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlim_t limit = static_cast<rlim_t>(options.file_size_limit);
      const rlimit r{limit, limit};
      setrlimit(RLIMIT_FSIZE, &r);
    }
    driver.Exec();
  }
  RunResult r;
  if (limited) {
    close(out_pipe[1]);
    char buf[4096];
    for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) != 0;) {
      if (n > 0) r.out.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    close(out_pipe[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.signaled = WIFSIGNALED(status);
  if (r.signaled) r.signal = WTERMSIG(status);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (!limited) r.out = Slurp(out_path);
  r.err = Slurp(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return r;
}

}  // namespace klangvik_test
