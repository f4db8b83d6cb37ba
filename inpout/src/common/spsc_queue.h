// Single-producer single-consumer ring of fixed capacity. The audio thread
// consumes it, so it never allocates or locks after construction.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace inpout {

template <typename T>
class SpscQueue {
 public:
  // capacity is rounded up to a power of two.
  explicit SpscQueue(size_t capacity) {
    size_t c = 1;
    while (c < capacity) c <<= 1;
    mask_ = c - 1;
    // Not zeroed: a slot is always written before it is read, and leaving
    // the pages untouched keeps a large ring from costing milliseconds of
    // page faults when the card opens.
    slots_ = std::make_unique_for_overwrite<T[]>(c);
  }

  size_t capacity() const { return mask_ + 1; }

  // Consumer, off the producer's way: maps the ring's pages in now, so that
  // no push takes a page fault (a fresh page costs the producer's call
  // 2-50 us on a VM, once per 4 KiB of slots). The kernel fills in page
  // tables only: slots already written keep their values. False where the
  // kernel cannot (before Linux 5.14); pushes then fault as before. The
  // partial pages at either end are left to the pushes.
  bool Populate() const {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(slots_.get());
    const uintptr_t begin = (first + page - 1) & ~(page - 1);
    const uintptr_t end = (first + capacity() * sizeof(T)) & ~(page - 1);
    if (end <= begin) return true;
    return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
  }

  // Producer. Returns false when full; the caller decides whether to wait.
  bool TryPush(const T& v) {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_cache_ > mask_) {
      tail_cache_ = tail_.load(std::memory_order_acquire);
      if (head - tail_cache_ > mask_) return false;
    }
    slots_[head & mask_] = v;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Consumer: the oldest element, or nullptr when empty.
  const T* Front() {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_cache_) {
      head_cache_ = head_.load(std::memory_order_acquire);
      if (tail == head_cache_) return nullptr;
    }
    return &slots_[tail & mask_];
  }

  void Pop() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  static constexpr size_t kLine = 64;
  std::unique_ptr<T[]> slots_;
  size_t mask_ = 0;
  alignas(kLine) std::atomic<size_t> head_{0};
  size_t tail_cache_ = 0;  // producer's view of tail_
  alignas(kLine) std::atomic<size_t> tail_{0};
  size_t head_cache_ = 0;  // consumer's view of head_
};

}  // namespace inpout
