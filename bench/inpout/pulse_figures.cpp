#include "pulse_figures.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/card.h"
#include "emulated/emulated_card.h"
#include "emulated/renderer.h"
#include "outputs/measurements.h"
#include "outputs/outputs.h"
#include "program_sequence.h"
#include "pulse_server.h"
#include "signal_analysis.h"
#include "wake_probe.h"

namespace inpout_bench {
namespace {

using klangvik_test::ExpectedPitch;
using klangvik_test::FindGaps;
using klangvik_test::MonitorRecorder;
using klangvik_test::PulseServer;
using klangvik_test::WakeProbe;

constexpr int kFnum = 577, kBlock = 4;

Figure One(const std::string& name, double v, const std::string& unit) {
  return Figure{name, v, v, v, unit};
}

// The load of a busy desktop on this machine: a loop writing 256 MiB to
// disk with fsync, and a loop starting /bin/true. Its own process group,
// ended by that group's id; the file is removed.
class Load {
 public:
  void Start() {
    file_ = std::string(std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR")
                                                                        : "/var/tmp") +
            "/klangvik-load-" + std::to_string(getpid());
    const std::string script = "trap 'kill 0' TERM; while :; do dd if=/dev/zero of='" + file_ +
                               "' bs=1M count=256 conv=fsync status=none; done & "
                               "while :; do /bin/true; done & wait";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    unlink(file_.c_str());
  }
  ~Load() { Stop(); }

 private:
  pid_t pid_ = -1;
  std::string file_;
};

struct Note {
  int phase;  // 0 quiet, 1 loaded, 2 after
  int64_t on_ns, off_ns;
  int period_frames;  // in use at key-on
  int held_frames;    // asked of the server at key-on
  uint32_t dropouts_before = 0, dropouts_after = 0;
  double delay_ms = NAN, length_error_ms = NAN;
  int gaps = 0;
  double stall_ms = 0;  // the machine's longest while the note played
};

void SpinUntil(int64_t t) {
  while (inpout::SteadyNowNs() < t) {
  }
}

}  // namespace

bool RunPulseFigures(const PulseOptions& o, std::vector<Figure>* out) {
  PulseServer server(o.server);
  // "PulseAudio", "PipeWire", or "PipeWire (SDL's own client)".
  const std::string name = std::string(klangvik_test::ServerName(o.server)) +
                           (o.sdl_driver == "pipewire" ? " (SDL's own client)" : "");
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "pulse figures: %s\n", error.c_str());
    return false;
  }
  MonitorRecorder rec;
  if (!rec.Start(server, &error)) {
    std::fprintf(stderr, "pulse figures: %s\n", error.c_str());
    return false;
  }
  // This process's card reaches this server only; what ran before (and
  // runs after, such as programs this process starts) keeps its own.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [k, v] : server.ClientEnv(o.sdl_driver)) {
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(k.c_str(), v.c_str(), 1);
  }
  auto card = inpout::MakeEmulatedCard(inpout::OpenSoundOutput(inpout::ChipCore::kDefault));
  auto write = [&](int reg, int val) {
    card->Out(0x388, reg);
    card->Out(0x389, val);
  };
  for (const auto& [reg, val] : klangvik_test::StartupSequence()) write(reg, val);
  write(0xA0, kFnum & 0xFF);
  usleep(500000);

  WakeProbe probe;
  std::vector<Note> notes;
  Load load;
  int64_t load_start = 0;
  const double phase_s[3] = {o.quiet_seconds, o.loaded_seconds, o.after_seconds};
  for (int phase = 0; phase < 3; ++phase) {
    if (phase == 1 && phase_s[1] > 0) {
      load.Start();
      load_start = inpout::SteadyNowNs();
    }
    if (phase == 2 && load_start) {
      load.Stop();
    }
    const int64_t end = inpout::SteadyNowNs() + static_cast<int64_t>(phase_s[phase] * 1e9);
    while (inpout::SteadyNowNs() < end) {
      const inpout::SoundOutputStats now = inpout::GetSoundOutputStats();
      Note n{phase, 0, 0, now.period_frames, now.held_frames};
      n.dropouts_before = now.dropouts;
      card->Out(0x388, 0xB0);
      n.on_ns = inpout::SteadyNowNs();
      card->Out(0x389, 0x20 | kBlock << 2 | kFnum >> 8);
      SpinUntil(n.on_ns + static_cast<int64_t>(o.note_ms * 1e6));
      card->Out(0x388, 0xB0);
      n.off_ns = inpout::SteadyNowNs();
      card->Out(0x389, 0);  // the program's key-off
      n.dropouts_after = inpout::GetSoundOutputStats().dropouts;
      notes.push_back(n);
      usleep(static_cast<useconds_t>(o.rest_ms * 1000));
    }
  }
  load.Stop();
  usleep(300000);
  const inpout::SoundOutputStats stats = inpout::GetSoundOutputStats();
  card->Shutdown();
  rec.CatchUp();
  rec.Stop();
  server.Stop();
  for (const auto& [k, v] : saved) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }

  const std::vector<double> x = rec.Samples();
  const double rate = PulseServer::kRate;
  const double period = rate / ExpectedPitch(kFnum, kBlock);
  // Lengths are timed by when the sink played a note's first and last
  // samples, which holds however fast the sink really plays.
  const double sink_rate = rec.SinkRate();
  size_t from = 0;
  for (Note& n : notes) {
    // The first sample that can have left the sink after the key-on.
    while (from < x.size() && rec.ReadTimeNs(from) < n.on_ns) from += 16;
    size_t onset = from;
    const size_t limit = std::min(x.size(), from + static_cast<size_t>(2.0 * rate));
    while (onset + 1 < limit && std::abs(x[onset + 1] - x[onset]) < 0.02) ++onset;
    if (onset + 1 >= limit) continue;
    ++onset;  // past the band limit's ringing ahead of the key-on
    n.delay_ms = (rec.ReadTimeNs(onset) - n.on_ns) / 1e6;
    const double written = (n.off_ns - n.on_ns) / 1e6;
    const size_t stop = klangvik_test::FindPeriodicityBreak(x, onset, period, 0.25);
    if (stop < x.size()) {
      n.length_error_ms = (rec.ReadTimeNs(stop) - rec.ReadTimeNs(onset)) / 1e6 - written;
    }
    n.gaps = static_cast<int>(
        FindGaps(x, onset, onset + static_cast<size_t>(written * rate / 1000), 24).size());
    from = onset + static_cast<size_t>(written * rate / 1000);
    n.stall_ms = probe.LongestNs(n.on_ns, n.off_ns + static_cast<int64_t>(n.delay_ms * 1e6)) / 1e6;
    if (o.verbose && &n != &notes.front()) {
      // What happened in the rest before it: a dropout there is heard only
      // as a longer stream.
      const Note& before = (&n)[-1];
      std::fprintf(stderr, "  rest: dropouts seen %u, machine stalled %.1f ms\n",
                   n.dropouts_before - before.dropouts_after,
                   probe.LongestNs(before.off_ns, n.on_ns) / 1e6);
    }
    if (o.verbose) {
      std::fprintf(
          stderr,
          "note phase %d at %.1f s: period %d, held %d, delay %.2f ms, length %+.2f ms, gaps %d, "
          "dropouts seen %u, machine stalled %.1f ms\n",
          n.phase, (n.on_ns - notes[0].on_ns) / 1e9, n.period_frames, n.held_frames, n.delay_ms,
          n.length_error_ms, n.gaps, n.dropouts_after - n.dropouts_before, n.stall_ms);
    }
  }

  const char* phase_name[3] = {"quiet", "loaded", "after load"};
  int64_t last_loaded_gap = 0;
  int last_loaded_period = 0, last_loaded_held = 0;
  for (int phase = 0; phase < 3; ++phase) {
    std::vector<double> delay, length;
    double keyed_min = 0;
    int gaps = 0, gaps_unstalled = 0;
    int64_t phase_from = INT64_MAX, phase_to = 0;
    for (const Note& n : notes) {
      if (n.phase != phase) continue;
      if (!std::isnan(n.delay_ms)) delay.push_back(n.delay_ms);
      if (!std::isnan(n.length_error_ms)) length.push_back(std::abs(n.length_error_ms));
      keyed_min += (n.off_ns - n.on_ns) / 60e9;
      gaps += n.gaps;
      if (n.stall_ms < kStallMs) gaps_unstalled += n.gaps;
      phase_from = std::min(phase_from, n.on_ns);
      phase_to = std::max(phase_to, n.off_ns);
      if (phase == 1 && n.gaps) last_loaded_gap = n.off_ns;
      if (phase == 1) last_loaded_period = n.period_frames;
      if (phase == 1) last_loaded_held = n.held_frames;
    }
    if (keyed_min <= 0) continue;
    const std::string p = phase_name[phase];
    out->push_back(Summarize("key-on to sound at the " + name + " sink, " + p, delay, "ms"));
    out->push_back(Summarize("note length error through " + name + ", " + p, length, "ms"));
    out->push_back(One("gaps >= 0.5 ms inside keyed notes, " + p, gaps / keyed_min, "per minute"));
    // What the machine itself did meanwhile, and the gaps it does not explain.
    std::vector<double> stalls;
    int long_stalls = 0;
    for (const WakeProbe::Stall& s : probe.Stalls()) {
      if (s.at_ns < phase_from || s.at_ns > phase_to) continue;
      stalls.push_back(s.late_ns / 1e6);
      if (s.late_ns >= kStallMs * 1e6) ++long_stalls;
    }
    const double phase_min = (phase_to - phase_from) / 60e9;
    out->push_back(One("machine: realtime wake-ups >= 5 ms late, " + p,
                       phase_min > 0 ? long_stalls / phase_min : 0, "per minute"));
    out->push_back(One("machine: latest realtime wake-up, " + p,
                       stalls.empty() ? 0 : *std::max_element(stalls.begin(), stalls.end()), "ms"));
    out->push_back(One("gaps in notes the machine did not stall >= 5 ms in, " + p,
                       gaps_unstalled / keyed_min, "per minute"));
  }
  if (load_start) {
    out->push_back(One("under load: last gap after the load began",
                       last_loaded_gap ? (last_loaded_gap - load_start) / 1e9 : 0, "s"));
    out->push_back(One("under load: period the stream grew to",
                       last_loaded_period * 1000.0 / std::max(1, stats.rate), "ms"));
    out->push_back(One("under load: what the server was asked to hold",
                       last_loaded_held * 1000.0 / std::max(1, stats.rate), "ms"));
    std::vector<double> late_delay;
    for (const Note& n : notes) {
      if (n.phase == 1 && n.on_ns > last_loaded_gap && !std::isnan(n.delay_ms)) {
        late_delay.push_back(n.delay_ms);
      }
    }
    out->push_back(Summarize("under load: key-on to sound once it held", late_delay, "ms"));
  }
  out->push_back(One(name + " sink: rate played against 48000 Hz",
                     (sink_rate / PulseServer::kRate - 1) * 1e6, "ppm"));
  out->push_back(One("stream: dropouts seen by the card", stats.dropouts, "times"));
  out->push_back(One("stream: changes of its size", stats.resizes, "times"));
  out->push_back(One("stream: parts sent again for a write", stats.rewrites, "times"));
  out->push_back(One("stream: writes too late for their time", stats.late_writes, "times"));
  out->push_back(One("stream: a write's margin at the end",
                     stats.delay_frames * 1000.0 / std::max(1, stats.rate), "ms"));
  out->push_back(One("stream: period at the end",
                     stats.period_frames * 1000.0 / std::max(1, stats.rate), "ms"));
  out->push_back(One("stream: what the server was asked to hold at the end",
                     stats.held_frames * 1000.0 / std::max(1, stats.rate), "ms"));
  return true;
}

}  // namespace inpout_bench
