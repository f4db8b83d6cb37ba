// The emulated chip as the program sees it: address latch, status and
// timers answered here, register writes stamped and passed to the output.
#include "emulated/emulated_card.h"

#include <mutex>

#include "common/card.h"
#include "common/clock.h"
#include "emulated/opl_bus.h"

namespace inpout {
namespace {

class EmulatedCard final : public Card {
 public:
  explicit EmulatedCard(std::unique_ptr<ChipOutput> output) : output_(std::move(output)) {}

  void Out(uint16_t port, uint8_t value) override {
    if (port == kAddressPort) {
      std::lock_guard lock(mu_);
      address_ = value;
      return;
    }
    if (port != kDataPort) return;
    // Stamped under the lock, so that stamps reach the output in order.
    std::lock_guard lock(mu_);
    const bool to_output = output_ && !shut_down_;
    if (to_output) output_->BeginWrite();
    const int64_t now = SteadyNowNs();
    timers_.Write(address_, value, now);
    if (to_output) output_->Write({now, address_, value});
  }

  uint8_t In(uint16_t port) override {
    if (port != kAddressPort) return kOpenBus;
    std::lock_guard lock(mu_);
    return timers_.Status(timers_.running() ? SteadyNowNs() : 0);
  }

  void Shutdown() override {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    if (output_) output_->Shutdown();
  }

 private:
  std::mutex mu_;  // the program may call from more than one thread
  uint8_t address_ = 0;
  OplTimers timers_;
  std::unique_ptr<ChipOutput> output_;
  bool shut_down_ = false;
};

}  // namespace

std::unique_ptr<Card> MakeEmulatedCard(std::unique_ptr<ChipOutput> output) {
  return std::make_unique<EmulatedCard>(std::move(output));
}

}  // namespace inpout
