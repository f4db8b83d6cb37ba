#include "pulse_server.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace klangvik_test {
namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Answers(const std::string& socket_path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

bool PulseServer::Start(std::string* error) {
  std::string templ = TempRoot() + "/klangvik-pulse-XXXXXX";
  if (!mkdtemp(templ.data())) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  dir_ = templ;
  const std::string log = dir_ + "/server.log";
  const std::string sink = std::string("module-null-sink sink_name=") + kSink +
                           " rate=" + std::to_string(kRate) + " channels=2";
  const std::string proto =
      "module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native";
  pid_ = fork();
  if (pid_ < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    // Everything the server keeps goes into its own folder, never the
    // user's session; as root it must be told it is not a system server.
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
    unsetenv("PULSE_SERVER");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    execlp("pulseaudio", "pulseaudio", "-n", "-F", "/dev/null", "--system=false", "--daemonize=no",
           "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
           "--disallow-module-loading", "--log-level=error", "--log-target=stderr", "-L",
           sink.c_str(), "-L", proto.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = WIFEXITED(status) && WEXITSTATUS(status) == 127
                   ? "pulseaudio is not installed (scripts/install-deps.sh installs it)"
                   : "pulseaudio ended at start-up, see its log";
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      return false;
    }
    if (Answers(dir_ + "/native")) return true;
    usleep(20000);
  }
  *error = "pulseaudio did not answer within 10 s";
  Stop();
  return false;
}

void PulseServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::vector<std::pair<std::string, std::string>> PulseServer::ClientEnv() const {
  return {{"PULSE_SERVER", address()},
          {"PULSE_RUNTIME_PATH", dir_},
          {"XDG_RUNTIME_DIR", dir_},
          {"SDL_AUDIODRIVER", "pulseaudio"}};
}

bool MonitorRecorder::Start(const PulseServer& server, std::string* error) {
  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_S16LE;
  sample_format.rate = PulseServer::kRate;
  sample_format.channels = 1;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = PulseServer::kRate / 1000 * 2;  // 1 ms
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  int err = 0;
  const std::string monitor = std::string(PulseServer::kSink) + ".monitor";
  pa_simple* s = pa_simple_new(server.address().c_str(), "klangvik test", PA_STREAM_RECORD,
                               monitor.c_str(), "monitor", &sample_format, nullptr, &attr, &err);
  if (!s) {
    *error = std::string("recording the monitor: ") + pa_strerror(err);
    return false;
  }
  simple_ = s;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  // A null sink that had nothing to do sleeps in blocks of up to 2 s before
  // it takes up the recorder's 1 ms: wait until the recording flows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!reads_.empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  *error = "the sink's monitor gave nothing within 5 s";
  return false;
}

void MonitorRecorder::Run() {
  // 4 ms a read: small enough to stamp the samples closely, large enough
  // that a thread woken late catches up with what the server kept.
  constexpr size_t kChunk = PulseServer::kRate / 250;
  int16_t buf[kChunk];
  while (!stop_.load()) {
    int err = 0;
    if (pa_simple_read(static_cast<pa_simple*>(simple_), buf, sizeof buf, &err) < 0) {
      break;
    }
    const int64_t now = SteadyNs();
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.insert(samples_.end(), buf, buf + kChunk);
    reads_.emplace_back(samples_.size(), now);
  }
}

bool MonitorRecorder::CatchUp() {
  const int64_t asked = SteadyNs();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!reads_.empty() && reads_.back().second > asked + 20'000'000) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void MonitorRecorder::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (simple_) {
    pa_simple_free(static_cast<pa_simple*>(simple_));
    simple_ = nullptr;
  }
}

std::vector<double> MonitorRecorder::Samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<double> x(samples_.begin(), samples_.end());
  for (double& v : x) v /= 32768;
  return x;
}

double MonitorRecorder::ReadTimeNs(size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every read after sample i bounds the time it left the sink: the read
  // returned after its own last sample had, and the sink plays at its
  // rate. A read that woke late gives a loose bound, so take the tightest
  // of the next 100 (400 ms).
  size_t lo = 0, hi = reads_.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (reads_[mid].first <= i) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= reads_.size()) return reads_.empty() ? 0 : static_cast<double>(reads_.back().second);
  double best = 1e300;
  for (size_t k = lo; k < reads_.size() && k < lo + 100; ++k) {
    const auto& [end, ns] = reads_[k];
    best = std::min(best, static_cast<double>(ns) -
                              static_cast<double>(end - 1 - i) * 1e9 / PulseServer::kRate);
  }
  return best;
}

std::vector<std::pair<size_t, size_t>> FindGaps(const std::vector<double>& x, size_t from,
                                                size_t to, size_t min_samples) {
  constexpr double kStep = 1.5 / 32768;
  std::vector<std::pair<size_t, size_t>> gaps;
  to = std::min(to, x.size());
  size_t run = 0;
  for (size_t i = from; i < to; ++i) {
    if (std::abs(x[i]) <= kStep) {
      ++run;
      continue;
    }
    if (run >= min_samples) gaps.emplace_back(i - run, run);
    run = 0;
  }
  if (run >= min_samples) gaps.emplace_back(to - run, run);
  return gaps;
}

}  // namespace klangvik_test
