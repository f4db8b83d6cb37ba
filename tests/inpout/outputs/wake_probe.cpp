#include "wake_probe.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>

namespace klangvik_test {
namespace {

int64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

WakeProbe::WakeProbe() : thread_([this] { Run(); }) {}

WakeProbe::~WakeProbe() {
  stop_.store(true);
  thread_.join();
}

void WakeProbe::Run() {
  // Below the sound server's and the card's audio threads, above every
  // ordinary one: it sees what the machine does, not what they do.
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  realtime_.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0);
  int64_t due = MonotonicNs();
  while (!stop_.load(std::memory_order_relaxed)) {
    due += 1'000'000;
    const timespec ts{static_cast<time_t>(due / 1'000'000'000),
                      static_cast<long>(due % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    const int64_t now = MonotonicNs();
    if (now - due > kNotedNs) {
      std::lock_guard<std::mutex> lock(mutex_);
      stalls_.push_back({due, now - due});
    }
    // One stall is one entry, not a run of catch-up wake-ups.
    due = std::max(due, now);
  }
}

int64_t WakeProbe::LongestNs(int64_t from_ns, int64_t to_ns) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t longest = 0;
  for (const Stall& s : stalls_) {
    if (s.at_ns + s.late_ns >= from_ns && s.at_ns <= to_ns) longest = std::max(longest, s.late_ns);
  }
  return longest;
}

std::vector<WakeProbe::Stall> WakeProbe::Stalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stalls_;
}

}  // namespace klangvik_test
