#include "pulse_server.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "child_exec.h"

namespace klangvik_test {
namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What every recorder of a monitor asks for: mono s16 at kRate.
pa_sample_spec RecordedFormat() {
  pa_sample_spec format{};
  format.format = PA_SAMPLE_S16LE;
  format.rate = PulseServer::kRate;
  format.channels = 1;
  return format;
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

const char* ServerName(ServerKind kind) {
  return kind == ServerKind::kPipeWire ? "PipeWire" : "PulseAudio";
}

namespace {

std::vector<std::string> Programs(ServerKind kind) {
  // pactl tells when the session manager has taken up the sink.
  if (kind == ServerKind::kPipeWire) {
    return {"pipewire", "wireplumber", "pipewire-pulse", "pactl"};
  }
  return {"pulseaudio"};
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// One of PipeWire's own null sinks, each a driver with its own clock, for
// context.objects; the stock configuration otherwise, as a desktop has it.
// The first sink has the higher priority, so it is the default.
std::string PipeWireSink(const std::string& name, const std::string& description, int priority) {
  const std::string p = std::to_string(priority);
  return "  { factory = adapter\n"
         "    args = {\n"
         "      factory.name     = support.null-audio-sink\n"
         "      node.name        = " +
         name +
         "\n"
         "      node.description = \"" +
         description +
         "\"\n"
         "      media.class      = Audio/Sink\n"
         "      audio.rate       = 48000\n"
         "      audio.position   = [ FL FR ]\n"
         "      priority.session = " +
         p +
         "\n"
         "      priority.driver  = " +
         p +
         "\n"
         "    }\n"
         "  }\n";
}

// No sound, camera or Bluetooth hardware to look for, and no D-Bus
// session: the device reservation and the portal, which need D-Bus, would
// end the session manager at start-up.
// Nor volumes restored from the last run: after a restart the session
// manager (0.4.13) set the saved volume on the sink while it took the sink
// up, and when a stream came in at that moment it never finished taking
// it up ("1 pending linkable(s) not activated in 20sec") and linked
// nothing to it again (3 restarts in 40).
constexpr const char* kWirePlumberMain = R"(alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
stream_defaults.properties["restore-props"] = false
)";
constexpr const char* kWirePlumberBluetooth = "bluez_monitor.enabled = false\n";

}  // namespace

bool PulseServer::Installed(ServerKind kind, std::string* missing) {
  for (const std::string& p : Programs(kind)) {
    if (FindOnPath(p).empty()) {
      *missing = p;
      return false;
    }
  }
  return true;
}

std::string PulseServer::address() const {
  return "unix:" + dir_ + (kind_ == ServerKind::kPipeWire ? "/pulse/native" : "/native");
}

bool PulseServer::Start(std::string* error) {
  Stop();
  std::string templ = TempRoot() + "/klangvik-pulse-XXXXXX";
  if (!mkdtemp(templ.data())) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  dir_ = templ;
  const bool ok = kind_ == ServerKind::kPipeWire ? StartPipeWire(error) : StartPulseAudio(error);
  if (!ok) Stop();
  return ok;
}

bool PulseServer::StartPulseAudio(std::string* error) {
  const std::string sink = std::string("module-null-sink sink_name=") + kSink +
                           " rate=" + std::to_string(kRate) + " channels=2";
  const std::string proto =
      "module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native";
  // As root it must be told it is not a system server.
  std::vector<std::string> argv = {"pulseaudio",
                                   "-n",
                                   "-F",
                                   "/dev/null",
                                   "--system=false",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--disallow-exit",
                                   "--use-pid-file=no",
                                   "--disallow-module-loading",
                                   "--log-level=error",
                                   "--log-target=stderr",
                                   "-L",
                                   sink};
  if (second_sink_) {
    argv.insert(argv.end(), {"-L", std::string("module-null-sink sink_name=") + kOtherSink +
                                       " rate=" + std::to_string(kRate) + " channels=2"});
  }
  argv.insert(argv.end(), {"-L", proto});
  // The first sink loaded is the default; a desktop's idle timeout is 5 s,
  // a shorter one lets a test see it.
  if (suspend_on_idle_) argv.insert(argv.end(), {"-L", "module-suspend-on-idle timeout=1"});
  return Spawn(argv, error) && WaitForSocket(dir_ + "/native", error);
}

bool PulseServer::StartPipeWire(std::string* error) {
  // The stock configurations, with what the private one adds read from
  // the private XDG_CONFIG_HOME.
  const std::string config = dir_ + "/config";
  const std::string sinks =
      "context.objects = [\n" + PipeWireSink(kSink, "Klangvik test sink", 2000) +
      (second_sink_ ? PipeWireSink(kOtherSink, "Klangvik second test sink", 100) : "") + "]\n";
  if (!WriteFile(config + "/pipewire/pipewire.conf.d/klangvik-sink.conf", sinks) ||
      !WriteFile(config + "/wireplumber/main.lua.d/51-klangvik.lua", kWirePlumberMain) ||
      !WriteFile(config + "/wireplumber/bluetooth.lua.d/51-klangvik.lua", kWirePlumberBluetooth)) {
    *error = "writing the configuration into " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  // Without a session manager nothing links a stream to the sink.
  return Spawn({"pipewire"}, error) && WaitForSocket(dir_ + "/pipewire-0", error) &&
         Spawn({"wireplumber"}, error) && Spawn({"pipewire-pulse"}, error) &&
         WaitForSocket(dir_ + "/pulse/native", error) && WaitForDefaultSink(error) &&
         WaitForSinksLinkable(error);
}

bool PulseServer::Spawn(const std::vector<std::string>& argv, std::string* error) {
  const std::string log = dir_ + "/" + argv[0] + ".log";
  // Everything the server keeps goes into its own folder, never the user's
  // session.
  ChildExec server(argv);
  server.Set("HOME", dir_)
      .Set("XDG_RUNTIME_DIR", dir_)
      .Set("XDG_CONFIG_HOME", dir_ + "/config")
      .Set("XDG_STATE_HOME", dir_ + "/state")
      .Set("XDG_DATA_HOME", dir_ + "/data")
      .Set("PULSE_RUNTIME_PATH", kind_ == ServerKind::kPipeWire ? dir_ + "/pulse" : dir_)
      .Set("PULSE_STATE_PATH", dir_);
  for (const char* v : {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE",
                        "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR", "PIPEWIRE_CONFIG_NAME",
                        "PIPEWIRE_LATENCY", "DISPLAY", "WAYLAND_DISPLAY"}) {
    server.Unset(v);
  }
  server.Prepare();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: a restart comes while the
    // case's recorders run.
    // A test or benchmark that is killed (a time-out) takes its server
    // with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    server.Exec();
  }
  children_.push_back({argv[0], pid});
  return true;
}

bool PulseServer::ChildrenAlive(std::string* error) {
  for (Child& c : children_) {
    int status = 0;
    if (c.pid <= 0 || waitpid(c.pid, &status, WNOHANG) != c.pid) continue;
    c.pid = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      *error = c.program + " is not installed (scripts/install-deps.sh installs it)";
    } else {
      const std::string line = LastLogLine(c.program);
      *error = c.program + " ended at start-up" + (line.empty() ? "" : ": " + line);
    }
    return false;
  }
  return true;
}

bool PulseServer::WaitForSocket(const std::string& path, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ChildrenAlive(error)) return false;
    if (Answers(path)) return true;
    usleep(20000);
  }
  *error = children_.back().program + " did not answer at " + path + " within 10 s";
  return false;
}

namespace {

// Runs a shell command; what it printed.
std::string Output(const std::string& command) {
  std::string out;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// One libpulse connection that answers requests one at a time.
class Control {
 public:
  explicit Control(const std::string& address)
      : loop_(pa_mainloop_new()),
        ctx_(pa_context_new(pa_mainloop_get_api(loop_), "klangvik test")) {
    if (!ctx_ || pa_context_connect(ctx_, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return;
    }
    for (pa_context_state_t s; PA_CONTEXT_IS_GOOD(s = pa_context_get_state(ctx_));) {
      if (s == PA_CONTEXT_READY) {
        ready_ = true;
        break;
      }
      pa_mainloop_iterate(loop_, 1, nullptr);
    }
  }
  ~Control() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_mainloop_free(loop_);
  }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  bool ready() const { return ready_; }
  pa_context* context() const { return ctx_; }
  std::string Error() const { return ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "no context"; }
  // Runs the request to its end; false if it could not be made.
  bool Wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    pa_operation_unref(op);
    return true;
  }
  // The first playback stream: its index and its sink's; false if none.
  bool FirstStream(uint32_t* input, uint32_t* sink) {
    struct Found {
      uint32_t input = PA_INVALID_INDEX, sink = PA_INVALID_INDEX;
    } found;
    Wait(pa_context_get_sink_input_info_list(
        ctx_,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          auto* f = static_cast<Found*>(data);
          if (!eol && info && f->input == PA_INVALID_INDEX) *f = {info->index, info->sink};
        },
        &found));
    *input = found.input;
    *sink = found.sink;
    return found.input != PA_INVALID_INDEX;
  }
  std::string SinkName(uint32_t index) {
    std::string name;
    Wait(pa_context_get_sink_info_by_index(
        ctx_, index,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          if (!eol && info) *static_cast<std::string*>(data) = info->name;
        },
        &name));
    return name;
  }

 private:
  pa_mainloop* loop_;
  pa_context* ctx_;
  bool ready_ = false;
};

void Succeeded(pa_context*, int success, void* done) { *static_cast<int*>(done) = success; }

}  // namespace

std::string PulseServer::Pactl(const std::string& args) const {
  return Output("PULSE_SERVER='" + address() + "' pactl " + args + " 2>&1");
}

std::string PulseServer::MoveStream(Change change, const std::string& sink, int* asked) const {
  // The change and the looks after it on one connection. PipeWire's pulse
  // server (0.3.65) answered pactl's change with success now and then and
  // never passed it on to the session manager, whose log showed no change
  // (3 runs in about 60); pactl leaves as soon as it has the answer. It
  // did so once in about 20 on this connection too, while it reported the
  // stream at the new sink: so through PipeWire the move is done once its
  // graph links the stream to the new sink and nothing to the old one.
  // Should the change be lost, it is asked again.
  Control c(address());
  if (!c.ready()) return "cannot reach the server: " + c.Error();
  *asked = 0;
  std::string where, old_sink;
  while (*asked < 3) {
    uint32_t input = 0, at = 0;
    if (!c.FirstStream(&input, &at)) return "no playback stream to move";
    if (old_sink.empty()) old_sink = c.SinkName(at);
    int done = -1;
    const bool made = c.Wait(
        change == Change::kMoveStream
            ? pa_context_move_sink_input_by_name(c.context(), input, sink.c_str(), Succeeded, &done)
            : pa_context_set_default_sink(c.context(), sink.c_str(), Succeeded, &done));
    ++*asked;
    if (!made || done != 1) return "the server refused the change: " + c.Error();
    for (int i = 0; i < 10; ++i) {
      if (c.FirstStream(&input, &at) && (where = c.SinkName(at)) == sink) {
        if (kind_ != ServerKind::kPipeWire) return "";
        const std::string links = Links();
        if (PlayedInto(links, sink) && (old_sink == sink || !PlayedInto(links, old_sink))) {
          return "";
        }
      }
      usleep(50000);
    }
  }
  return "the server never moved the stream to " + sink + " (asked " + std::to_string(*asked) +
         " times; it reports it at \"" + where + "\"; its links:\n" + Links() + ")";
}

bool PulseServer::PlayedInto(const std::string& links, const std::string& sink) {
  // pw-link -l: a port, then "  |<- " and each port linked into it.
  const std::string port = sink + ":playback_";
  std::istringstream lines(links);
  bool in_sink = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      in_sink = line.compare(0, port.size(), port) == 0;
    } else if (in_sink && line.find("|<- ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string PulseServer::Links() const {
  if (kind_ != ServerKind::kPipeWire) {
    return Pactl("list short sink-inputs") + Pactl("list short source-outputs");
  }
  // As a client of this server's core only.
  return Output("env -u PIPEWIRE_REMOTE XDG_RUNTIME_DIR='" + dir_ + "' pw-link -l 2>&1");
}

bool PulseServer::WaitForDefaultSink(std::string* error) {
  // The session manager, once it runs its policy, makes the only sink the
  // default one; the pulse server reports it.
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ChildrenAlive(error)) return false;
    last = Pactl("get-default-sink");
    while (!last.empty() && (last.back() == '\n' || last.back() == ' ')) last.pop_back();
    if (last == kSink) return true;
    usleep(50000);
  }
  *error = std::string("the session manager did not make ") + kSink +
           " the default sink within 10 s (pactl get-default-sink: \"" + last + "\")";
  return false;
}

bool PulseServer::WaitForSinksLinkable(std::string* error) {
  // The pulse server names a sink as soon as PipeWire has it, but the
  // session manager links streams to it only once it has taken it up
  // itself, a moment later; a stream aimed at it before then is refused
  // ("no node available", an Input/Output error through the pulse server).
  // A recorder is answered only once it is linked: open one on each
  // monitor until it is.
  std::vector<std::string> sinks = {kSink};
  if (second_sink_) sinks.emplace_back(kOtherSink);
  const pa_sample_spec format = RecordedFormat();
  // A recorder nothing links waits in pa_simple_new for up to libpulse's
  // own 30 s before it is refused.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(10);
  for (const std::string& sink : sinks) {
    const std::string monitor = sink + ".monitor";
    for (;;) {
      if (!ChildrenAlive(error)) return false;
      int err = 0;
      if (pa_simple* s =
              pa_simple_new(address().c_str(), "klangvik test", PA_STREAM_RECORD, monitor.c_str(),
                            "readiness", &format, nullptr, nullptr, &err)) {
        pa_simple_free(s);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - start);
        *error = "the session manager did not link a recorder to " + monitor + " within " +
                 std::to_string(waited.count()) + " s: " + pa_strerror(err);
        // Its own account of why, if it gave one.
        const std::string said = LastLogLine("wireplumber");
        if (!said.empty()) *error += " (its log ends: " + said + ")";
        return false;
      }
      usleep(50000);
    }
  }
  return true;
}

std::string PulseServer::LastLogLine(const std::string& program) const {
  std::FILE* f = std::fopen((dir_ + "/" + program + ".log").c_str(), "r");
  if (!f) return "";
  std::string last;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty()) last = s;
  }
  std::fclose(f);
  return last;
}

void PulseServer::Kill() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if (it->pid <= 0) continue;
    kill(it->pid, SIGKILL);
    waitpid(it->pid, nullptr, 0);
  }
  children_.clear();
}

bool PulseServer::Restart(std::string* error) {
  Kill();
  const bool ok = kind_ == ServerKind::kPipeWire ? StartPipeWire(error) : StartPulseAudio(error);
  if (!ok) Kill();
  return ok;
}

void PulseServer::Stop() {
  // The newest first: the pulse server, then the session manager, then the
  // core they are clients of.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if (it->pid <= 0) continue;
    kill(it->pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250 && waitpid(it->pid, &status, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(it->pid, &status, WNOHANG) == 0) {
      kill(it->pid, SIGKILL);
      waitpid(it->pid, &status, 0);
    }
  }
  children_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::vector<std::pair<std::string, std::string>> PulseServer::ClientEnv(
    const std::string& sdl_driver) const {
  std::vector<std::pair<std::string, std::string>> env = {
      {"PULSE_SERVER", address()},
      {"PULSE_RUNTIME_PATH", kind_ == ServerKind::kPipeWire ? dir_ + "/pulse" : dir_},
      {"XDG_RUNTIME_DIR", dir_},
      {"SDL_AUDIODRIVER", sdl_driver}};
  if (kind_ == ServerKind::kPipeWire) {
    // SDL's own PipeWire client: this core's socket, whatever the session
    // around the test names.
    env.emplace_back("PIPEWIRE_RUNTIME_DIR", dir_);
    env.emplace_back("PIPEWIRE_REMOTE", "pipewire-0");
  }
  return env;
}

bool MonitorRecorder::Start(const PulseServer& server, std::string* error, const std::string& sink,
                            bool let_sink_sleep, bool pinned) {
  if (let_sink_sleep || pinned) {
    // pa_simple cannot ask for either: the asynchronous API.
    const int flags = PA_STREAM_ADJUST_LATENCY |
                      (let_sink_sleep ? PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND : 0) |
                      (pinned ? PA_STREAM_DONT_MOVE : 0);
    return StartAsync(server, error, sink, flags, !let_sink_sleep);
  }
  const pa_sample_spec sample_format = RecordedFormat();
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = PulseServer::kRate / 1000 * 2;  // 1 ms
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  int err = 0;
  const std::string monitor = sink + ".monitor";
  pa_simple* s = pa_simple_new(server.address().c_str(), "klangvik test", PA_STREAM_RECORD,
                               monitor.c_str(), "monitor", &sample_format, nullptr, &attr, &err);
  if (!s) {
    *error = std::string("recording the monitor: ") + pa_strerror(err);
    return false;
  }
  simple_ = s;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return WaitForFirstRead(error);
}

bool MonitorRecorder::StartOnServerThatDies(const PulseServer& server, std::string* error) {
  return StartAsync(server, error, PulseServer::kSink, PA_STREAM_ADJUST_LATENCY, true);
}

bool MonitorRecorder::StartAsync(const PulseServer& server, std::string* error,
                                 const std::string& sink, int flags, bool wait_for_first_read) {
  // On the recorder's own thread, with its own main loop.
  stop_ = false;
  thread_ = std::thread([this, address = server.address(), monitor = sink + ".monitor", flags] {
    RunAsync(address, monitor, flags);
  });
  return !wait_for_first_read || WaitForFirstRead(error);
}

bool MonitorRecorder::WaitForFirstRead(std::string* error) {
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
    Add(buf, kChunk);
  }
}

void MonitorRecorder::Add(const int16_t* data, size_t n) {
  const int64_t now = SteadyNs();
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.insert(samples_.end(), data, data + n);
  reads_.emplace_back(offset_ + samples_.size(), now);
}

void MonitorRecorder::RunAsync(std::string address, std::string monitor, int flags) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "klangvik test");
  pa_stream* stream = nullptr;
  if (ctx && pa_context_connect(ctx, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    while (!stop_.load()) {
      pa_mainloop_iterate(loop, 0, nullptr);
      const pa_context_state_t state = pa_context_get_state(ctx);
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      if (state == PA_CONTEXT_READY && !stream) {
        const pa_sample_spec format = RecordedFormat();
        stream = pa_stream_new(ctx, "monitor", &format, nullptr);
        if (!stream) break;
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = PulseServer::kRate / 1000 * 2;  // 1 ms
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        pa_stream_set_read_callback(
            stream,
            [](pa_stream* s, size_t, void* self) {
              const void* data = nullptr;
              size_t bytes = 0;
              while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0) {
                if (bytes == 0) break;
                std::vector<int16_t> zeros;
                if (!data) zeros.assign(bytes / 2, 0);  // a hole: silence
                static_cast<MonitorRecorder*>(self)->Add(
                    data ? static_cast<const int16_t*>(data) : zeros.data(), bytes / 2);
                pa_stream_drop(s);
              }
            },
            this);
        if (pa_stream_connect_record(stream, monitor.c_str(), &attr,
                                     static_cast<pa_stream_flags_t>(flags)) < 0) {
          break;
        }
      }
      if (stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) break;
      // Woken by the server's data; the stop flag is looked at every 20 ms.
      pa_mainloop_prepare(loop, 20'000);
      pa_mainloop_poll(loop);
      pa_mainloop_dispatch(loop);
    }
  }
  if (stream) {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
  if (ctx) {
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
  }
  pa_mainloop_free(loop);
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

bool QueueProbe::Start(const PulseServer& server, std::string* error) {
  if (!server.running()) {
    *error = "no server to ask";
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this, address = server.address()] { Run(address); });
  return true;
}

void QueueProbe::Run(std::string address) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "klangvik queue probe");
  if (!ctx || pa_context_connect(ctx, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    if (ctx) pa_context_unref(ctx);
    pa_mainloop_free(loop);
    return;
  }
  struct Ask {
    int64_t largest = -1;
    bool done = false;
  };
  int64_t next = SteadyNs();
  while (!stop_.load()) {
    pa_mainloop_iterate(loop, 0, nullptr);
    const pa_context_state_t state = pa_context_get_state(ctx);
    if (!PA_CONTEXT_IS_GOOD(state)) break;
    if (state != PA_CONTEXT_READY || SteadyNs() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    next += 50'000'000;
    Ask ask;
    pa_operation* op = pa_context_get_sink_input_info_list(
        ctx,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          auto* a = static_cast<Ask*>(data);
          if (eol) {
            a->done = true;
            return;
          }
          if (info) a->largest = std::max<int64_t>(a->largest, info->buffer_usec);
        },
        &ask);
    if (!op) break;
    while (!ask.done && !stop_.load() && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      pa_mainloop_iterate(loop, 1, nullptr);
    }
    pa_operation_unref(op);
    if (ask.largest >= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      samples_.emplace_back(SteadyNs(), ask.largest);
    }
  }
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
}

void QueueProbe::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::pair<int64_t, int64_t>> QueueProbe::Samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

int64_t QueueProbe::MaxBetween(int64_t from_ns, int64_t to_ns) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t largest = -1;
  for (const auto& [ns, us] : samples_) {
    if (ns >= from_ns && ns <= to_ns) largest = std::max(largest, us);
  }
  return largest;
}

std::vector<double> MonitorRecorder::Samples(size_t from, size_t to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  to = std::min(to, offset_ + samples_.size());
  std::vector<double> x;
  for (size_t i = from; i < to; ++i)
    x.push_back(i < offset_ ? 0.0 : samples_[i - offset_] / 32768.0);
  return x;
}

size_t MonitorRecorder::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offset_ + samples_.size();
}

void MonitorRecorder::Forget(size_t before) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (before <= offset_) return;
  const size_t n = std::min(before - offset_, samples_.size());
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  offset_ += n;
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

double MonitorRecorder::SinkRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A read returns no earlier than its last sample was played, so the
  // earliest (time minus nominal sample time) of a stretch is its tightest
  // bound. Only seconds in which reads came steadily (no pause over 8 ms)
  // count: a server that runs its graph in larger steps, as PipeWire does
  // once a stream asks for a longer latency, hands the recorder its reads
  // in bursts, and their bounds are loose.
  struct Second {
    double offset = 1e300, at = 0, max_pause = 0;
  };
  std::vector<Second> seconds;
  constexpr double kSecondNs = 1e9;
  if (reads_.size() < 2) return PulseServer::kRate;
  const double t0 = static_cast<double>(reads_.front().second);
  for (size_t k = 1; k < reads_.size(); ++k) {
    const double ns = static_cast<double>(reads_[k].second);
    const size_t w = static_cast<size_t>((ns - t0) / kSecondNs);
    if (w == 0) continue;  // the stream's own start
    if (seconds.size() <= w) seconds.resize(w + 1);
    Second& sec = seconds[w];
    const double offset = ns - static_cast<double>(reads_[k].first) * 1e9 / PulseServer::kRate;
    if (offset < sec.offset) sec.offset = offset, sec.at = ns;
    sec.max_pause = std::max(sec.max_pause, ns - static_cast<double>(reads_[k - 1].second));
  }
  std::vector<const Second*> steady;
  for (const Second& sec : seconds) {
    if (sec.at > 0 && sec.max_pause <= 8e6) steady.push_back(&sec);
  }
  if (steady.size() < 10) return PulseServer::kRate;
  auto tightest = [](auto from, auto to) {
    const Second* best = *from;
    for (auto it = from; it != to; ++it) {
      if ((*it)->offset < best->offset) best = *it;
    }
    return best;
  };
  const Second* first = tightest(steady.begin(), steady.begin() + 5);
  const Second* last = tightest(steady.end() - 5, steady.end());
  if (last->at - first->at < 8 * kSecondNs) return PulseServer::kRate;
  // Played faster than nominal: the offsets fall as time goes on.
  return PulseServer::kRate * (1 - (last->offset - first->offset) / (last->at - first->at));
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
