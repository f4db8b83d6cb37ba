// A private PulseAudio server with one null sink, started and stopped by a
// test (or a benchmark) by its process id, and a recorder of that sink's
// monitor that stamps what it reads with the steady clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace klangvik_test {

class PulseServer {
 public:
  static constexpr int kRate = 48000;
  static constexpr const char* kSink = "klangvik_test";

  PulseServer() = default;
  ~PulseServer() { Stop(); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Starts the server in a fresh runtime folder and waits until it answers.
  // Returns false (and says why) if it cannot.
  bool Start(std::string* error);
  // Ends the server by its process id and removes its folder.
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // For PULSE_SERVER, e.g. "unix:/tmp/klangvik-pulse-XXXX/native".
  std::string address() const { return "unix:" + dir_ + "/native"; }
  // Variables a client process needs to reach this server only.
  std::vector<std::pair<std::string, std::string>> ClientEnv() const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

// Records the null sink's monitor, mono s16 at kRate, in 4 ms reads.
class MonitorRecorder {
 public:
  ~MonitorRecorder() { Stop(); }
  bool Start(const PulseServer& server, std::string* error);
  void Stop();
  // Waits until what the sink played up to now has been read (reads
  // returning 20 ms after the call), at most 5 s. False if it never did.
  bool CatchUp();

  // Whole recording, full scale = 1.
  std::vector<double> Samples() const;
  // Steady-clock time (ns) at which sample i had been read: the latest
  // moment it can have left the sink. Valid for 0 <= i < Samples().size().
  double ReadTimeNs(size_t i) const;

 private:
  void Run();
  void* simple_ = nullptr;  // pa_simple
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<int16_t> samples_;
  std::vector<std::pair<size_t, int64_t>> reads_;  // (samples so far, steady ns)
};

// Runs of near-silence of at least min_samples inside [from, to) of x:
// (start, length) pairs. A note that sounds never stays within one step
// of zero that long; a sound server that ran dry inserts exact zeros.
std::vector<std::pair<size_t, size_t>> FindGaps(const std::vector<double>& x, size_t from,
                                                size_t to, size_t min_samples);

}  // namespace klangvik_test
