// What every write-only chip on a device needs, written once: the status
// register answered from the card's own timers, the address latch, and a
// writer thread that takes the program's writes from a queue that never
// drops and hands them to the device at the program's pace.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/card.h"

namespace inpout {

// A data write as the program made it, stamped on the steady clock.
struct DeviceWrite {
  int64_t stamp_ns;
  uint16_t addr;  // bank × 0x100 + register
  uint8_t val;
};

// Which channels are keyed on, from the writes seen so far: key-on bit 5 of
// 0xB0..0xB8 (both banks), and the five drums of 0xBD in rhythm mode.
class KeyState {
 public:
  void Write(uint16_t addr, uint8_t val);
  bool any() const { return keyed_ != 0 || drums_ != 0; }

 private:
  uint32_t keyed_ = 0;
  uint8_t drums_ = 0;
};

// When each write goes to the device. A device takes a write at most as
// fast as its wire allows, so writes made in a burst (the program's
// start-up, or everything made during a board's boot wait) leave late.
// While any channel sounds, every write keeps the lateness of the latest
// one, so a note's key-off leaves exactly as long after its key-on as the
// program wrote them; once all channels are off, lateness drops to what the
// wire forces, so the delay a burst caused does not stay.
class WritePacer {
 public:
  // The earliest time `w` may leave, given when the wire is free again.
  int64_t SendAt(const DeviceWrite& w, int64_t wire_free_ns) const;
  // `w` left at sent_ns.
  void Sent(const DeviceWrite& w, int64_t sent_ns);
  int64_t lateness_ns() const { return lateness_ns_; }

 private:
  KeyState keys_;
  int64_t lateness_ns_ = 0;
};

// One device: how its bytes or strobes reach the chip. Opened (and refused)
// on the program's thread at the first access; everything else runs on the
// writer thread.
class Wire {
 public:
  virtual ~Wire() = default;
  // For messages: "the OPL2 board on /dev/ttyACM0".
  virtual std::string name() const = 0;
  // Time from opening until the board listens (boards that reset on open).
  virtual int64_t boot_wait_ns() const { return 0; }
  // OPL3 chips first get 0x105 <- 0 (OPL2 mode): one left in OPL3 mode by
  // an earlier program routes no channel to its outputs after the
  // program's reset, which clears the output bits in 0xC0..0xC8.
  virtual bool opl3() const { return false; }
  // The board's own set-up, once, before the first write; false and the
  // reason when the device is gone. settle_ns: how long the chip needs
  // after it.
  virtual bool Start(int64_t* settle_ns, std::string* why) {
    *settle_ns = 0;
    (void)why;
    return true;
  }
  // Hands one write to the device; false and the reason when it is gone.
  virtual bool Send(uint16_t addr, uint8_t val, std::string* why) = 0;
  // How long the wire stays busy after Send returned (bytes the kernel
  // still sends at the port's rate); 0 when Send itself takes the time.
  virtual int64_t drain_ns() const = 0;
  // How far ahead of its time a write may be handed over while the wire is
  // still busy with earlier ones: the kernel's queue then holds it back,
  // and the writer's own wake-up delays cost no wire time. 0 when Send
  // drives the wire itself.
  virtual int64_t lead_ns() const { return 0; }

  // While the card shuts down, a device that takes nothing for a while is
  // given up instead of holding the process's end.
  void set_stopping(const std::atomic<bool>* stopping) { stopping_ = stopping; }

 protected:
  bool stopping() const { return stopping_ && stopping_->load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>* stopping_ = nullptr;
};

// The card in front of an opened device. Its writer thread starts here.
std::unique_ptr<Card> MakeDeviceCard(std::unique_ptr<Wire> wire);

}  // namespace inpout
