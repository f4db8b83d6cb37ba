#include "desktop_figures.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "child_exec.h"
#include "emulated/renderer.h"
#include "pulse_figures.h"
#include "signal_analysis.h"
#include "wake_probe.h"

namespace inpout_bench {
namespace {

using klangvik_test::MonitorRecorder;
using klangvik_test::PulseServer;

constexpr int kFnum = 686, kBlock = 5;
const char* const kNote = "note:4:686:5";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Figure One(const std::string& name, double v, const std::string& unit) {
  return Figure{name, v, v, v, unit};
}

// Context switches (voluntary and not) and CPU time of every thread of a
// process, as the kernel counts them.
struct Cost {
  long long switches = 0, cpu_ns = 0;
};
Cost CostOf(pid_t pid) {
  Cost c;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return c;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        c.switches += std::atoll(line.c_str() + line.find(':') + 1);
      }
    }
    long long on_cpu = 0;
    if (std::ifstream(task + "/schedstat") >> on_cpu) c.cpu_ns += on_cpu;
  }
  closedir(d);
  return c;
}

double RssMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return NAN;
}

// The test driver playing a script, its output read as it comes.
class Driver {
 public:
  Driver(const DesktopOptions& o, const PulseServer& server, const std::vector<std::string>& steps,
         std::function<void(const std::string&, int64_t)> on_line) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {o.driver, o.library};
    args.insert(args.end(), steps.begin(), steps.end());
    klangvik_test::ChildExec driver(std::move(args));
    for (const char* v : {"KLANGVIK_CHIP", "KLANGVIK_WAV", "KLANGVIK_CAPTURE", "KLANGVIK_OPL_CORE",
                          "PULSE_LATENCY_MSEC"}) {
      driver.Unset(v);
    }
    for (const auto& [k, v] : server.ClientEnv()) driver.Set(k, v);
    driver.Prepare();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here: the bench's samplers run.
      // Its lines on standard error too, so that their time is known.
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      driver.Exec();
    }
    close(out[1]);
    reader_ = std::thread([fd = out[0], on_line] {
      std::string buf;
      char chunk[4096];
      for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        const int64_t now = NowNs();
        buf.append(chunk, static_cast<size_t>(n));
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
          on_line(buf.substr(0, nl), now);
          buf.erase(0, nl + 1);
        }
      }
      close(fd);
    });
  }
  ~Driver() { Wait(); }
  pid_t pid() const { return pid_; }
  bool Wait() {
    if (reader_.joinable()) reader_.join();
    if (pid_ <= 0) return false;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
};

// "KEY v1 v2 ..." lines, in order, with the time each was read.
struct Lines {
  std::mutex mu;
  std::vector<std::pair<std::vector<long long>, int64_t>> on, off, idle, mark;
  int64_t back_ns = 0;  // when the card said the server is back
  void Add(const std::string& line, int64_t at) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    std::vector<long long> v;
    for (long long x; in >> x;) v.push_back(x);
    std::lock_guard<std::mutex> lock(mu);
    if (key == "on") on.emplace_back(v, at);
    if (key == "off") off.emplace_back(v, at);
    if (key == "idle") idle.emplace_back(v, at);
    if (key == "mark") mark.emplace_back(v, at);
    if (line.find("the sound server is back") != std::string::npos) back_ns = at;
  }
  size_t Count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    return key == "on" ? on.size() : key == "off" ? off.size() : key == "mark" ? mark.size() : 0;
  }
};

struct Heard {
  double delay_ms = NAN, length_error_ms = NAN;
  int gaps = 0;
  // Where a note that stopped early stopped (from its onset), and the
  // longest near-silence within 5 ms of there: 0 for a jump of the
  // waveform, a few samples for a dropout too short to count as a gap.
  double break_ms = NAN;
  size_t silence_at_break = 0;
};

// One note of the desktop instrument at the monitor, by its key-on and
// key-off times.
Heard HearNote(const MonitorRecorder& rec, int64_t on_ns, int64_t off_ns) {
  Heard h;
  const double rate = PulseServer::kRate;
  const size_t total = rec.size();
  // The first sample that can have left the sink after the key-on (read
  // times rise with the sample number).
  size_t lo = 0, hi = total;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (rec.ReadTimeNs(mid) < static_cast<double>(on_ns)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const size_t from = lo;
  const double written = (off_ns - on_ns) / 1e6;
  const size_t span = static_cast<size_t>((written / 1000 + 0.5) * rate);
  const std::vector<double> x = rec.Samples(from, from + span);
  // A rise steeper than a quarter of the note's own steepest slope.
  const double period = rate / klangvik_test::ExpectedPitch(kFnum, kBlock);
  const double rise = 0.25 * klangvik_test::PeakAbs(x.data(), x.size()) * 2 * M_PI / period;
  size_t onset = 0;
  while (onset + 1 < x.size() && std::abs(x[onset + 1] - x[onset]) < rise) ++onset;
  if (onset + 1 >= x.size()) return h;
  ++onset;
  h.delay_ms = (rec.ReadTimeNs(from + onset) - on_ns) / 1e6;
  const size_t stop = klangvik_test::FindPeriodicityBreak(x, onset, period, 0.25);
  if (stop < x.size()) {
    h.break_ms = (rec.ReadTimeNs(from + stop) - rec.ReadTimeNs(from + onset)) / 1e6;
    h.length_error_ms = h.break_ms - written;
    const size_t near = static_cast<size_t>(rate / 200);
    for (const auto& gap : klangvik_test::FindGaps(x, stop > near ? stop - near : 0,
                                                   std::min(x.size(), stop + near), 2)) {
      h.silence_at_break = std::max(h.silence_at_break, gap.second);
    }
  }
  h.gaps = static_cast<int>(
      klangvik_test::FindGaps(x, onset, onset + static_cast<size_t>(written * rate / 1000), 24)
          .size());
  return h;
}

// The first sample read after `after_ns` whose level reaches `level`:
// its read time, or NAN.
double FirstSoundNs(const MonitorRecorder& rec, int64_t after_ns, double level) {
  const std::vector<double> x = rec.Samples();
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) >= level && rec.ReadTimeNs(i) >= static_cast<double>(after_ns)) {
      return rec.ReadTimeNs(i);
    }
  }
  return NAN;
}

double LastSoundNs(const MonitorRecorder& rec, double level) {
  const std::vector<double> x = rec.Samples();
  for (size_t i = x.size(); i-- > 0;) {
    if (std::abs(x[i]) >= level) return rec.ReadTimeNs(i);
  }
  return NAN;
}

bool StartServer(PulseServer* server) {
  std::string error;
  if (!server->Start(&error)) {
    std::fprintf(stderr, "desktop figures: %s\n", error.c_str());
    return false;
  }
  return true;
}

bool WaitSuspended(const PulseServer& server) {
  for (int i = 0; i < 60; ++i) {
    if (server.Pactl("list short sinks").find("SUSPENDED") != std::string::npos) return true;
    usleep(100000);
  }
  return false;
}

void Spin(std::vector<std::string>* steps, int notes, int on_ms, int rest_ms) {
  for (int i = 0; i < notes; ++i) {
    steps->insert(steps->end(), {kNote, "spin:" + std::to_string(on_ms), "off:4",
                                 "sleep:" + std::to_string(rest_ms)});
  }
}

// The server's cost while the card is quiet and nothing else plays or
// records: what the card's stream alone keeps it busy with. The recorder
// of the figures below keeps PipeWire's sink running (PulseAudio lets its
// sink sleep under it), so this runs before it. For PipeWire, the core
// (which runs the graph) and its pulse server together. A PulseAudio null
// sink just resumed plays its first block of up to 2 s in one go, and the
// stream's time stands still meanwhile: the card corks up to 3.5 s after
// the key-off of a note played so soon after it started, so the window
// opens 5 s after it.
bool QuietServerFigures(const DesktopOptions& o, const PulseServer& server, const std::string& name,
                        std::vector<Figure>* out) {
  std::vector<pid_t> pids = {server.pid()};
  if (server.core_pid() != server.pid()) pids.push_back(server.core_pid());
  const auto cost = [&] {
    Cost sum;
    for (pid_t p : pids) {
      const Cost c = CostOf(p);
      sum.switches += c.switches;
      sum.cpu_ns += c.cpu_ns;
    }
    return sum;
  };
  const std::vector<std::string> steps = {"startup",   "sleep:300",  kNote,
                                          "spin:1000", "off:4",      "sleep:5000",
                                          "mark",      "sleep:5000", "mark"};
  Lines lines;
  std::vector<Cost> at_mark;
  std::mutex mu;
  Driver driver(o, server, steps, [&](const std::string& line, int64_t at) {
    if (line.rfind("mark", 0) == 0) {
      std::lock_guard<std::mutex> lock(mu);
      at_mark.push_back(cost());
    }
    lines.Add(line, at);
  });
  if (!driver.Wait() || lines.mark.size() != 2 || at_mark.size() != 2) {
    std::fprintf(stderr, "desktop figures: the driver's quiet script did not run through\n");
    return false;
  }
  const double s = (lines.mark[1].first[0] - lines.mark[0].first[0]) / 1e9;
  out->push_back(One(name + " server, quiet, nothing recording: CPU",
                     (at_mark[1].cpu_ns - at_mark[0].cpu_ns) / 1e9 / s * 100, "% of a core"));
  out->push_back(One(name + " server, quiet, nothing recording: context switches",
                     (at_mark[1].switches - at_mark[0].switches) / s, "per second"));
  return true;
}

// Cost while playing and while quiet, and the notes after silences.
bool IdleFigures(const DesktopOptions& o, const std::string& name, std::vector<Figure>* out) {
  PulseServer server(o.server);
  server.set_suspend_on_idle(true);
  if (!StartServer(&server)) return false;
  if (!QuietServerFigures(o, server, name, out)) return false;
  MonitorRecorder rec;
  std::string error;
  if (!rec.Start(server, &error, PulseServer::kSink, /*let_sink_sleep=*/true)) {
    std::fprintf(stderr, "desktop figures: %s\n", error.c_str());
    return false;
  }
  // As a desktop that has been quiet a while: the sink suspended.
  WaitSuspended(server);
  std::vector<std::string> steps = {"startup", "sleep:300"};
  Spin(&steps, 5, 1000, 500);
  steps.insert(steps.end(), {kNote, "mark", "idle:10000", "mark", "off:4", "sleep:3000", "mark",
                             "idle:10000", "mark", kNote, "spin:1000", "off:4"});
  const int long_ms = static_cast<int>(o.long_silence_s * 1000);
  if (long_ms > 0) {
    steps.insert(steps.end(), {"sleep:" + std::to_string(long_ms), kNote, "spin:1000", "off:4"});
  }
  steps.push_back("sleep:1500");
  Lines lines;
  std::vector<Cost> server_at_mark;
  std::mutex mu;
  const pid_t server_pid = server.pid();
  Driver driver(o, server, steps, [&](const std::string& line, int64_t at) {
    if (line.rfind("mark", 0) == 0) {
      std::lock_guard<std::mutex> lock(mu);
      server_at_mark.push_back(CostOf(server_pid));
    }
    lines.Add(line, at);
  });
  if (!driver.Wait()) {
    std::fprintf(stderr, "desktop figures: the driver failed\n");
    return false;
  }
  rec.CatchUp();
  rec.Stop();
  if (lines.idle.size() != 2 || server_at_mark.size() != 4 || lines.on.size() < 7) {
    std::fprintf(stderr, "desktop figures: the driver's script did not run through\n");
    return false;
  }
  const char* what[2] = {"playing", "quiet"};
  for (int k = 0; k < 2; ++k) {
    const auto& v = lines.idle[k].first;  // switches, cpu ns, before, after
    const double s = (v[3] - v[2]) / 1e9;
    const double server_s = (lines.mark[2 * k + 1].first[0] - lines.mark[2 * k].first[0]) / 1e9;
    const Cost& a = server_at_mark[2 * k];
    const Cost& b = server_at_mark[2 * k + 1];
    out->push_back(
        One(std::string("card, ") + what[k] + ": CPU", v[1] / 1e9 / s * 100, "% of a core"));
    out->push_back(
        One(std::string("card, ") + what[k] + ": context switches", v[0] / s, "per second"));
    out->push_back(One(name + " server, " + what[k] + ": CPU",
                       (b.cpu_ns - a.cpu_ns) / 1e9 / server_s * 100, "% of a core"));
    out->push_back(One(name + " server, " + what[k] + ": context switches",
                       (b.switches - a.switches) / server_s, "per second"));
  }
  std::vector<double> play_delay, play_length;
  for (size_t i = 1; i < 5; ++i) {
    const Heard h = HearNote(rec, lines.on[i].first[0], lines.off[i].first[0]);
    play_delay.push_back(h.delay_ms);
    play_length.push_back(std::abs(h.length_error_ms));
  }
  out->push_back(Summarize("key-on to sound during play, notes 2-5", play_delay, "ms"));
  out->push_back(Summarize("note length error during play", play_length, "ms"));
  const size_t after[2] = {6, 7};
  for (int k = 0; k < (long_ms > 0 ? 2 : 1); ++k) {
    const size_t i = after[k];
    const double silence = (lines.on[i].first[0] - lines.off[i - 1].first[0]) / 1e9;
    const Heard h = HearNote(rec, lines.on[i].first[0], lines.off[i].first[0]);
    char label[96];
    std::snprintf(label, sizeof label, "first note after %.0f s of silence", silence);
    out->push_back(One(std::string(label) + ": key-on to sound", h.delay_ms, "ms"));
    out->push_back(One(std::string(label) + ": length error", h.length_error_ms, "ms"));
    out->push_back(One(std::string(label) + ": gaps", h.gaps, "gaps"));
  }
  return true;
}

// The server killed under a held note and started again 2 s later on the
// same socket: from the moment it answers again to the note's sound.
bool RestartFigures(const DesktopOptions& o, const std::string& name, std::vector<Figure>* out) {
  PulseServer server(o.server);
  if (!StartServer(&server)) return false;
  MonitorRecorder first, again;
  std::string error;
  if (!first.Start(server, &error)) {
    std::fprintf(stderr, "desktop figures: %s\n", error.c_str());
    return false;
  }
  // The server is killed 1.5 s after the key-on and answers again 2 s
  // later: the card's cost while there is none, from 2 s to 3.5 s.
  const std::vector<std::string> steps = {"startup",   "sleep:300",  kNote,   "sleep:2000",
                                          "idle:1500", "sleep:3500", "off:4", "sleep:500"};
  Lines lines;
  Driver driver(o, server, steps, [&](const std::string& l, int64_t at) { lines.Add(l, at); });
  while (lines.Count("on") == 0) usleep(10000);
  usleep(1500000);
  server.Kill();
  first.Stop();
  usleep(2000000);
  if (!server.Restart(&error)) {
    std::fprintf(stderr, "desktop figures: %s\n", error.c_str());
    return false;
  }
  const int64_t back = NowNs();
  if (!again.Start(server, &error)) {
    std::fprintf(stderr, "desktop figures: %s\n", error.c_str());
    return false;
  }
  driver.Wait();
  again.CatchUp();
  again.Stop();
  // The card looks for the server twice a second; from then on the note
  // sounds at once, unless the recording had not begun yet (it starts
  // once the server answers, and takes a few milliseconds).
  const double sound = FirstSoundNs(again, back, 0.01);
  if (lines.idle.size() == 1) {
    const auto& v = lines.idle[0].first;
    const double s = (v[3] - v[2]) / 1e9;
    out->push_back(One("card without a server: CPU", v[1] / 1e9 / s * 100, "% of a core"));
    out->push_back(One("card without a server: context switches", v[0] / s, "per second"));
  }
  out->push_back(One(name + " back: its socket answering to the card's line",
                     (lines.back_ns - back) / 1e6, "ms"));
  out->push_back(One(name + " back: its socket answering to the held note's sound",
                     (sound - back) / 1e6, "ms"));
  server.Stop();
  return true;
}

// A note held while the server moves the stream to a second sink, then
// more notes there.
bool MoveFigures(const DesktopOptions& o, const std::string& name, std::vector<Figure>* out) {
  PulseServer server(o.server);
  server.set_second_sink(true);
  if (!StartServer(&server)) return false;
  MonitorRecorder old_rec, new_rec;
  std::string error;
  if (!old_rec.Start(server, &error, PulseServer::kSink) ||
      !new_rec.Start(server, &error, PulseServer::kOtherSink)) {
    std::fprintf(stderr, "desktop figures: %s\n", error.c_str());
    return false;
  }
  std::vector<std::string> steps = {"startup", "sleep:300"};
  Spin(&steps, 4, 1000, 500);
  steps.insert(steps.end(), {kNote, "spin:3000", "off:4", "sleep:500"});
  Spin(&steps, 4, 1000, 500);
  Lines lines;
  Driver driver(o, server, steps, [&](const std::string& l, int64_t at) { lines.Add(l, at); });
  while (lines.Count("on") < 5) usleep(10000);
  usleep(1500000);
  const int64_t moved = NowNs();
  int asked = 0;
  const std::string move_error =
      server.MoveStream(PulseServer::Change::kMoveStream, PulseServer::kOtherSink, &asked);
  driver.Wait();
  old_rec.CatchUp();
  new_rec.CatchUp();
  old_rec.Stop();
  new_rec.Stop();
  if (!move_error.empty() || lines.on.size() != 9) {
    std::fprintf(stderr, "desktop figures: the move did not run through%s%s\n",
                 move_error.empty() ? "" : ": ", move_error.c_str());
    return false;
  }
  const double last_old = LastSoundNs(old_rec, 0.01);
  const double first_new = FirstSoundNs(new_rec, moved - 100'000'000, 0.01);
  out->push_back(One(name + " move: the held note's gap between the sinks",
                     (first_new - last_old) / 1e6, "ms"));
  std::vector<double> before, after, length_after;
  for (size_t i = 1; i < 4; ++i) {
    before.push_back(HearNote(old_rec, lines.on[i].first[0], lines.off[i].first[0]).delay_ms);
  }
  for (size_t i = 5; i < 9; ++i) {
    const Heard h = HearNote(new_rec, lines.on[i].first[0], lines.off[i].first[0]);
    after.push_back(h.delay_ms);
    length_after.push_back(std::abs(h.length_error_ms));
  }
  out->push_back(Summarize(name + " move: key-on to sound before it", before, "ms"));
  out->push_back(Summarize(name + " move: key-on to sound after it", after, "ms"));
  out->push_back(Summarize(name + " move: note length error after it", length_after, "ms"));
  const std::vector<double> x = old_rec.Samples();
  size_t from = 0;
  while (from < x.size() && old_rec.ReadTimeNs(from) < lines.on[5].first[0]) ++from;
  out->push_back(One(name + " move: the old sink's level during the later notes",
                     from < x.size() ? klangvik_test::PeakAbs(x.data() + from, x.size() - from) : 0,
                     "of full scale"));
  return true;
}

// A note whose length is off by more than this, or that has a gap, broke.
constexpr double kBrokenMs = 1;

// A note a second for a long time.
bool LongRunFigures(const DesktopOptions& o, const std::string& name, std::vector<Figure>* out) {
  PulseServer server(o.server);
  if (!StartServer(&server)) return false;
  MonitorRecorder rec;
  std::string error;
  if (!rec.Start(server, &error)) {
    std::fprintf(stderr, "desktop figures: %s\n", error.c_str());
    return false;
  }
  // A note broken by the machine holding everything up is the machine's;
  // one broken while nothing stalled is the card's or the server's.
  klangvik_test::WakeProbe probe;
  const int notes = std::max(2, static_cast<int>(o.long_run_minutes * 60));
  // The card's ring of writes is taken from the system untouched, and a
  // note a second (three writes) would touch a new page of it every
  // minute and a half for six hours. Going round it once first, by
  // writing what start-up already wrote, lets the memory figures show
  // what grows for good.
  std::vector<std::string> steps = {"startup"};
  steps.insert(steps.end(), inpout::Renderer::kQueueCapacity + 1024, "w:1:0");
  steps.push_back("sleep:300");
  Spin(&steps, notes, 500, 480);
  steps.push_back("sleep:1000");
  Lines lines;
  Driver driver(o, server, steps, [&](const std::string& l, int64_t at) { lines.Add(l, at); });
  const int64_t start = NowNs();
  // The driver's resident memory at the end of every minute, so that a
  // steady growth tells itself from one step (a stream made longer).
  std::vector<double> rss_by_minute;
  double rss_end = NAN;
  struct Note {
    double at_s, delay_ms, length_error_ms;
    int gaps;
    double stall_ms;
  };
  std::vector<Note> heard;
  size_t next = 0;
  // Each note is judged once it has ended, and the recording before it
  // forgotten: an hour at 48 kHz would not fit otherwise.
  for (;;) {
    usleep(100000);
    if (NowNs() - start > static_cast<int64_t>(rss_by_minute.size() + 1) * 60'000'000'000 &&
        kill(driver.pid(), 0) == 0) {
      rss_by_minute.push_back(RssMiB(driver.pid()));
      if (o.verbose) {
        std::fprintf(stderr, "minute %zu: resident %.3f MiB\n", rss_by_minute.size(),
                     rss_by_minute.back());
      }
    }
    std::vector<std::pair<int64_t, int64_t>> ready;
    size_t off_count = 0;
    {
      std::lock_guard<std::mutex> lock(lines.mu);
      off_count = lines.off.size();
      for (; next < lines.off.size() && NowNs() - lines.off[next].second > 300'000'000; ++next) {
        ready.emplace_back(lines.on[next].first[0], lines.off[next].first[0]);
      }
    }
    if (off_count == static_cast<size_t>(notes) && std::isnan(rss_end)) {
      rss_end = RssMiB(driver.pid());
    }
    for (const auto& [on, off] : ready) {
      const Heard h = HearNote(rec, on, off);
      const double stall_ms = probe.LongestNs(on, off + 20'000'000) / 1e6;
      heard.push_back({(on - start) / 1e9, h.delay_ms, h.length_error_ms, h.gaps, stall_ms});
      if (o.verbose) {
        std::fprintf(stderr, "note at %.1f s: delay %.2f ms, length %+.2f ms, gaps %d",
                     heard.back().at_s, h.delay_ms, h.length_error_ms, h.gaps);
        if (std::abs(h.length_error_ms) > kBrokenMs) {
          std::fprintf(stderr, ", stopped %.2f ms in with %zu near-silent samples there",
                       h.break_ms, h.silence_at_break);
        }
        std::fprintf(stderr, ", machine stalled %.1f ms\n", stall_ms);
      }
      // Keep the last three seconds.
      const size_t keep = static_cast<size_t>(PulseServer::kRate) * 3;
      if (rec.size() > keep) rec.Forget(rec.size() - keep);
    }
    if (next == static_cast<size_t>(notes)) break;
    if (off_count < static_cast<size_t>(notes) && kill(driver.pid(), 0) != 0) break;
  }
  driver.Wait();
  rec.Stop();
  if (heard.empty()) return false;
  const double end_s = heard.back().at_s;
  std::vector<double> first_delay, last_delay, length;
  int gaps = 0, missing = 0, broken = 0, broken_unstalled = 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int n = 0;
  for (const Note& h : heard) {
    if (std::isnan(h.delay_ms)) {
      ++missing;
      continue;
    }
    if (h.at_s < 60) first_delay.push_back(h.delay_ms);
    if (h.at_s > end_s - 60) last_delay.push_back(h.delay_ms);
    if (!std::isnan(h.length_error_ms)) length.push_back(std::abs(h.length_error_ms));
    if (h.gaps > 0 || !(std::abs(h.length_error_ms) <= kBrokenMs)) {
      ++broken;
      if (h.stall_ms < kStallMs) ++broken_unstalled;
    }
    gaps += h.gaps;
    sx += h.at_s, sy += h.delay_ms, sxx += h.at_s * h.at_s, sxy += h.at_s * h.delay_ms;
    ++n;
  }
  const double slope_ms_per_s = n > 2 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0;
  // Memory after the warm-up (five minutes): how often it grew in a minute,
  // and by how much in all.
  constexpr size_t kWarmMinutes = 5;
  int minutes_grown = 0;
  double grown_kib = NAN, largest_step_kib = 0;
  if (rss_by_minute.size() > kWarmMinutes) {
    for (size_t m = kWarmMinutes; m < rss_by_minute.size(); ++m) {
      const double step = (rss_by_minute[m] - rss_by_minute[m - 1]) * 1024;
      if (step > 0) ++minutes_grown;
      largest_step_kib = std::max(largest_step_kib, step);
    }
    grown_kib = (rss_by_minute.back() - rss_by_minute[kWarmMinutes - 1]) * 1024;
  }
  char span[64];
  std::snprintf(span, sizeof span, "%.0f min of a note a second", (end_s + 1) / 60);
  const std::string p = std::string(span) + ", ";
  out->push_back(Summarize(p + "key-on to sound, first minute", first_delay, "ms"));
  out->push_back(Summarize(p + "key-on to sound, last minute", last_delay, "ms"));
  out->push_back(Summarize(p + "note length error", length, "ms"));
  out->push_back(One(p + "gaps >= 0.5 ms inside notes", gaps, "gaps"));
  out->push_back(One(p + "notes not found at the sink", missing, "notes"));
  out->push_back(One(p + "notes broken (a gap, or the length off by > 1 ms)", broken, "notes"));
  out->push_back(One(p + "of them while the machine did not stall", broken_unstalled, "notes"));
  out->push_back(
      One(p + "card's RSS after 1 min", rss_by_minute.empty() ? NAN : rss_by_minute[0], "MiB"));
  out->push_back(One(p + "card's RSS at the end", rss_end, "MiB"));
  out->push_back(One(p + "card's RSS growth after 5 min", grown_kib, "KiB"));
  out->push_back(One(p + "minutes after 5 in which RSS grew", minutes_grown, "minutes"));
  out->push_back(One(p + "largest RSS growth in a minute after 5", largest_step_kib, "KiB"));
  // The delay's trend: the card's clock against the sink's.
  out->push_back(
      One(p + "card's clock against the sink's (delay trend)", slope_ms_per_s * 1e3, "ppm"));
  out->push_back(One(p + name + " sink against the steady clock",
                     (rec.SinkRate() / PulseServer::kRate - 1) * 1e6, "ppm"));
  return true;
}

}  // namespace

bool RunDesktopFigures(const DesktopOptions& o, std::vector<Figure>* out) {
  const std::string name = klangvik_test::ServerName(o.server);
  if (o.idle && !IdleFigures(o, name, out)) return false;
  if (o.restart && !RestartFigures(o, name, out)) return false;
  if (o.move && !MoveFigures(o, name, out)) return false;
  if (o.long_run_minutes > 0 && !LongRunFigures(o, name, out)) return false;
  return true;
}

}  // namespace inpout_bench
