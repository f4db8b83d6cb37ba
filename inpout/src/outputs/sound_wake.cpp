#include "outputs/sound_wake.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace inpout {

SoundWake::SoundWake() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) fd_errno_ = errno;
  look_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  CPU_ZERO(&cores_);
  can_move_ = sched_getaffinity(0, sizeof cores_, &cores_) == 0 && CPU_COUNT(&cores_) > 1;
}

SoundWake::~SoundWake() {
  if (fd_ >= 0) close(fd_);
  if (look_fd_ >= 0) close(look_fd_);
}

void SoundWake::KeepOff(int core) {
  if (!can_move_ || core < 0 || core >= CPU_SETSIZE || !CPU_ISSET(core, &cores_)) return;
  if (kept_off_.load(std::memory_order_relaxed) == core) return;
  const pid_t tid = tid_.load(std::memory_order_acquire);
  if (tid == 0) return;
  cpu_set_t away = cores_;
  CPU_CLR(core, &away);
  // Should the writer and the sound thread narrow at once, each leaves out
  // a core the writer used; the next look puts the latest one right.
  if (sched_setaffinity(tid, sizeof away, &away) == 0) {
    kept_off_.store(core, std::memory_order_relaxed);
  }
}

void SoundWake::Wake(int64_t now_ns) {
  const int here = can_move_ ? sched_getcpu() : -1;
  if (writer_core_.load(std::memory_order_relaxed) != here) {
    writer_core_.store(here, std::memory_order_relaxed);
  }
  // Against StopLooking: either this sees that the thread no longer looks,
  // or the thread, looking at the queue after it stopped, sees the write.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const int64_t next = next_look_ns_.load(std::memory_order_relaxed);
  if (next != 0 && now_ns <= next + kOverdueNs) return;
  // The wake places the thread at once: not on this core.
  KeepOff(here);
  Raise();
}

void SoundWake::Raise() {
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
  }
}

void SoundWake::Adopt() {
  kept_off_.store(-1, std::memory_order_relaxed);
  tid_.store(gettid(), std::memory_order_release);
  KeepOff(writer_core_.load(std::memory_order_relaxed));
}

void SoundWake::Forget() {
  tid_.store(0, std::memory_order_release);
  next_look_ns_.store(0, std::memory_order_seq_cst);
}

void SoundWake::Woken() {
  uint64_t count = 0;
  if (fd_ >= 0) {
    [[maybe_unused]] ssize_t r = ::read(fd_, &count, sizeof count);
  }
  // Before the caller looks at the queue: either that look sees a write
  // queued meanwhile, or the write finds no wake pending and makes one.
  pending_.store(false, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  KeepOff(writer_core_.load(std::memory_order_relaxed));
}

void SoundWake::StartLooking(int64_t now_ns) {
  if (look_fd_ < 0) return;
  itimerspec every{};
  every.it_interval.tv_nsec = kLookNs;
  every.it_value.tv_nsec = kLookNs;
  if (timerfd_settime(look_fd_, 0, &every, nullptr) != 0) return;
  next_look_ns_.store(now_ns + kLookNs, std::memory_order_seq_cst);
}

void SoundWake::Looked(int64_t now_ns) {
  uint64_t expired = 0;
  [[maybe_unused]] ssize_t r = ::read(look_fd_, &expired, sizeof expired);
  // Not where Forget or StopLooking has just said that nobody looks.
  int64_t seen = next_look_ns_.load(std::memory_order_relaxed);
  if (seen != 0) {
    next_look_ns_.compare_exchange_strong(seen, now_ns + kLookNs, std::memory_order_seq_cst);
  }
  KeepOff(writer_core_.load(std::memory_order_relaxed));
}

void SoundWake::StopLooking() {
  if (look_fd_ >= 0) {
    const itimerspec off{};
    timerfd_settime(look_fd_, 0, &off, nullptr);
  }
  next_look_ns_.store(0, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace inpout
