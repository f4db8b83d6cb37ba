// A private sound server that speaks the PulseAudio protocol, with one null
// sink, started and stopped by a test (or a benchmark) by its process ids,
// and a recorder of that sink's monitor that stamps what it reads with the
// steady clock. The server is PulseAudio itself, or PipeWire with its
// session manager and its pulse server, as Debian's desktops run it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace klangvik_test {

enum class ServerKind { kPulseAudio, kPipeWire };

// "PulseAudio" or "PipeWire".
const char* ServerName(ServerKind kind);

class PulseServer {
 public:
  static constexpr int kRate = 48000;
  static constexpr const char* kSink = "klangvik_test";
  // A second null sink, for moving a stream (set_second_sink).
  static constexpr const char* kOtherSink = "klangvik_other";

  explicit PulseServer(ServerKind kind = ServerKind::kPulseAudio) : kind_(kind) {}
  ~PulseServer() { Stop(); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Whether every program this kind of server needs is on PATH; if not,
  // *missing names the first that is not.
  static bool Installed(ServerKind kind, std::string* missing);

  // Before Start: the server suspends a sink that nothing plays to after a
  // second (PulseAudio's module-suspend-on-idle, as desktops load it;
  // PipeWire's session manager does so by itself after five).
  void set_suspend_on_idle(bool on) { suspend_on_idle_ = on; }
  // Before Start: a second null sink, kOtherSink, besides kSink (which
  // stays the default).
  void set_second_sink(bool on) { second_sink_ = on; }

  // Starts the server in a fresh runtime folder and waits until it answers
  // (for PipeWire: until its session manager links streams to the sinks).
  // Returns false (and says why) if it cannot.
  bool Start(std::string* error);
  // Ends the server's processes by their ids, newest first, and removes
  // its folder.
  void Stop();
  // Ends the server's processes at once (SIGKILL, newest first), as a
  // crash would, and leaves their folder and sockets behind.
  void Kill();
  // After Kill: starts the same server again in the same folder, on the
  // same sockets.
  bool Restart(std::string* error);
  bool running() const { return !children_.empty(); }
  ServerKind kind() const { return kind_; }
  // The process that serves the pulse protocol: pulseaudio, or
  // pipewire-pulse.
  pid_t pid() const { return children_.empty() ? -1 : children_.back().pid; }
  // PipeWire's core, which SDL's own PipeWire client talks to; for
  // PulseAudio the same as pid().
  pid_t core_pid() const { return children_.empty() ? -1 : children_.front().pid; }

  // For PULSE_SERVER, e.g. "unix:/tmp/klangvik-pulse-XXXX/native".
  std::string address() const;
  // Variables a client process needs to reach this server only, its SDL
  // using the given audio driver ("pulseaudio", or for PipeWire also
  // "pipewire", SDL's own client of it).
  std::vector<std::pair<std::string, std::string>> ClientEnv(
      const std::string& sdl_driver = "pulseaudio") const;

  // Runs pactl against this server; what it printed, errors included.
  std::string Pactl(const std::string& args) const;
  // What a desktop does to send a stream elsewhere.
  enum class Change {
    kMoveStream,      // pactl move-sink-input: the first playback stream
    kSetDefaultSink,  // pactl set-default-sink: streams nobody routed follow
  };
  // Makes the change towards `sink` and waits until the server reports the
  // first playback stream there (through PipeWire: and its graph links it
  // there and not to where it played): within 500 ms each time, asked at
  // most three times (*asked: how many). "" once it is there; else what
  // went wrong.
  std::string MoveStream(Change change, const std::string& sink, int* asked) const;
  // What is linked to what, for failure messages: for PipeWire its graph's
  // links (pw-link -l), for PulseAudio the streams and where they play.
  std::string Links() const;

 private:
  struct Child {
    std::string program;
    pid_t pid;
  };
  bool StartPulseAudio(std::string* error);
  bool StartPipeWire(std::string* error);
  // In PipeWire's links (Links()): something is linked into the sink's
  // playback ports.
  static bool PlayedInto(const std::string& links, const std::string& sink);
  // Starts argv[0] from PATH with this server's private environment, its
  // output going to <folder>/<program>.log.
  bool Spawn(const std::vector<std::string>& argv, std::string* error);
  // Waits up to 10 s until the socket answers; false with *error if it
  // does not or a child ended.
  bool WaitForSocket(const std::string& path, std::string* error);
  // False with *error if a child has ended.
  bool ChildrenAlive(std::string* error);
  // Waits up to 10 s until the pulse server names kSink its default sink.
  bool WaitForDefaultSink(std::string* error);
  // Waits about 10 s (at most 40) until a recorder of each sink's monitor
  // is linked.
  bool WaitForSinksLinkable(std::string* error);
  std::string LastLogLine(const std::string& program) const;

  ServerKind kind_;
  bool suspend_on_idle_ = false;
  bool second_sink_ = false;
  std::vector<Child> children_;
  std::string dir_;
};

// Records the null sink's monitor, mono s16 at kRate, in 4 ms reads.
class MonitorRecorder {
 public:
  ~MonitorRecorder() { Stop(); }
  // sink: whose monitor. let_sink_sleep: the recording does not keep the
  // sink awake (a desktop's level meter does not either), so that a
  // server that suspends idle sinks suspends this one; while it sleeps
  // nothing is read, and Start does not wait for the first read.
  // pinned: the recording stays at this sink's monitor when the default
  // sink changes, where a server otherwise moves it with the default
  // source (PulseAudio does, and so does PipeWire's session manager).
  bool Start(const PulseServer& server, std::string* error,
             const std::string& sink = PulseServer::kSink, bool let_sink_sleep = false,
             bool pinned = false);
  // As Start, for a server the case kills while this records. pa_simple's
  // reader would wait forever then: libpulse 16 tears the connection down
  // waiting for a block pa_simple_read still holds between reads, under
  // the lock pa_simple_read waits for. The asynchronous reader holds none.
  bool StartOnServerThatDies(const PulseServer& server, std::string* error);
  void Stop();
  // Waits until what the sink played up to now has been read (reads
  // returning 20 ms after the call), at most 5 s. False if it never did.
  bool CatchUp();

  // Whole recording, full scale = 1.
  std::vector<double> Samples() const;
  // For long recordings: samples [from, to) by their number since the
  // start (to is clamped to size()), and how many were recorded. Forget
  // drops those before `before` (later numbers stay as they were; a
  // dropped one reads as 0).
  std::vector<double> Samples(size_t from, size_t to) const;
  size_t size() const;
  void Forget(size_t before);
  // Steady-clock time (ns) at which sample i had been read: the latest
  // moment it can have left the sink. Valid for 0 <= i < Samples().size().
  double ReadTimeNs(size_t i) const;
  // The rate at which the sink really played, by the steady clock: a sound
  // server's own timer need not keep the nominal rate (PulseAudio's null
  // sink was measured a few hundred parts per million fast at short
  // latencies). From the tightest reads of the first and last five steady
  // seconds; kRate where there are too few of them. A figure for long
  // runs: over ten seconds a read that comes a millisecond late is
  // already 100 ppm.
  double SinkRate() const;

 private:
  void Run();
  bool StartAsync(const PulseServer& server, std::string* error, const std::string& sink, int flags,
                  bool wait_for_first_read);
  void RunAsync(std::string address, std::string monitor, int flags);
  void Add(const int16_t* data, size_t n);
  bool WaitForFirstRead(std::string* error);
  void* simple_ = nullptr;  // pa_simple
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<int16_t> samples_;  // from number offset_ on
  size_t offset_ = 0;
  std::vector<std::pair<size_t, int64_t>> reads_;  // (samples so far, steady ns)
};

// Asks the server every 50 ms how much sound it holds queued for its
// playback streams (the largest, in microseconds), as `pactl list
// sink-inputs` shows it: the length of the stream a client keeps there.
class QueueProbe {
 public:
  ~QueueProbe() { Stop(); }
  bool Start(const PulseServer& server, std::string* error);
  void Stop();
  // (steady ns, largest queue in us) for each answer with a stream.
  std::vector<std::pair<int64_t, int64_t>> Samples() const;
  // The largest queue the server reported between two steady times.
  int64_t MaxBetween(int64_t from_ns, int64_t to_ns) const;

 private:
  void Run(std::string address);
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::pair<int64_t, int64_t>> samples_;
};

// Runs of near-silence of at least min_samples inside [from, to) of x:
// (start, length) pairs. A note that sounds never stays within one step
// of zero that long; a sound server that ran dry inserts exact zeros.
std::vector<std::pair<size_t, size_t>> FindGaps(const std::vector<double>& x, size_t from,
                                                size_t to, size_t min_samples);

}  // namespace klangvik_test
