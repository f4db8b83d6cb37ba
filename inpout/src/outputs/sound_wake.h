// How a write reaches the sound thread without waiting for it.
//
// While the stream plays, the sound thread looks at the queue of writes
// every kLookNs by a timer of its own, so a write needs no wake at all: it
// is taken at the next look, long before the sample its stamp maps to
// (kMarginUs in pulse_backend.cpp). Waking a thread on another core from
// the writer's call (an eventfd write and the cross-core interrupt behind
// it) cost the call up to 180 µs now and then on a two-core machine, where
// a write into a queue alone costs well under a microsecond. Only a write
// that finds the sound thread not looking (the stream asleep, or the
// thread overdue) wakes it.
//
// The sound thread runs realtime, so when it is woken on the core the
// writing thread runs on, the kernel hands it that core at once: the
// writer's call then lasts as long as the sound thread works (rendering a
// 40 ms stream again takes about 0.6 ms, more under load). A woken realtime
// thread goes back to the core it last ran on unless a realtime thread runs
// there, so it often lands on the writer's, on two cores and on fifteen.
// So the sound thread is kept off the writer's core. While it looks, it
// keeps itself off: each write says where it was made (a store, no system
// call), and at each look the thread narrows the cores it may use to the
// others where the writer has moved. Only a write that wakes the thread
// narrows them itself first, since that wake places the thread at once; a
// narrowing costs the caller 15-50 us on this kind of machine, so a write
// that needs no wake must not make one. On a single core there is nowhere
// else to go, and it wakes as before.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace inpout {

class SoundWake {
 public:
  // How often the sound thread looks at the queue while it looks, and how
  // late a look may be before a write wakes the thread after all.
  static constexpr int64_t kLookNs = 1'000'000;
  static constexpr int64_t kOverdueNs = 500'000;

  // The cores the sound thread may use are those of the thread making this
  // (it starts the thread that starts the sound thread, which inherits them).
  SoundWake();
  ~SoundWake();
  SoundWake(const SoundWake&) = delete;
  SoundWake& operator=(const SoundWake&) = delete;

  // The eventfd the sound thread's loop watches; -1 if none could be made,
  // and then fd_errno() is why.
  int fd() const { return fd_; }
  int fd_errno() const { return fd_errno_; }
  // The timer the sound thread's loop watches while it looks; -1 if none
  // could be made (then every write wakes, as without it).
  int look_fd() const { return look_fd_; }

  // Writer (one at a time: the card's lock), after the write is queued, at
  // its stamp: nothing but a note of the caller's core where the sound
  // thread looks soon enough, else one wake for a burst of writes, the
  // sound thread first kept off the caller's core where there is another.
  // Takes no lock and never waits for the sound thread.
  void Wake(int64_t now_ns);

  // Sound thread: this is the thread to wake (again after a reconnect).
  void Adopt();
  // Before the sound thread ends: no thread to keep off a core, none that
  // looks.
  void Forget();
  // Sound thread, woken: drains the eventfd and lets the next write wake
  // it again; keeps itself off the writer's core.
  void Woken();

  // Sound thread: whether it looks now.
  bool looking() const { return next_look_ns_.load(std::memory_order_relaxed) != 0; }
  // Sound thread: looks at the queue every kLookNs from now on.
  void StartLooking(int64_t now_ns);
  // Sound thread, at the timer: drains it; the next look is due. Keeps
  // itself off the core of the writer's last write.
  void Looked(int64_t now_ns);
  // Sound thread: no more looks; writes wake it again. A write queued while
  // this ran may have counted on a look: the caller looks at the queue once
  // more after this returns, and calls Raise if it holds anything.
  void StopLooking();
  // The wake itself, once for a burst; the sound thread calls it for a
  // write that counted on a look it stopped.
  void Raise();

 private:
  // Narrows the sound thread's cores to all but `core` where they are not
  // so already (the writer's call, or the sound thread's own).
  void KeepOff(int core);

  const int fd_;
  int fd_errno_ = 0;
  int look_fd_ = -1;
  cpu_set_t cores_;  // set once, in the constructor
  bool can_move_ = false;
  std::atomic<bool> pending_{false};
  std::atomic<pid_t> tid_{0};
  // When the sound thread looks next; 0 while it does not look.
  std::atomic<int64_t> next_look_ns_{0};
  // The core of the writer's last write, and the core the sound thread's
  // cores leave out now (-1: none yet, or a new sound thread).
  std::atomic<int> writer_core_{-1};
  std::atomic<int> kept_off_{-1};
};

}  // namespace inpout
