// Runs the driver program as a child process with a chosen environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace klangvik_test {

struct RunResult {
  int exit_code = -1;  // valid when !signaled
  bool signaled = false;
  int signal = 0;
  std::string out;
  std::string err;
  std::vector<std::string> ErrLines() const;
  // Values printed by the driver on lines "KEY v1 v2 ...", in order.
  std::vector<std::vector<long long>> Values(const std::string& key) const;
};

struct RunOptions {
  // RLIMIT_FSIZE for the driver, with SIGXFSZ ignored, so that a write past
  // it fails with EFBIG as on a full disk; -1 for none.
  long long file_size_limit = -1;
  // Runs in the child just before the driver starts (e.g. to limit it).
  // The test may have threads: only async-signal-safe calls here, with
  // anything they need made before (see child_exec.h).
  std::function<void()> in_child;
};

// env: variables to set (a nullopt value removes the variable). The
// library's own variables are removed unless given.
RunResult RunDriver(const std::vector<std::string>& steps,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const RunOptions& options = {});

// A fresh path in the test's temporary folder.
std::string TempPath(const std::string& name);

}  // namespace klangvik_test
