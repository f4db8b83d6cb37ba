// The card through a real sound server: the test starts its own server
// with a null sink (PulseAudio, or PipeWire with its session manager and
// pulse server as Debian's desktops have it), plays through it from a
// driver that waits by polling the clock as the program does, records the
// sink's monitor and judges what reached it. Runs without other load; the
// loaded runs are in the benchmarks.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <sstream>
#include <thread>
#include <tuple>

#include "pulse_server.h"
#include "signal_analysis.h"
#include "subprocess.h"

namespace klangvik_test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Half a millisecond of silence inside a keyed note is an audible click.
constexpr size_t kGapSamples = PulseServer::kRate / 2000;

// Which server the card's sound goes to, and how SDL reaches it.
struct Route {
  ServerKind server;
  const char* sdl_driver;
};
// The card as its own client of PulseAudio (SDL's pulse driver named, or
// none, leaves the choice to the card).
constexpr Route kPulseAudio{ServerKind::kPulseAudio, "pulseaudio"};
// The card as its own client of PipeWire's pulse server.
constexpr Route kPipeWire{ServerKind::kPipeWire, "pulseaudio"};
// SDL's own PipeWire client, which SDL picks by itself where PipeWire runs.
constexpr Route kPipeWireNative{ServerKind::kPipeWire, "pipewire"};

class ThroughServer {
 protected:
  // Starts the route's server; skips only where PipeWire is not installed,
  // and fails where it is but does not start.
  void StartServer(const Route& route) {
    route_ = route;
    std::string missing, error;
    if (route.server == ServerKind::kPipeWire && !PulseServer::Installed(route.server, &missing)) {
      GTEST_SKIP() << missing << " is not installed, so the PipeWire case cannot run "
                   << "(scripts/install-deps.sh installs it)";
    }
    server_ = std::make_unique<PulseServer>(route.server);
    ASSERT_TRUE(server_->Start(&error)) << ServerName(route.server) << ": " << error;
  }

  // timed: the case judges the sound's timing.
  Env ClientEnv(bool timed = true) const {
    Env env;
    for (const auto& [k, v] : server_->ClientEnv(route_.sdl_driver)) env[k] = v;
#ifdef KLANGVIK_TEST_CORE
    // An unoptimised build with the sanitizers renders the cycle-exact core
    // at about real time, so its sound thread cannot keep a stream fed; a
    // timed case plays the cheaper core, and its runs check memory, not
    // timing. The others keep the default core, whose route through
    // PulseAudio (the card's own client) is then checked too.
    if (timed) env["KLANGVIK_OPL_CORE"] = KLANGVIK_TEST_CORE;
#else
    (void)timed;
#endif
    return env;
  }

  // The server ends in the middle of a note: the program hears one line
  // and goes on, silently, answering its port accesses.
  void ServerGoneMidRun();

  Route route_{};
  std::unique_ptr<PulseServer> server_;
};

class ThroughPulse : public ThroughServer, public testing::Test {
 protected:
  void SetUp() override { StartServer(kPulseAudio); }
};

class ThroughPipeWire : public ThroughServer, public testing::Test {
 protected:
  void SetUp() override { StartServer(kPipeWire); }
};

class ThroughPipeWireNative : public ThroughServer, public testing::Test {
 protected:
  void SetUp() override { StartServer(kPipeWireNative); }
};

// What the sink's monitor heard of one note.
struct HeardNote {
  double delay_ms = NAN;         // from the key-on write to the note's first sample
  double length_error_ms = NAN;  // against the time between its writes
  double pitch_hz = NAN;         // over 400 ms from 20 ms in
  std::vector<std::pair<size_t, size_t>> gaps;
  std::string report;  // one line for failure messages

  // Length within 1 ms of the writes', and no gap.
  bool Clean() const { return std::abs(length_error_ms) <= 1.0 && gaps.empty(); }
};

// Finds each note (key-on and key-off times by the steady clock) in the
// monitor's recording, in order. Fails the test for a note that never
// reached the sink or never stopped, and returns the notes before it.
std::vector<HeardNote> Hear(const MonitorRecorder& rec,
                            const std::vector<std::vector<long long>>& on,
                            const std::vector<std::vector<long long>>& off, int fnum, int block) {
  const std::vector<double> x = rec.Samples();
  const double rate = PulseServer::kRate;
  const double period = rate / ExpectedPitch(fnum, block);
  // A rise steeper than a quarter of the note's own steepest slope.
  const double rise = 0.25 * PeakAbs(x.data(), x.size()) * 2 * M_PI / period;
  std::vector<HeardNote> heard;
  size_t search = 0;
  for (size_t i = 0; i < on.size() && i < off.size(); ++i) {
    HeardNote h;
    const double written_ms = (off[i][0] - on[i][0]) / 1e6;
    // The note begins with the first sharp rise that can have left the
    // sink after its key-on; the previous note's release only crawls.
    while (search < x.size() && rec.ReadTimeNs(search) < on[i][0]) search += 48;
    size_t onset = search;
    while (onset + 1 < x.size() && std::abs(x[onset + 1] - x[onset]) < rise) ++onset;
    // The note's first sample: the one before the rise belongs to the
    // band limit's faint ringing ahead of a key-on.
    ++onset;
    const size_t from = onset + 960, n = 19200;
    if (from + n > x.size()) {
      ADD_FAILURE() << "note " << i + 1 << " never reached the sink, or was cut short";
      break;
    }
    search = onset + static_cast<size_t>(written_ms * rate / 1000);
    h.delay_ms = (rec.ReadTimeNs(onset) - on[i][0]) / 1e6;
    h.pitch_hz = EstimatePitch(x.data() + from, n, rate);
    h.gaps = FindGaps(x, onset, onset + static_cast<size_t>(written_ms * rate / 1000), kGapSamples);
    const size_t stop = FindPeriodicityBreak(x, onset, period, 0.25);
    if (stop >= x.size()) {
      ADD_FAILURE() << "note " << i + 1 << " never stopped";
      break;
    }
    // By the steady clock, from when the sink played the note's first and
    // last samples: a server's sink need not play at its nominal rate
    // (PulseAudio's null sink plays about 330 ppm fast at short latencies).
    h.length_error_ms = (rec.ReadTimeNs(stop) - rec.ReadTimeNs(onset)) / 1e6 - written_ms;
    std::ostringstream report;
    report << "note " << i + 1 << ": delay " << h.delay_ms << " ms, length error "
           << h.length_error_ms << " ms (allowed 1), " << h.gaps.size() << " gaps";
    for (const auto& [at, len] : h.gaps) {
      report << " " << (at - onset) * 1000.0 / rate << " ms (" << len * 1000.0 / rate << " ms)";
    }
    report << "\n";
    h.report = report.str();
    std::printf("%s", h.report.c_str());
    heard.push_back(std::move(h));
  }
  return heard;
}

struct NoteCase {
  const char* name;
  int channel, fnum, block, millis;
};

// Readable parameters in test listings and failures.
void PrintTo(const Route& r, std::ostream* os) {
  *os << ServerName(r.server) << ", SDL's " << r.sdl_driver << " driver";
}
void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.name; }

class Notes : public ThroughServer, public testing::TestWithParam<std::tuple<Route, NoteCase>> {
 protected:
  void SetUp() override { StartServer(std::get<0>(GetParam())); }
};

// The note is played five times. On a quiet machine every one is clean:
// no gap, and its length within 1 ms of the writes'. On a busy one (and
// the machines that run these tests are shared) the stream may run dry and
// grow (the benchmarks measure how often and how long that takes), and a
// note that sounds while it grows has a gap. Every judged note must be on
// pitch where nothing broke it; once the card has had two notes to adapt,
// at least one of the last three must be clean.
TEST_P(Notes, OnPitchToLengthWithoutGap) {
  const NoteCase& c = std::get<1>(GetParam());
  MonitorRecorder rec;
  std::string error;
  ASSERT_TRUE(rec.Start(*server_, &error)) << error;
  const std::string ch = std::to_string(c.channel);
  std::vector<std::string> steps = {"startup", "spin:2000"};
  constexpr int kTries = 5;
  constexpr int kFirstJudged = 2;
  for (int i = 0; i < kTries; ++i) {
    steps.insert(steps.end(),
                 {"note:" + ch + ":" + std::to_string(c.fnum) + ":" + std::to_string(c.block),
                  "spin:" + std::to_string(c.millis), "off:" + ch, "spin:1500"});
  }
  const RunResult r = RunDriver(steps, ClientEnv());
  EXPECT_TRUE(rec.CatchUp());
  rec.Stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto on = r.Values("on"), off = r.Values("off");
  ASSERT_EQ(on.size(), size_t{kTries});
  ASSERT_EQ(off.size(), size_t{kTries});

  const std::vector<HeardNote> heard = Hear(rec, on, off, c.fnum, c.block);
  ASSERT_EQ(heard.size(), size_t{kTries});
  int clean = 0;
  std::string judged_report;
  for (int i = kFirstJudged; i < kTries; ++i) {
    SCOPED_TRACE("note " + std::to_string(i + 1) + " of " + std::to_string(kTries));
    const HeardNote& h = heard[i];
    // A gap inside the measured stretch would blur the pitch; without one
    // the pitch is the chip's, however the stream was doing.
    if (h.gaps.empty()) {
      EXPECT_NEAR(Cents(h.pitch_hz, ExpectedPitch(c.fnum, c.block)), 0.0, 0.1)
          << h.pitch_hz << " Hz";
    }
    judged_report += h.report;
    if (h.Clean()) ++clean;
  }
  EXPECT_GE(clean, 1) << "no clean note among the last " << kTries - kFirstJudged << ":\n"
                      << judged_report;
}

const auto kNoteCases =
    testing::Values(NoteCase{"Ch1_4900ms", 1, 577, 4, 4900},
                    NoteCase{"Ch4_1000ms", 4, 686, 5, 1000}, NoteCase{"Ch1_600ms", 1, 514, 3, 600});
const auto kNoteName = [](const auto& info) { return std::string(std::get<1>(info.param).name); };
INSTANTIATE_TEST_SUITE_P(Pulse, Notes, testing::Combine(testing::Values(kPulseAudio), kNoteCases),
                         kNoteName);
INSTANTIATE_TEST_SUITE_P(PipeWire, Notes, testing::Combine(testing::Values(kPipeWire), kNoteCases),
                         kNoteName);
INSTANTIATE_TEST_SUITE_P(PipeWireNative, Notes,
                         testing::Combine(testing::Values(kPipeWireNative), kNoteCases), kNoteName);

// The whole process held up for 100 ms between two notes, as a machine
// that stalls does: longer than the stream the server holds, so it runs
// dry; the card sees it and has the server hold more, and the notes after
// it are whole and on pitch.
TEST_F(ThroughPulse, AfterAStallTheStreamGrowsAndNotesStayWhole) {
  constexpr int kFnum = 577, kBlock = 4;
  MonitorRecorder rec;
  QueueProbe queue;
  std::string error;
  ASSERT_TRUE(rec.Start(*server_, &error)) << error;
  ASSERT_TRUE(queue.Start(*server_, &error)) << error;
  const std::vector<std::string> note = {"note:1:577:4", "spin:1000", "off:1", "spin:1500"};
  std::vector<std::string> steps = {"startup", "spin:2000"};
  steps.insert(steps.end(), note.begin(), note.end());
  steps.insert(steps.end(), {"freeze:100", "spin:1500"});
  for (int i = 0; i < 2; ++i) steps.insert(steps.end(), note.begin(), note.end());
  const RunResult r = RunDriver(steps, ClientEnv());
  EXPECT_TRUE(rec.CatchUp());
  rec.Stop();
  queue.Stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto on = r.Values("on"), off = r.Values("off");
  const std::vector<HeardNote> heard = Hear(rec, on, off, kFnum, kBlock);
  ASSERT_EQ(heard.size(), 3u);
  std::string report;
  for (const HeardNote& h : heard) report += h.report;
  // Grown: during the last note the server holds at least half as much
  // again as during the first (it doubles).
  const int64_t before = queue.MaxBetween(on[0][0], off[0][0]);
  const int64_t after = queue.MaxBetween(on[2][0], off[2][0]);
  ASSERT_GT(before, 0) << "the server reported no stream during the first note";
  EXPECT_GE(after, before * 3 / 2) << "queued " << before << " us, then " << after << " us";
  int clean = 0;
  for (size_t i = 1; i < heard.size(); ++i) {
    if (heard[i].gaps.empty()) {
      EXPECT_NEAR(Cents(heard[i].pitch_hz, ExpectedPitch(kFnum, kBlock)), 0.0, 0.1) << report;
    }
    if (heard[i].Clean()) ++clean;
  }
  // A quiet machine's own stall may still break one of them.
  EXPECT_GE(clean, 1) << report;
}

void ThroughServer::ServerGoneMidRun() {
  // What SDL talks to ends: for PipeWire its pulse server, or for SDL's
  // own client the core (whose session manager and pulse server follow).
  const pid_t pid =
      std::string(route_.sdl_driver) == "pipewire" ? server_->core_pid() : server_->pid();
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    kill(pid, SIGKILL);
  });
  // After the notes, time for the card to notice a server that only
  // stopped asking for sound, then more writes than its queue holds: none
  // may wait on the lost server.
  std::vector<std::string> steps = {"startup",   "sleep:300", "note:1:577:4",
                                    "spin:1500", "off:1",     "note:2:514:3",
                                    "sleep:300", "off:2",     "sleep:2500"};
  steps.insert(steps.end(), 70000, "w:64:0");
  steps.push_back("status");
  const auto t0 = std::chrono::steady_clock::now();
  RunOptions options;
  // A driver waiting on the lost server ends here rather than at ctest's
  // timeout (an alarm outlives exec).
  options.in_child = [] { alarm(30); };
  const RunResult r = RunDriver(steps, ClientEnv(/*timed=*/false), options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  killer.join();
  server_->Stop();
  ASSERT_FALSE(r.signaled) << "signal " << r.signal << ": " << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.ErrLines()[0].find("klangvik sound card: "), std::string::npos) << r.err;
  EXPECT_NE(r.ErrLines()[0].find("sound server"), std::string::npos) << r.err;
  EXPECT_EQ(r.Values("status").size(), 1u);
  EXPECT_EQ(r.Values("off").size(), 2u);
  // The script itself takes about 4.7 s; a wait on the lost server would
  // add far more, or never end.
  EXPECT_LT(seconds, 9.0);
}

TEST_F(ThroughPulse, ServerGoneMidRunOneLineThenSilent) { ServerGoneMidRun(); }
TEST_F(ThroughPipeWire, ServerGoneMidRunOneLineThenSilent) { ServerGoneMidRun(); }
TEST_F(ThroughPipeWireNative, ServerGoneMidRunOneLineThenSilent) { ServerGoneMidRun(); }

// The card's sound thread (its own through PulseAudio, SDL's elsewhere)
// asks for the realtime class a desktop grants a sound thread; here the
// test runs with the right to have it, so it gets it.
TEST_F(ThroughPulse, AudioThreadRunsRealtimeWhereGranted) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may raise its own priority here";
  const RunResult r = RunDriver(
      {"startup", "sleep:2000", "threads", "sleep:500", "threads", "sleep:500", "threads"},
      ClientEnv());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream in(r.out);
  int realtime = 0, threads = 0;
  for (std::string word, name; in >> word;) {
    if (word != "thread") continue;
    int policy = -1;
    in >> name >> policy;
    ++threads;
    policy &= ~SCHED_RESET_ON_FORK;
    const bool sound = name.rfind("SDLAudio", 0) == 0 || name == "klangvik-sound";
    if (sound && (policy == SCHED_RR || policy == SCHED_FIFO)) ++realtime;
  }
  EXPECT_GT(threads, 3);
  // Three looks, half a second apart: a stream that has just grown has a
  // new audio thread, which takes its priority with its first period.
  EXPECT_GE(realtime, 1) << r.out;
}

}  // namespace
}  // namespace klangvik_test
