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
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/card.h"
#include "emulated/chip_core.h"
#include "emulated/emulated_card.h"
#include "outputs/measurements.h"
#include "outputs/outputs.h"
#include "page_faults.h"
#include "program_sequence.h"
#include "pulse_server.h"
#include "signal_analysis.h"
#include "subprocess.h"
#include "write_spans.h"

namespace klangvik_test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Half a millisecond of silence inside a keyed note is an audible click.
constexpr size_t kGapSamples = PulseServer::kRate / 2000;

// CPU time the hypervisor took from this machine's processors since boot
// ("steal" in /proc/stat, summed over them), in ms; -1 where not known.
int64_t HostTookMs() {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return -1;
  unsigned long long v[8] = {};
  const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                            &v[3], &v[4], &v[5], &v[6], &v[7]);
  std::fclose(f);
  return n == 8 ? static_cast<int64_t>(v[7]) * 1000 / sysconf(_SC_CLK_TCK) : -1;
}

int64_t TestNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// On a virtual machine the host stops both processors now and then: bursts
// of 0.3-1.5 s with 70-110 ms of every 100 ms taken were seen, every
// minute or two, with nothing running. A server run dry in one is not the
// card's doing. So while a case runs, what the host has taken is read
// every 10 ms against the steady clock, and a note's faults say how much
// it took around them.
class HostWatch {
 public:
  void Start() {
    Stop();
    samples_.clear();
    stop_ = false;
    if (HostTookMs() < 0) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const int64_t took = HostTookMs(), now = TestNowNs();
        {
          std::lock_guard<std::mutex> lock(mu_);
          samples_.emplace_back(now, took);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // What the host took between two times of the steady clock (ns), read
  // from the samples just outside them: it may count up to 10 ms of the
  // time around them too, never less than it took within. -1 where no
  // samples cover the stretch.
  int64_t TookMs(int64_t from_ns, int64_t to_ns) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto before = std::upper_bound(
        samples_.begin(), samples_.end(), from_ns,
        [](int64_t t, const std::pair<int64_t, int64_t>& s) { return t < s.first; });
    const auto after = std::lower_bound(
        samples_.begin(), samples_.end(), to_ns,
        [](const std::pair<int64_t, int64_t>& s, int64_t t) { return s.first < t; });
    if (before == samples_.begin() || after == samples_.end()) return -1;
    return after->second - std::prev(before)->second;
  }
  // From the first sample to the last.
  int64_t TotalMs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_.size() < 2 ? -1 : samples_.back().second - samples_.front().second;
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> samples_;  // (steady ns, host took ms)
};
HostWatch& Host() {
  static HostWatch watch;
  return watch;
}

// Where the host took this much or more around a fault, the fault is its.
// The stretch looked at is 350 ms; a whole case of 10-30 s without a
// burst loses 0-70 ms in single 10 ms ticks.
constexpr int64_t kHostStallMs = 20;

// Each case says how much CPU time the host took from this machine while
// it ran, so that a failure says whether it came with such a burst.
class HostStealReport : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { Host().Start(); }
  void OnTestEnd(const testing::TestInfo&) override {
    Host().Stop();
    if (const int64_t took = Host().TotalMs(); took >= 0) {
      std::printf("the host took %lld ms of CPU time from this machine during the case\n",
                  static_cast<long long>(took));
    }
  }
};
[[maybe_unused]] const bool kHostStealReported = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new HostStealReport);
  return true;
}();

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

  // The client's variables in this process, for a case that opens the card
  // in the test itself; RestoreEnv puts back what was there before.
  void UseClientEnv(bool timed = true) {
    for (const auto& [k, v] : ClientEnv(timed)) {
      const char* was = std::getenv(k.c_str());
      saved_env_.emplace_back(k, was ? std::optional<std::string>(was) : std::nullopt);
      SetEnv(k, v);
    }
  }
  void RestoreEnv() {
    for (const auto& [k, v] : saved_env_) SetEnv(k, v);
    saved_env_.clear();
  }
  static void SetEnv(const std::string& k, const std::optional<std::string>& v) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }

  Route route_{};
  std::unique_ptr<PulseServer> server_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

class ThroughPulse : public ThroughServer, public testing::Test {
 protected:
  void SetUp() override { StartServer(kPulseAudio); }
  void TearDown() override { RestoreEnv(); }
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
  // What the host took around each gap, around the key-on until the note
  // was heard, and around the key-off (ms; -1 not known).
  std::vector<int64_t> host_at_gap_ms;
  int64_t host_at_on_ms = -1, host_at_off_ms = -1;
  std::string report;  // one line for failure messages

  // No gap, and its length within 1 ms of what its writes allow.
  bool Clean() const { return gaps.empty() && std::abs(length_excess_ms) <= 1.0; }
  // A gap the host's taking does not account for.
  bool CardGap() const {
    for (int64_t took : host_at_gap_ms) {
      if (took < kHostStallMs) return true;
    }
    return false;
  }
  // The host took the machine where the note began, ended or broke.
  bool HostStalled() const {
    if (host_at_on_ms >= kHostStallMs || host_at_off_ms >= kHostStallMs) return true;
    for (int64_t took : host_at_gap_ms) {
      if (took >= kHostStallMs) return true;
    }
    return false;
  }
};

// How far before a fault heard at the sink the stall behind it may have
// begun: what the server holds and a stall's own length.
constexpr int64_t kStallLeadNs = 300'000'000;
constexpr int64_t kStallTailNs = 50'000'000;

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
// How far the delay from key-on to sound may move steadily over the half
// minute of a note a second: here it moves by a few tenths of a
// millisecond, and a card that no longer followed a sink slower than its
// own clock by a thousandth moved it by 21-28 ms.
constexpr double kDriftToleranceMs = 8.0;

// The middle value (the mean of the middle two for an even count); NAN
// for none.
double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The first sample of a note sought from `from`: just past the first rise
// steeper than `rise` (the sample before it belongs to the band limit's
// faint ringing ahead of a key-on; a previous note's release only crawls).
size_t NoteOnset(const std::vector<double>& x, size_t from, double rise) {
  size_t onset = from;
  while (onset + 1 < x.size() && std::abs(x[onset + 1] - x[onset]) < rise) ++onset;
  return onset + 1;
}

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
    const size_t onset = NoteOnset(x, search, rise);
    const size_t from = onset + 960, n = 19200;
    if (from + n > x.size()) {
      ADD_FAILURE() << "note " << i + 1 << " never reached the sink, or was cut short";
      break;
    }
    search = onset + static_cast<size_t>(written.lo * rate);
    h.delay_ms = (rec.ReadTimeNs(onset) - t.on[i].before) / 1e6;
    h.pitch_hz = EstimatePitch(x.data() + from, n, rate);
    h.gaps = FindGaps(x, onset, onset + static_cast<size_t>(written.lo * rate), kGapSamples);
    for (const auto& gap : h.gaps) {
      const auto heard_ns = static_cast<int64_t>(rec.ReadTimeNs(gap.first));
      h.host_at_gap_ms.push_back(Host().TookMs(heard_ns - kStallLeadNs, heard_ns + kStallTailNs));
    }
    h.host_at_on_ms = Host().TookMs(t.on[i].before - kStallLeadNs,
                                    static_cast<int64_t>(rec.ReadTimeNs(onset)) + kStallTailNs);
    h.host_at_off_ms = Host().TookMs(t.off[i].before - kStallLeadNs, t.off[i].after + kStallTailNs);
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
    for (size_t g = 0; g < h.gaps.size(); ++g) {
      const auto& [at, len] = h.gaps[g];
      report << " " << (at - onset) * 1000.0 / rate << " ms (" << len * 1000.0 / rate
             << " ms, host took " << h.host_at_gap_ms[g] << ")";
    }
    report << "; host took " << h.host_at_on_ms << " ms at its key-on, " << h.host_at_off_ms
           << " at its key-off\n";
    h.report = report.str();
    std::printf("%s", h.report.c_str());
    heard.push_back(std::move(h));
  }
  return heard;
}

// The notes of `t` with these key-on and key-off indices, for Hear.
Timeline Pick(const Timeline& t, const std::vector<size_t>& ons, const std::vector<size_t>& offs) {
  Timeline picked = t;
  picked.on.clear();
  picked.off.clear();
  for (size_t i : ons) picked.on.push_back(t.on.at(i));
  for (size_t i : offs) picked.off.push_back(t.off.at(i));
  return picked;
}

// Every note whole and on pitch, as far as the machine let the server play
// it: a note with a gap (the server ran dry, which the benchmarks count)
// is not judged, but at least one must have none: the card makes the
// stream longer until the server keeps up. The lengths are judged by their
// median, so that one note that a stall of this machine moved does not
// decide, while a card that cuts or stretches notes does.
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
  if (excess.empty()) {
    bool card_gap = false;
    for (size_t i = first_judged; i < heard.size(); ++i) card_gap = card_gap || heard[i].CardGap();
    ASSERT_FALSE(card_gap) << "every note had a gap:\n" << report;
    GTEST_SKIP() << "every note had a gap where the host took the machine: none to judge\n"
                 << report;
  }
  const double median = Median(excess);
  EXPECT_LE(std::abs(median), kLengthToleranceMs)
      << "the notes' lengths are off by " << median << " ms (median):\n"
      << report;
}

// At least one of the notes is clean and heard no later than `latest_ms`
// after its key-on. Where none is, but the host took the machine where
// each one broke, came late or came out long, there is nothing to judge,
// and the case says so.
void ExpectOneCleanAndTimely(const std::vector<HeardNote>& notes, double latest_ms,
                             const std::string& earlier_report) {
  int clean = 0, host = 0;
  std::string report = earlier_report;
  for (const HeardNote& h : notes) {
    report += h.report;
    if (h.Clean() && h.delay_ms <= latest_ms) {
      ++clean;
    } else if (h.HostStalled() && !h.CardGap() &&
               (h.delay_ms <= latest_ms || h.host_at_on_ms >= kHostStallMs)) {
      ++host;
    }
  }
  if (clean == 0 && host == static_cast<int>(notes.size())) {
    GTEST_SKIP() << "the host took the machine where each note went wrong: none to judge\n"
                 << report;
  }
  EXPECT_GE(clean, 1) << "no note clean and heard within " << latest_ms << " ms:\n" << report;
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

// What the card handed SDL, period by period, with when it did.
// Room for it is made beforehand: the tap runs on the audio thread, and
// growing a vector there held it up long enough to run the stream dry.
struct Handed {
  explicit Handed(size_t seconds) {
    x.reserve(seconds * 96000);
    at.reserve(seconds * 96000 / 64);
  }
  std::vector<double> x;                       // full scale = 1
  std::vector<std::pair<int64_t, size_t>> at;  // (steady ns, first sample)
  std::atomic<int> rate{0};

  static void Tap(void* ctx, const int16_t* s, int n, int rate, int64_t ns) {
    auto* h = static_cast<Handed*>(ctx);
    if (h->x.size() + n > h->x.capacity() || h->at.size() == h->at.capacity()) return;
    h->at.emplace_back(ns, h->x.size());
    for (int i = 0; i < n; ++i) h->x.push_back(s[i] / 32768.0);
    h->rate.store(rate, std::memory_order_relaxed);
  }
  // The first sample handed over at or after `ns`.
  size_t FirstAfter(int64_t ns) const {
    const auto it = std::lower_bound(
        at.begin(), at.end(), ns,
        [](const std::pair<int64_t, size_t>& p, int64_t t) { return p.first < t; });
    return it == at.end() ? x.size() : it->second;
  }
};

// Through SDL's own PipeWire client, SDL holds the stream and hands it to
// the graph; on a quiet machine sound was seen lost there after the card
// had handed it over whole (a note broken with no silence, where the
// card's output and its clock went on steadily; SDL runs its callback
// outside PipeWire's realtime thread). So the card runs in this process,
// and each note is judged where the card hands it to SDL: whole, on pitch,
// as long as its writes are apart. At the sink the notes that arrived
// whole are on pitch, and every note arrived.
class NotesThroughSdlPipeWire : public ThroughServer, public testing::TestWithParam<NoteCase> {
 protected:
  void SetUp() override { StartServer(kPipeWireNative); }
  void TearDown() override {
    inpout::SetSdlOutputTap(nullptr, nullptr);
    RestoreEnv();
  }
};

TEST_P(NotesThroughSdlPipeWire, WholeWhereHandedToSdlAndOnPitchAtTheSink) {
  const NoteCase& c = GetParam();
  MonitorRecorder rec;
  std::string error;
  ASSERT_TRUE(rec.Start(*server_, &error)) << error;
  UseClientEnv();
  const char* core_env = std::getenv("KLANGVIK_OPL_CORE");
  constexpr int kTries = 5;
  // The run's seconds, and a margin.
  Handed handed((2000 + kTries * (c.millis + 1500)) / 1000 + 10);
  inpout::SetSdlOutputTap(&Handed::Tap, &handed);
  const inpout::SoundOutputStats before = inpout::GetSoundOutputStats();
  std::unique_ptr<inpout::Card> card = inpout::MakeEmulatedCard(
      inpout::OpenSdlOutput(core_env ? core_env : inpout::ChipCore::kDefault));
  auto write = [&](int reg, int val) {
    card->Out(0x388, static_cast<uint8_t>(reg));
    card->Out(0x389, static_cast<uint8_t>(val));
  };
  auto timed = [&](int reg, int val) {
    card->Out(0x388, static_cast<uint8_t>(reg));
    const long long b = TestNowNs();
    card->Out(0x389, static_cast<uint8_t>(val));
    return Span{b, TestNowNs()};
  };
  auto spin = [](int ms) {
    const int64_t until = TestNowNs() + int64_t{ms} * 1'000'000;
    while (TestNowNs() < until) {
    }
  };
  for (const auto& [reg, val] : StartupSequence()) write(reg, val);
  spin(2000);
  Timeline t;
  const int ch = c.channel - 1;
  // The card's count of dropouts before each note and after its release,
  // and its period before the key-on and 100 ms after the key-off, before
  // which the stream does not shrink.
  std::vector<std::pair<uint32_t, uint32_t>> dropouts;
  std::vector<std::pair<int, int>> periods;
  for (int i = 0; i < kTries; ++i) {
    const inpout::SoundOutputStats s = inpout::GetSoundOutputStats();
    write(0xA0 + ch, c.fnum & 0xFF);
    t.on.push_back(timed(0xB0 + ch, 0x20 | c.block << 2 | (c.fnum >> 8 & 3)));
    spin(c.millis);
    t.off.push_back(timed(0xB0 + ch, 0));
    spin(100);
    periods.emplace_back(s.period_frames, inpout::GetSoundOutputStats().period_frames);
    spin(1400);
    dropouts.emplace_back(s.dropouts, inpout::GetSoundOutputStats().dropouts);
  }
  card->Shutdown();
  inpout::SetSdlOutputTap(nullptr, nullptr);
  const inpout::SoundOutputStats after = inpout::GetSoundOutputStats();
  EXPECT_TRUE(rec.CatchUp());
  rec.Stop();
  std::printf("the card saw %u dropouts and changed the stream's size %u times\n",
              after.dropouts - before.dropouts, after.resizes - before.resizes);

  // Where the card handed each note over.
  ASSERT_GT(handed.rate, 0) << "SDL never asked the card for sound";
  const double rate = handed.rate.load();
  const double period = rate / ExpectedPitch(c.fnum, c.block);
  const std::vector<double>& x = handed.x;
  const double rise = 0.25 * PeakAbs(x.data(), x.size()) * 2 * M_PI / period;
  int judged = 0;
  for (int i = 0; i < kTries; ++i) {
    // Where the stream ran dry, the card's clock moved on by what the
    // server played as silence, and a switch to a longer stream lost what
    // the old one held: such a note is shorter as handed over, as heard.
    if (dropouts[i].first != dropouts[i].second) {
      std::printf("note %d: the stream ran dry during it, not judged\n", i + 1);
      continue;
    }
    ++judged;
    const Bounds written = Between(t.on[i], t.off[i]);
    // A write is rendered in a period handed over after it was made.
    const size_t onset = NoteOnset(x, handed.FirstAfter(t.on[i].before), rise);
    ASSERT_LT(onset + 960 + 19200, x.size()) << "note " << i + 1 << " was never handed over";
    const size_t stop = FindPeriodicityBreak(x, onset, period, 0.25);
    ASSERT_LT(stop, x.size()) << "note " << i + 1 << " never stopped";
    // A write is rendered a period after it was made: where the card made
    // its stream longer between a note's key-on and key-off (after a
    // dropout in an earlier note), the key-off comes that much later on
    // the timeline handed over (seen under load: a note 5.35 ms long after
    // two dropouts in the note before it, the next note's delay 5.1 ms
    // more).
    const double step = std::abs(periods[i].second - periods[i].first) / rate;
    if (step > 0) std::printf("note %d: its period changed by %.2f ms\n", i + 1, step * 1e3);
    const double slack = kFindTolerance + kRateTolerance * written.hi + step;
    EXPECT_TRUE(Within((stop - onset) / rate, written, slack)) << "note " << i + 1 << "'s length";
    EXPECT_TRUE(FindGaps(x, onset, stop, kGapSamples).empty()) << "note " << i + 1;
    EXPECT_NEAR(
        Cents(EstimatePitch(x.data() + onset + 960, 19200, rate), ExpectedPitch(c.fnum, c.block)),
        0.0, 0.1)
        << "note " << i + 1;
  }

  if (judged == 0) GTEST_SKIP() << "the stream ran dry during every note: none to judge";

  // At the sink.
  const std::vector<HeardNote> heard = Hear(rec, t, c.fnum, c.block);
  ASSERT_EQ(heard.size(), size_t{kTries});
  int whole = 0;
  for (size_t i = 0; i < heard.size(); ++i) {
    if (!heard[i].Clean()) continue;
    ++whole;
    EXPECT_NEAR(Cents(heard[i].pitch_hz, ExpectedPitch(c.fnum, c.block)), 0.0, 0.1)
        << "note " << i + 1 << ": " << heard[i].pitch_hz << " Hz";
  }
  std::printf("%d of %d notes arrived whole at the sink\n", whole, kTries);
}
INSTANTIATE_TEST_SUITE_P(PipeWireNative, NotesThroughSdlPipeWire, kNoteCases,
                         [](const auto& info) { return std::string(info.param.name); });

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
  // Grown: during the last note the server holds a quarter more at least
  // than during the first. The card doubles what it asks the server to
  // hold; through its own client the server's queue doubles with it, but
  // through SDL's route (the sanitized build's core) the server keeps part
  // of a longer latency in its sink and the queue, sampled every 50 ms
  // between SDL's refills, reached 1.65-2.0 times alone and 1.39-1.5
  // times beside five more sanitized copies of this case. Not grown, it
  // stayed within 0.94-1.05 times.
  const int64_t before = queue.MaxBetween(t.on[0].before, t.off[0].after);
  const int64_t after = queue.MaxBetween(t.on[2].before, t.off[2].after);
  ASSERT_GT(before, 0) << "the server reported no stream during the first note";
  std::printf("the server held up to %lld us during the first note, %lld us during the last\n",
              static_cast<long long>(before), static_cast<long long>(after));
  EXPECT_GE(after, before * 5 / 4) << "queued " << before << " us, then " << after << " us";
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

// The card's own client maps its queue of writes in before it connects:
// once the stream is up, twenty thousand writes (78 pages of the queue)
// take no page fault in the writer's calls.
TEST_F(ThroughPulse, WritesAfterStartUpFaultNoPageIn) {
  if (!klangvik_test::KernelCanPopulate()) GTEST_SKIP() << "this kernel cannot populate pages";
  UseClientEnv(false);
  const auto r = klangvik_test::WritesAfterStartUp(
      [] { return inpout::MakeEmulatedCard(inpout::OpenSoundOutput(inpout::ChipCore::kDefault)); },
      20'000);
  ASSERT_TRUE(r.opened) << "the stream never opened";
  EXPECT_LE(r.faults, r.allowed) << "20000 writes";
}

// The cycle-exact core, which the card's own client needs, renders at
// about real time in an unoptimised build with the sanitizers: there the
// desktop cases check what the card does (corks, says, moves), not the
// timing of what is heard.
#ifdef KLANGVIK_TEST_CORE
constexpr bool kJudgesTiming = false;
#else
constexpr bool kJudgesTiming = true;
#endif

// Asks the server every 500 ms, as a desktop's volume control would,
// whether the card's stream is corked and whether the test's sink is
// suspended.
class StreamProbe {
 public:
  struct Look {
    int64_t ns;
    int corked;           // 1, 0, or -1: no playback stream
    bool sink_suspended;  // PulseServer::kSink
  };
  explicit StreamProbe(const PulseServer& server) : server_(server) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        Look look{NowNs(), -1, false};
        std::istringstream inputs(server_.Pactl("list sink-inputs"));
        for (std::string line; std::getline(inputs, line);) {
          if (line.find("Corked: yes") != std::string::npos) look.corked = 1;
          if (line.find("Corked: no") != std::string::npos && look.corked < 0) look.corked = 0;
        }
        std::istringstream sinks(server_.Pactl("list short sinks"));
        for (std::string line; std::getline(sinks, line);) {
          if (line.find(std::string(PulseServer::kSink) + "\t") != std::string::npos &&
              line.find("SUSPENDED") != std::string::npos) {
            look.sink_suspended = true;
          }
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          looks_.push_back(look);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  ~StreamProbe() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Look> Between(int64_t from_ns, int64_t to_ns) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Look> in;
    for (const Look& l : looks_) {
      if (l.ns >= from_ns && l.ns <= to_ns) in.push_back(l);
    }
    return in;
  }

 private:
  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  const PulseServer& server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Look> looks_;
};

// The note the desktop cases play: program channel 4.
constexpr int kDeskFnum = 686, kDeskBlock = 5;
const std::string kDeskNote = "note:4:686:5";

// What the chip does before the card is left alone, on program channel 1.
struct SleepCase {
  const char* name;
  std::vector<std::string> sound;
  bool sleeps;  // the chip is quiet afterwards
};
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class Sleeping : public ThroughServer, public testing::TestWithParam<std::tuple<Route, SleepCase>> {
 protected:
  void SetUp() override {
    route_ = std::get<0>(GetParam());
    std::string missing, error;
    if (route_.server == ServerKind::kPipeWire &&
        !PulseServer::Installed(route_.server, &missing)) {
      GTEST_SKIP() << missing << " is not installed (scripts/install-deps.sh installs it)";
    }
    server_ = std::make_unique<PulseServer>(route_.server);
    // As desktops run it: a sink nothing plays to is suspended.
    server_->set_suspend_on_idle(getenv("KLANGVIK_NO_SUSPEND") == nullptr);
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
};

// A quiet chip costs nothing: the card corks its stream (the server stops
// asking, and suspends its sink) and its threads stay asleep, counted by
// the kernel. A held note never sleeps. The first note after ten seconds
// of silence comes whole, on pitch, and no later than one during play.
TEST_P(Sleeping, QuietChipCorksAndWakesOnTheNextNote) {
  const SleepCase& c = std::get<1>(GetParam());
  MonitorRecorder rec;
  std::string error;
  // The recording lets the sink be suspended, as a level meter does.
  ASSERT_TRUE(rec.Start(*server_, &error, PulseServer::kSink, /*let_sink_sleep=*/true)) << error;
  StreamProbe probe(*server_);
  // A null sink that has had nothing to do sleeps in long blocks (up to
  // 2 s) until something wakes it; a suspended one starts afresh. So the
  // card starts as on a desktop that has been quiet: the sink suspended.
  // Through PipeWire that takes 5 s: its session manager suspends a sink
  // that long after the last stream left it (the server's readiness check).
  if (getenv("KLANGVIK_NO_SUSPEND") == nullptr)
    for (int i = 0;
         i < 100 && server_->Pactl("list short sinks").find("SUSPENDED") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  // Two notes, the second once the card has settled: what the card does
  // while it plays, and how soon a note is heard during play.
  std::vector<std::string> steps = {"startup", "sleep:300", kDeskNote, "spin:1000",
                                    "off:4",   "sleep:500", kDeskNote, "idle:1000",
                                    "off:4",   "sleep:500"};
  steps.insert(steps.end(), c.sound.begin(), c.sound.end());
  // The release, a second of quiet, then three seconds to judge.
  steps.insert(steps.end(), {"sleep:2500", "mark", "idle:3000", "mark"});
  if (c.sleeps) {
    // A note wakes it; asleep again after its release, another one.
    steps.insert(steps.end(), {"sleep:1000", kDeskNote, "spin:1000", "off:4", "sleep:4500",
                               kDeskNote, "spin:1000", "off:4", "sleep:1500"});
  } else {
    steps.insert(steps.end(), {"off:1", "sleep:1500"});
  }
  const RunResult r = RunDriver(steps, ClientEnv(/*timed=*/false));
  EXPECT_TRUE(rec.CatchUp());
  probe.Stop();
  rec.Stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto idle = r.Values("idle"), mark = r.Values("mark");
  const auto on = r.Values("on"), off = r.Values("off");
  ASSERT_EQ(idle.size(), 2u);
  ASSERT_EQ(mark.size(), 2u);
  const long long playing = idle[0][0], quiet = idle[1][0];
  std::printf("context switches: %lld in 1 s playing, %lld in 3 s after\n", playing, quiet);
  const auto looks = probe.Between(mark[0][0], mark[1][0]);
  ASSERT_GE(looks.size(), 3u) << "the server was not asked while the card was left alone";
  if (!c.sleeps) {
    for (const auto& look : looks) EXPECT_EQ(look.corked, 0) << "the stream slept under a note";
    if (!kJudgesTiming) return;
    // The held note sounds on, on pitch, through that time. A server on a
    // shared machine may drop a cycle anywhere (a cycle of silence in 400
    // ms reads as 23 cents flat), so the pitch is taken over the first
    // 400 ms it played whole; a stream that slept would have none.
    const std::vector<double> x = rec.Samples();
    const double period = PulseServer::kRate / ExpectedPitch(577, 4);
    size_t from = 0;
    while (from < x.size() && rec.ReadTimeNs(from) < mark[0][0]) ++from;
    size_t end = from;
    while (end < x.size() && rec.ReadTimeNs(end) < mark[1][0]) ++end;
    const size_t n = PulseServer::kRate * 2 / 5;
    ASSERT_LT(from + n, end) << "the recording did not reach the time judged";
    size_t whole = end;
    for (size_t at = from; at + n <= end;) {
      const size_t stop = FindPeriodicityBreak(x, at, period, 0.25);
      if (stop >= at + n) {
        whole = at;
        break;
      }
      at = stop + PulseServer::kRate / 50;  // past the break
    }
    ASSERT_LT(whole, end) << "no 400 ms of the held note were whole: it fell silent or broke";
    EXPECT_GT(PeakAbs(x.data() + whole, n), 0.01) << "the held note fell silent";
    const double pitch = EstimatePitch(x.data() + whole, n, PulseServer::kRate);
    EXPECT_NEAR(Cents(pitch, ExpectedPitch(577, 4)), 0.0, 0.1) << pitch << " Hz";
    return;
  }
  for (const auto& look : looks) EXPECT_EQ(look.corked, 1) << "the stream played on";
  if (server_->kind() == ServerKind::kPulseAudio) {
    // Nothing else plays to it: once the card's stream is corked the
    // server suspends the sink.
    EXPECT_TRUE(looks.back().sink_suspended) << "the sink was never suspended";
  }
  // Asleep, the card's threads are woken a few times at most, where a
  // playing card is woken hundreds of times a second.
  EXPECT_LE(quiet * 30, playing) << "playing " << playing << " in 1 s, quiet " << quiet
                                 << " in 3 s";
  if (!kJudgesTiming) return;
  const std::vector<HeardNote> first =
      Hear(rec, Pick(Timeline(r), {1}, {1}), kDeskFnum, kDeskBlock);
  ASSERT_EQ(first.size(), 1u);
  // The last two notes (a case's own note may stay keyed).
  ASSERT_GE(on.size(), 4u);
  ASSERT_GE(off.size(), 4u);
  const size_t k = on.size() - 2, j = off.size() - 2;
  const std::vector<HeardNote> woken =
      Hear(rec, Pick(Timeline(r), {k, k + 1}, {j, j + 1}), kDeskFnum, kDeskBlock);
  ASSERT_EQ(woken.size(), 2u);
  // Each note that wakes the card is on pitch. A server on a shared
  // machine may run dry inside any note (PipeWire's graph does under
  // load, whatever its client), so one of the two must be clean: whole,
  // its length within 1 ms, and as soon as a note during play, within
  // what a server's own wake-up may add (a suspended sink is resumed
  // first). A card that did not follow the server's timeline on waking
  // gets neither right.
  for (const HeardNote& w : woken) {
    if (w.gaps.empty()) {
      EXPECT_NEAR(Cents(w.pitch_hz, ExpectedPitch(kDeskFnum, kDeskBlock)), 0.0, 0.1) << w.pitch_hz;
    }
  }
  ExpectOneCleanAndTimely(woken, first[0].delay_ms + 10.0, first[0].report);
}

const SleepCase kSleepCases[] = {
    {"ReleasedNote", {"note:1:577:4", "spin:1000", "off:1"}, true},
    // Keyed, but its carrier decays to rest and is not sustained.
    {"KeyedDecayedToRest", {"w:0x63:0xFF", "w:0x83:0xFF", "note:1:577:4"}, true},
    {"HeldNote", {"note:1:577:4"}, false},
};
const auto kSleepName = [](const auto& info) { return std::string(std::get<1>(info.param).name); };
INSTANTIATE_TEST_SUITE_P(Pulse, Sleeping,
                         testing::Combine(testing::Values(kPulseAudio),
                                          testing::ValuesIn(kSleepCases)),
                         kSleepName);
INSTANTIATE_TEST_SUITE_P(PipeWire, Sleeping,
                         testing::Combine(testing::Values(kPipeWire),
                                          testing::ValuesIn(kSleepCases)),
                         kSleepName);

class Desktop : public ThroughServer, public testing::TestWithParam<Route> {
 protected:
  void StartWith(bool second_sink) {
    route_ = GetParam();
    std::string missing, error;
    if (route_.server == ServerKind::kPipeWire &&
        !PulseServer::Installed(route_.server, &missing)) {
      GTEST_SKIP() << missing << " is not installed (scripts/install-deps.sh installs it)";
    }
    server_ = std::make_unique<PulseServer>(route_.server);
    server_->set_second_sink(second_sink);
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  void NotesGoOnAtTheOtherSink(PulseServer::Change change);
};

// The server is killed under a held note and started again on the same
// socket two and a half seconds later: the card says so in one line,
// waits without work, says in one more that the server is back, and the
// held note sounds again, on pitch; a later note is whole.
TEST_P(Desktop, ServerComesBackAndSoDoesTheHeldNote) {
  StartWith(false);
  if (IsSkipped()) return;
  // Playing, then (the server gone) waiting.
  std::vector<std::string> steps = {"startup",    "sleep:300",  kDeskNote,  "idle:500",
                                    "mark",       "sleep:1200", "mark",     "idle:1500",
                                    "sleep:3500", "off:4",      "sleep:500"};
  // Then later notes; judged as the note cases judge theirs, so that one
  // that a stall of this machine moved does not decide.
  constexpr size_t kLater = 3;
  for (size_t i = 0; i < kLater; ++i) {
    steps.insert(steps.end(), {"note:1:577:4", "spin:1000", "off:1", "sleep:500"});
  }
  steps.push_back("sleep:1000");
  int64_t killed_ns = 0, back_ns = 0;
  std::string restart_error;
  MonitorRecorder rec;
  std::string rec_error = "not started";
  bool recording = false;
  // A null sink that has had nothing to do sleeps in long blocks until a
  // recording wakes it: one on the first server too, which ends with it.
  MonitorRecorder first_rec;
  ASSERT_TRUE(first_rec.StartOnServerThatDies(*server_, &rec_error)) << rec_error;
  // The server's processes die with the thread that started them
  // (PR_SET_PDEATHSIG): it lives until the driver has ended.
  std::atomic<bool> driver_done{false};
  std::thread server_thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    server_->Kill();
    killed_ns = TestNowNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    if (!server_->Restart(&restart_error)) return;
    back_ns = TestNowNs();
    recording = rec.Start(*server_, &rec_error);
    while (!driver_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The recording ends with the thread that reads it; the server stays.
    rec.CatchUp();
    rec.Stop();
    server_->Kill();
  });
  const RunResult r = RunDriver(steps, ClientEnv(/*timed=*/false));
  driver_done = true;
  server_thread.join();
  ASSERT_NE(back_ns, 0) << restart_error;
  ASSERT_TRUE(recording) << rec_error;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto idle = r.Values("idle"), mark = r.Values("mark");
  const auto on = r.Values("on"), off = r.Values("off");
  ASSERT_EQ(idle.size(), 2u);
  ASSERT_EQ(mark.size(), 2u);
  ASSERT_EQ(off.size(), 1 + kLater);
  // The test's own timing: the kill fell between playing and waiting.
  ASSERT_GT(killed_ns, mark[0][0]);
  ASSERT_LT(killed_ns, idle[1][2]);
  const std::vector<std::string> lines = r.ErrLines();
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_NE(lines[0].find("klangvik sound card: the sound server went away"), std::string::npos)
      << r.err;
  EXPECT_NE(lines[1].find("klangvik sound card: the sound server is back"), std::string::npos)
      << r.err;
  // Waiting for the server costs nearly nothing.
  const long long playing = idle[0][0], waiting = idle[1][0];
  std::printf("context switches: %lld in 0.5 s playing, %lld in 1.5 s without a server\n", playing,
              waiting);
  EXPECT_LE(waiting * 10, playing) << "playing " << playing << ", waiting " << waiting;
  if (!kJudgesTiming) return;
  // The held note again: the last 400 ms before its key-off, at the new
  // server's sink.
  const std::vector<double> x = rec.Samples();
  size_t from = 0;
  while (from < x.size() && rec.ReadTimeNs(from) < off[0][0] - 600'000'000) ++from;
  const size_t n = PulseServer::kRate * 2 / 5;
  ASSERT_LT(from + n, x.size());
  ASSERT_GT(rec.ReadTimeNs(from), static_cast<double>(back_ns)) << "the server came back late";
  EXPECT_GT(PeakAbs(x.data() + from, n), 0.01) << "the held note is not heard again";
  const double pitch = EstimatePitch(x.data() + from, n, PulseServer::kRate);
  EXPECT_NEAR(Cents(pitch, ExpectedPitch(kDeskFnum, kDeskBlock)), 0.0, 0.1) << pitch << " Hz";
  // The notes after it, whole and on pitch.
  const std::vector<HeardNote> later = Hear(rec, Pick(Timeline(r), {1, 2, 3}, {1, 2, 3}), 577, 4);
  ASSERT_EQ(later.size(), kLater);
  ExpectWholeNotes(later, 0, 577, 4);
}

// The server moves the card's stream to another sink between two notes:
// the notes go on there, whole, on pitch and as soon as before; nothing
// more reaches the old sink.
void Desktop::NotesGoOnAtTheOtherSink(PulseServer::Change change) {
  MonitorRecorder old_rec, new_rec;
  std::string error;
  ASSERT_TRUE(old_rec.Start(*server_, &error, PulseServer::kSink, false, /*pinned=*/true)) << error;
  ASSERT_TRUE(new_rec.Start(*server_, &error, PulseServer::kOtherSink, false, /*pinned=*/true))
      << error;
  std::vector<std::string> steps = {"startup", "sleep:300"};
  for (int i = 0; i < 4; ++i) {
    steps.insert(steps.end(), {kDeskNote, "spin:1000", "off:4", "sleep:1500"});
  }
  // Notes 1 and 2 end at about 3.8 s, note 3 begins at about 5.3 s.
  int64_t moved_ns = 0;
  std::string move_error, graph_after, graph_later;
  int asked = 0;
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    // What is judged is the card once the server has moved it.
    move_error = server_->MoveStream(change, PulseServer::kOtherSink, &asked);
    moved_ns = TestNowNs();
    graph_after = server_->Links();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    graph_later = server_->Links();
  });
  const RunResult r = RunDriver(steps, ClientEnv(/*timed=*/false));
  mover.join();
  EXPECT_TRUE(old_rec.CatchUp());
  EXPECT_TRUE(new_rec.CatchUp());
  old_rec.Stop();
  new_rec.Stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(move_error, "");
  if (asked > 1) std::printf("the server moved the stream after %d requests\n", asked);
  auto on = r.Values("on"), off = r.Values("off");
  ASSERT_EQ(on.size(), 4u);
  ASSERT_EQ(off.size(), 4u);
  ASSERT_GT(moved_ns, off[1][0]);
  ASSERT_LT(moved_ns, on[2][0]);
  // The old sink hears nothing of the later notes; the new one does.
  const std::vector<double> x = old_rec.Samples(), y = new_rec.Samples();
  size_t from = 0, new_from = 0;
  while (from < x.size() && old_rec.ReadTimeNs(from) < on[2][0]) ++from;
  while (new_from < y.size() && new_rec.ReadTimeNs(new_from) < on[2][0]) ++new_from;
  ASSERT_LT(from, x.size());
  ASSERT_LT(new_from, y.size());
  EXPECT_LT(PeakAbs(x.data() + from, x.size() - from), 0.001)
      << "the old sink still plays; the server's links after the move:\n"
      << graph_after << "and during the next note:\n"
      << graph_later;
  EXPECT_GT(PeakAbs(y.data() + new_from, y.size() - new_from), 0.01) << "the new sink is silent";
  if (!kJudgesTiming) return;
  const auto before = Hear(old_rec, Pick(Timeline(r), {0, 1}, {0, 1}), kDeskFnum, kDeskBlock);
  const auto after = Hear(new_rec, Pick(Timeline(r), {2, 3}, {2, 3}), kDeskFnum, kDeskBlock);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  // Every note after the move on pitch where nothing broke it; as in the
  // other cases, a server on a shared machine may run dry inside one, so
  // one of the two must be clean and as soon as before the move, within
  // what one sink's timing may differ from another's.
  const double before_delay = std::min(before[0].delay_ms, before[1].delay_ms);
  for (const HeardNote& h : after) {
    if (h.gaps.empty()) {
      EXPECT_NEAR(Cents(h.pitch_hz, ExpectedPitch(kDeskFnum, kDeskBlock)), 0.0, 0.1) << h.pitch_hz;
    }
  }
  ExpectOneCleanAndTimely(after, before_delay + 10.0, before[0].report + before[1].report);
}

// The user picks another output for the card in a volume control.
TEST_P(Desktop, MovedToAnotherSinkNotesGoOnThere) {
  StartWith(true);
  if (IsSkipped()) return;
  NotesGoOnAtTheOtherSink(PulseServer::Change::kMoveStream);
}

// The default output changes (headphones plugged in, another default
// chosen): a stream nobody routed by hand follows it, in PulseAudio since
// 14 and through PipeWire's session manager.
TEST_P(Desktop, DefaultSinkChangedNotesFollowIt) {
  StartWith(true);
  if (IsSkipped()) return;
  NotesGoOnAtTheOtherSink(PulseServer::Change::kSetDefaultSink);
}

// The steady trend of y against x: the median of the slopes from each
// point to the one `lag` places on. A step tilts only the `lag` pairs that
// span it, a drift tilts them all; so the card may change its delay once
// or twice (a write's margin made longer after a late write, short again
// 20 s later) while a clock that parts from the sink's still shows. NAN
// with too few points.
double SteadySlope(const std::vector<std::pair<double, double>>& points, size_t lag) {
  std::vector<double> slopes;
  for (size_t i = 0; i + lag < points.size(); ++i) {
    const double dx = points[i + lag].first - points[i].first;
    if (dx != 0) slopes.push_back((points[i + lag].second - points[i].second) / dx);
  }
  return Median(std::move(slopes));
}

// The long run's short form (the benchmark plays a note a second for an
// hour): half a minute of notes, each whole and on pitch; the card's clock
// keeps to the sink's, so that the delay from key-on to sound neither
// creeps up nor down; and the card's memory stays as it was once warm.
TEST_P(Desktop, NoteASecondKeepsToTheSinkAndItsMemory) {
  StartWith(false);
  if (IsSkipped()) return;
  MonitorRecorder rec;
  std::string error;
  ASSERT_TRUE(rec.Start(*server_, &error)) << error;
  // Resident memory once warm, then every six notes.
  constexpr size_t kNotes = 30, kWarm = 5, kEvery = 6;
  std::vector<std::string> steps = {"startup", "sleep:300"};
  for (size_t i = 0; i < kNotes; ++i) {
    steps.insert(steps.end(), {"note:1:577:4", "spin:500", "off:1", "spin:480"});
    if (i + 1 >= kWarm && (i + 1 - kWarm) % kEvery == 0 && i + 1 + kEvery < kNotes) {
      steps.push_back("rss");
    }
  }
  steps.insert(steps.end(), {"rss", "sleep:500"});
  const RunResult r = RunDriver(steps, ClientEnv(/*timed=*/false));
  EXPECT_TRUE(rec.CatchUp());
  rec.Stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Timeline t(r);
  ASSERT_EQ(t.on.size(), kNotes);
  ASSERT_EQ(t.off.size(), kNotes);

  // Memory that grows in each stretch of six notes is a leak; a stream
  // the card made longer after a stall grows it once, and the allocator
  // now and then by a page or a few dozen. A hundred bytes lost for each
  // of the server's requests (400 a second through PulseAudio, fewer
  // through PipeWire) added 116-392 KiB to each stretch. The sanitizers
  // hold freed memory back on purpose, so their runs leave this to the
  // leak checker.
  const auto rss = r.Values("rss");
  ASSERT_EQ(rss.size(), 1 + (kNotes - kWarm) / kEvery);
  std::string growth;
  long long least = 0;
  for (size_t i = 1; i < rss.size(); ++i) {
    const long long grew = rss[i][0] - rss[i - 1][0];
    least = i == 1 ? grew : std::min(least, grew);
    growth += (i > 1 ? ", " : "") + std::to_string(grew);
  }
  std::printf("resident: %lld KiB after %zu notes, then grew by %s KiB\n", rss[0][0], kWarm,
              growth.c_str());
#ifndef KLANGVIK_TEST_CORE
  ASSERT_GT(rss[0][0], 0);
  EXPECT_LE(least, 64) << "the card's memory grew all the while: " << growth << " KiB";
#endif
  if (!kJudgesTiming) {
    // Every note still reaches the sink.
    const std::vector<double> x = rec.Samples();
    EXPECT_GT(PeakAbs(x.data(), x.size()), 0.01) << "nothing reached the sink";
    return;
  }
  const std::vector<HeardNote> heard = Hear(rec, t, 577, 4);
  ASSERT_EQ(heard.size(), kNotes);
  ExpectWholeNotes(heard, 0, 577, 4);
  // The delay against the time of its key-on, over the notes nothing broke
  // and the host left alone: a card whose clock parted from the sink's
  // would move it steadily by the difference.
  std::vector<std::pair<double, double>> delays;
  for (size_t i = 0; i < heard.size(); ++i) {
    if (heard[i].gaps.empty() && !heard[i].HostStalled()) {
      delays.emplace_back((t.on[i].before - t.on[0].before) / 1e9, heard[i].delay_ms);
    }
  }
  if (delays.size() < kNotes / 2) {
    GTEST_SKIP() << "the host took the machine or the server ran dry in " << kNotes - delays.size()
                 << " of " << kNotes << " notes: too few left to judge a drift";
  }
  const double drift_ms = SteadySlope(delays, 5) * (delays.back().first - delays.front().first);
  std::printf("the delay drifted by %.3f ms over %.1f s (%zu notes)\n", drift_ms,
              delays.back().first - delays.front().first, delays.size());
  EXPECT_LE(std::abs(drift_ms), kDriftToleranceMs)
      << "the key-on's delay drifted from the first note to the last";
}

INSTANTIATE_TEST_SUITE_P(Pulse, Desktop, testing::Values(kPulseAudio),
                         [](const auto&) { return std::string("PulseAudio"); });
INSTANTIATE_TEST_SUITE_P(PipeWire, Desktop, testing::Values(kPipeWire),
                         [](const auto&) { return std::string("PipeWire"); });

}  // namespace
}  // namespace klangvik_test
