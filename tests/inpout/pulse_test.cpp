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
constexpr Route kPulseAudio{ServerKind::kPulseAudio, "pulseaudio"};
// SDL as a pulse client of PipeWire's pulse server.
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

  Env ClientEnv() const {
    Env env;
    for (const auto& [k, v] : server_->ClientEnv(route_.sdl_driver)) env[k] = v;
#ifdef KLANGVIK_TEST_CORE
    // An unoptimised build with the sanitizers renders the cycle-exact core
    // at about real time, so its sound thread cannot keep a stream fed; it
    // plays the cheaper core, and its runs check memory, not timing.
    env["KLANGVIK_OPL_CORE"] = KLANGVIK_TEST_CORE;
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

  const std::vector<double> x = rec.Samples();
  const double rate = PulseServer::kRate;
  const double period = rate / ExpectedPitch(c.fnum, c.block);
  // A rise steeper than a quarter of the note's own steepest slope.
  const double rise = 0.25 * PeakAbs(x.data(), x.size()) * 2 * M_PI / period;
  size_t search = 0;
  int clean = 0;
  std::string judged_report;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("note " + std::to_string(i + 1) + " of " + std::to_string(kTries));
    const bool judged = i >= kFirstJudged;
    const double written_ms = (off[i][0] - on[i][0]) / 1e6;
    // The note begins with the first sharp rise that can have left the
    // sink after its key-on; the previous note's release only crawls.
    while (search < x.size() && rec.ReadTimeNs(search) < on[i][0]) search += 48;
    size_t onset = search;
    while (onset + 1 < x.size() && std::abs(x[onset + 1] - x[onset]) < rise) ++onset;
    ASSERT_LT(onset + 1, x.size()) << "the note never reached the sink";
    // The note's first sample: the one before the rise belongs to the
    // band limit's faint ringing ahead of a key-on.
    ++onset;
    search = onset + static_cast<size_t>(written_ms * rate / 1000);

    const size_t from = onset + 960, n = 19200;
    ASSERT_LE(from + n, x.size());
    const double f = EstimatePitch(x.data() + from, n, rate);
    const auto gaps =
        FindGaps(x, onset, onset + static_cast<size_t>(written_ms * rate / 1000), kGapSamples);
    std::ostringstream where;
    for (const auto& [at, len] : gaps) {
      where << " " << (at - onset) * 1000.0 / rate << " ms (" << len * 1000.0 / rate << " ms)";
    }
    if (!judged) {
      if (!gaps.empty())
        std::printf("note %d: %zu gaps:%s\n", i + 1, gaps.size(), where.str().c_str());
      continue;
    }
    // A gap inside the measured stretch would blur the pitch; without one
    // the pitch is the chip's, however the stream was doing.
    if (gaps.empty()) {
      EXPECT_NEAR(Cents(f, ExpectedPitch(c.fnum, c.block)), 0.0, 0.1) << f << " Hz";
    }
    const size_t stop = FindPeriodicityBreak(x, onset, period, 0.25);
    ASSERT_LT(stop, x.size()) << "the note never stopped";
    // By the steady clock, from when the sink played the note's first and
    // last samples: a server's sink need not play at its nominal rate
    // (PulseAudio's null sink plays about 330 ppm fast at short latencies).
    const double length_error = (rec.ReadTimeNs(stop) - rec.ReadTimeNs(onset)) / 1e6 - written_ms;
    const double allowed = 1.0;
    std::ostringstream report;
    report << "note " << i + 1 << ": length error " << length_error << " ms (allowed " << allowed
           << "), " << gaps.size() << " gaps" << where.str() << "\n";
    std::printf("%s", report.str().c_str());
    judged_report += report.str();
    if (std::abs(length_error) <= allowed && gaps.empty()) ++clean;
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
  const RunResult r = RunDriver(steps, ClientEnv(), options);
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

// SDL's audio thread asks for the realtime class a desktop grants a sound
// thread; here the test runs with the right to have it, so it gets it.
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
    if (name.rfind("SDLAudio", 0) == 0 && (policy == SCHED_RR || policy == SCHED_FIFO)) ++realtime;
  }
  EXPECT_GT(threads, 3);
  // Three looks, half a second apart: a stream that has just grown has a
  // new audio thread, which takes its priority with its first period.
  EXPECT_GE(realtime, 1) << r.out;
}

}  // namespace
}  // namespace klangvik_test
