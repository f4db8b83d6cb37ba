// A case that is still running long after it should have ended has every
// thread's stack written to its output (through gdb, where installed),
// before ctest's time-out ends it: a hang then says where it was.
// KLANGVIK_HANG_DUMP_S sets the seconds (default 100, below the 120 s
// time-out of these cases).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The children of a process ("self" for this one), from every thread's
// list.
std::vector<std::string> ChildrenOf(const std::string& pid) {
  std::vector<std::string> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (std::string child; children >> child;) pids.push_back(child);
  }
  return pids;
}

// The driver programs this process runs (the sound servers' processes are
// its children too, and are left out).
std::vector<std::string> DriverChildren() {
  std::vector<std::string> pids;
  for (const std::string& pid : ChildrenOf("self")) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("inpout_driver", 0) == 0) pids.push_back(pid);
  }
  return pids;
}

// A process's state as the kernel gives it: R, S, D, T (stopped), Z...
std::string StateOf(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  // After the name in parentheses, which may hold spaces.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line.substr(close + 2, 1) : "?";
}

void WriteStacksOf(const std::string& pid) {
  const pid_t child = fork();
  if (child == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "thread apply all bt",
           static_cast<char*>(nullptr));
    // The watchdog's thread forked: write() only, no stdio lock.
    const char kNoGdb[] = "(gdb is not installed: no stacks)\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kNoGdb, sizeof kNoGdb - 1);
    _exit(127);
  }
  if (child > 0) waitpid(child, nullptr, 0);
}

void WriteStacks(const std::string& test) {
  // The driver first: the card runs there, and the case itself mostly
  // waits for it. gdb can take most of the 20 s left to attach to a
  // sanitized process, so the second dump may be cut off.
  for (const std::string& pid : DriverChildren()) {
    std::fprintf(stderr,
                 "\n%s is still running: the stacks of the driver it runs, process %s (state "
                 "%s)\n",
                 test.c_str(), pid.c_str(), StateOf(pid).c_str());
    for (const std::string& child : ChildrenOf(pid)) {
      std::fprintf(stderr, "its child, process %s (state %s)\n", child.c_str(),
                   StateOf(child).c_str());
    }
    std::fflush(stderr);
    WriteStacksOf(pid);
  }
  std::fprintf(stderr, "\n%s is still running: the stacks of its own threads\n", test.c_str());
  std::fflush(stderr);
  // Yama lets only a tracer named by the process attach to it.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  WriteStacksOf(std::to_string(getpid()));
}

class HangWatchdog : public testing::EmptyTestEventListener {
 public:
  explicit HangWatchdog(int seconds) : seconds_(seconds) {}
  ~HangWatchdog() override { Stop(); }

  void OnTestStart(const testing::TestInfo& info) override {
    Stop();
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    std::lock_guard<std::mutex> lock(mu_);
    running_ = true;
    thread_ = std::thread([this, name] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!done_.wait_for(lock, std::chrono::seconds(seconds_), [this] { return !running_; })) {
        lock.unlock();
        WriteStacks(name);
      }
    });
  }
  void OnTestEnd(const testing::TestInfo&) override { Stop(); }

 private:
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      running_ = false;
    }
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  const int seconds_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  std::thread thread_;
};

class InstallWatchdog : public testing::Environment {
 public:
  void SetUp() override {
    const char* s = std::getenv("KLANGVIK_HANG_DUMP_S");
    const int seconds = s && *s ? std::atoi(s) : 100;
    if (seconds > 0)
      testing::UnitTest::GetInstance()->listeners().Append(new HangWatchdog(seconds));
  }
};

[[maybe_unused]] testing::Environment* const kWatchdog =
    testing::AddGlobalTestEnvironment(new InstallWatchdog);

}  // namespace
