// How late a realtime thread wakes on this machine. A thread at the lowest
// realtime priority asks to wake every millisecond and notes each wake-up
// that came much later; a sound stream that holds less than such a stall
// runs dry whatever the card does. On a virtual machine the host may hold
// up all of its processors at once, so these stalls are the machine's own
// and worth reporting beside the gaps they cause.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace klangvik_test {

class WakeProbe {
 public:
  struct Stall {
    int64_t at_ns;    // when the late wake-up was due (steady clock)
    int64_t late_ns;  // how late it came
  };
  // Wake-ups later than this are noted.
  static constexpr int64_t kNotedNs = 2'000'000;

  WakeProbe();
  ~WakeProbe();
  WakeProbe(const WakeProbe&) = delete;
  WakeProbe& operator=(const WakeProbe&) = delete;

  // False when the thread could not have realtime priority; it then runs
  // as an ordinary thread and its figures say less.
  bool realtime() const { return realtime_.load(); }

  // The longest stall due within [from_ns, to_ns]; 0 when none was noted.
  int64_t LongestNs(int64_t from_ns, int64_t to_ns) const;
  std::vector<Stall> Stalls() const;

 private:
  void Run();

  std::atomic<bool> stop_{false};
  std::atomic<bool> realtime_{false};
  mutable std::mutex mutex_;
  std::vector<Stall> stalls_;
  std::thread thread_;
};

}  // namespace klangvik_test
