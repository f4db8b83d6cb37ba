// The emulated chip as the program sees it: address latch, status and
// timers answered here, register writes stamped and passed to the output.
// Both register sets of an OPL3 reach the output; a core that emulates an
// OPL2 has no second set, and writes to it are dropped (said once).
#include "emulated/emulated_card.h"

#include <atomic>
#include <mutex>

#include "common/card.h"
#include "common/clock.h"
#include "common/diagnostics.h"
#include "emulated/opl_bus.h"

namespace inpout {
namespace {

class EmulatedCard final : public Card {
 public:
  EmulatedCard(std::unique_ptr<ChipOutput> output, std::string no_second_set)
      : timers_(no_second_set.empty()),
        output_(std::move(output)),
        no_second_set_(std::move(no_second_set)) {
    idle_status_.store(timers_.Status(0), std::memory_order_relaxed);
  }

  void Out(uint16_t port, uint8_t value) override {
    // Stamped under the lock, so that stamps reach the output in order.
    std::lock_guard lock(mu_);
    uint16_t addr = 0;
    if (!latch_.Out(port, value, &addr)) return;
    if (addr > 0xFF && !no_second_set_.empty()) {
      if (!said_no_second_set_) Warn(no_second_set_);
      said_no_second_set_ = true;
      return;
    }
    const bool to_output = output_ && !shut_down_;
    if (to_output) output_->BeginWrite();
    const int64_t now = SteadyNowNs();
    timers_.Write(addr, value, now);
    // Only register 4 starts, stops or clears the timers.
    if (addr == 0x04) {
      idle_status_.store(timers_.running() ? kTimeDependent : timers_.Status(now),
                         std::memory_order_release);
    }
    if (to_output) output_->Write({now, addr, value});
  }

  uint8_t In(uint16_t port) override {
    if (port != kAddressPort) return kOpenBus;
    // While no timer runs the status changes only with a write to register
    // 4: it is read without the lock, as a program's start-up makes some
    // twelve thousand status reads only to wait.
    const int status = idle_status_.load(std::memory_order_acquire);
    if (status != kTimeDependent) [[likely]]
      return static_cast<uint8_t>(status);
    return TimedStatus();
  }

  void Shutdown() override {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    if (output_) output_->Shutdown();
  }

 private:
  static constexpr int kTimeDependent = -1;

  // Kept out of line, so that the idle read above needs no stack frame.
  [[gnu::noinline]] uint8_t TimedStatus() {
    std::unique_lock lock(mu_);
    return ReadStatus(timers_, lock);
  }

  std::mutex mu_;  // the program may call from more than one thread
  AddressLatch latch_;
  OplTimers timers_;
  // The status while no timer runs, set under mu_ with each write that can
  // change it; kTimeDependent while a timer runs.
  std::atomic<int> idle_status_{kTimeDependent};
  std::unique_ptr<ChipOutput> output_;
  const std::string no_second_set_;  // empty for an OPL3
  bool said_no_second_set_ = false;
  bool shut_down_ = false;
};

}  // namespace

std::unique_ptr<Card> MakeEmulatedCard(std::unique_ptr<ChipOutput> output,
                                       std::string no_second_set) {
  return std::make_unique<EmulatedCard>(std::move(output), std::move(no_second_set));
}

}  // namespace inpout
