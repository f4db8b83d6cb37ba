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

#include <algorithm>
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
#include "write_spans.h"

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
  double delay_ms = NAN;  // from the key-on write to the note's first sample
  // Its length as the stream holds it (samples at the nominal rate), past
  // what the span between its writes allows: 0 within, negative short.
  double length_excess_ms = NAN;
  double pitch_hz = NAN;  // over 400 ms from 20 ms in
  std::vector<std::pair<size_t, size_t>> gaps;
  std::string report;  // one line for failure messages
};

// The sink need not play at its nominal rate (PulseAudio's null sink plays
// a few hundred parts per million fast at short latencies) and the card's
// clock follows the sink, so a note's samples may be that much more or
// fewer than its span at the nominal rate; and finding its first sample
// and its key-off in the sound is good to a fraction of a millisecond.
constexpr double kRateTolerance = 1e-3;
constexpr double kFindTolerance = 0.5e-3;
// What the card's placing of a write may add on a quiet machine (the
// benchmarks measure it); a note cut short by a stretch, or a key-off
// that landed in the wrong place, is far beyond it.
constexpr double kLengthToleranceMs = 2.0;

// Finds each note (key-on and key-off spans by the steady clock) in the
// monitor's recording, in order. Fails the test for a note that never
// reached the sink or never stopped, and returns the notes before it.
std::vector<HeardNote> Hear(const MonitorRecorder& rec, const Timeline& t, int fnum, int block) {
  const std::vector<double> x = rec.Samples();
  const double rate = PulseServer::kRate;
  const double period = rate / ExpectedPitch(fnum, block);
  // A rise steeper than a quarter of the note's own steepest slope.
  const double rise = 0.25 * PeakAbs(x.data(), x.size()) * 2 * M_PI / period;
  std::vector<HeardNote> heard;
  size_t search = 0;
  for (size_t i = 0; i < t.on.size() && i < t.off.size(); ++i) {
    HeardNote h;
    const Bounds written = Between(t.on[i], t.off[i]);
    // The note begins with the first sharp rise that can have left the
    // sink after its key-on; the previous note's release only crawls.
    while (search < x.size() && rec.ReadTimeNs(search) < t.on[i].before) search += 48;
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
    search = onset + static_cast<size_t>(written.lo * rate);
    h.delay_ms = (rec.ReadTimeNs(onset) - t.on[i].before) / 1e6;
    h.pitch_hz = EstimatePitch(x.data() + from, n, rate);
    h.gaps = FindGaps(x, onset, onset + static_cast<size_t>(written.lo * rate), kGapSamples);
    const size_t stop = FindPeriodicityBreak(x, onset, period, 0.25);
    if (stop >= x.size()) {
      ADD_FAILURE() << "note " << i + 1 << " never stopped";
      break;
    }
    const double length_s = (stop - onset) / rate;
    const double slack = kFindTolerance + kRateTolerance * written.hi;
    h.length_excess_ms = 1e3 * (length_s < written.lo - slack   ? length_s - (written.lo - slack)
                                : length_s > written.hi + slack ? length_s - (written.hi + slack)
                                                                : 0.0);
    std::ostringstream report;
    report << "note " << i + 1 << ": delay " << h.delay_ms << " ms, length " << length_s * 1e3
           << " ms against writes " << written.lo * 1e3 << " .. " << written.hi * 1e3
           << " ms apart (beyond by " << h.length_excess_ms << " ms), " << h.gaps.size() << " gaps";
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

// Every note whole and on pitch, as far as the machine let the server play
// it: a note with a gap (the server ran dry, which the benchmarks count)
// is not judged, but at least one must have none. The lengths are judged
// by their median, so that one note that a stall of this machine moved
// does not decide, while a card that cuts or stretches notes does.
void ExpectWholeNotes(const std::vector<HeardNote>& heard, size_t first_judged, int fnum,
                      int block) {
  std::vector<double> excess;
  std::string report;
  for (size_t i = first_judged; i < heard.size(); ++i) {
    const HeardNote& h = heard[i];
    report += h.report;
    if (!h.gaps.empty()) continue;
    EXPECT_NEAR(Cents(h.pitch_hz, ExpectedPitch(fnum, block)), 0.0, 0.1)
        << "note " << i + 1 << ": " << h.pitch_hz << " Hz";
    excess.push_back(h.length_excess_ms);
  }
  ASSERT_FALSE(excess.empty()) << "every note had a gap:\n" << report;
  std::sort(excess.begin(), excess.end());
  const double median = excess.size() % 2
                            ? excess[excess.size() / 2]
                            : (excess[excess.size() / 2 - 1] + excess[excess.size() / 2]) / 2;
  EXPECT_LE(std::abs(median), kLengthToleranceMs)
      << "the notes' lengths are off by " << median << " ms (median):\n"
      << report;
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

// The note is played five times, each judged as a whole note.
TEST_P(Notes, OnPitchToLengthWithoutGap) {
  const NoteCase& c = std::get<1>(GetParam());
  MonitorRecorder rec;
  std::string error;
  ASSERT_TRUE(rec.Start(*server_, &error)) << error;
  const std::string ch = std::to_string(c.channel);
  std::vector<std::string> steps = {"startup", "spin:2000"};
  constexpr int kTries = 5;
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
  const Timeline t(r);
  ASSERT_EQ(t.on.size(), size_t{kTries});
  ASSERT_EQ(t.off.size(), size_t{kTries});

  const std::vector<HeardNote> heard = Hear(rec, t, c.fnum, c.block);
  ASSERT_EQ(heard.size(), size_t{kTries});
  ExpectWholeNotes(heard, 0, c.fnum, c.block);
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
  const Timeline t(r);
  const std::vector<HeardNote> heard = Hear(rec, t, kFnum, kBlock);
  ASSERT_EQ(heard.size(), 3u);
  // Grown: during the last note the server holds at least half as much
  // again as during the first (it doubles).
  const int64_t before = queue.MaxBetween(t.on[0].before, t.off[0].after);
  const int64_t after = queue.MaxBetween(t.on[2].before, t.off[2].after);
  ASSERT_GT(before, 0) << "the server reported no stream during the first note";
  EXPECT_GE(after, before * 3 / 2) << "queued " << before << " us, then " << after << " us";
  // The two notes after the stall.
  ExpectWholeNotes(heard, 1, kFnum, kBlock);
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
