// The FM chip driver: every access to the chip, from one register write at
// the ports up to a whole note. Arguments are references, as the panel's
// variables are shared with a note while it sounds: a callee that reads an
// argument late sees the caller's variable at that moment.
#pragma once

#include <cstdint>

#include "platform/ports.h"
#include "timing/timed_wait.h"

namespace klangvik {

class Blaster {
 public:
  static constexpr int16_t kAddressPort = 0x388;  // status port when read
  static constexpr int16_t kDataPort = 0x389;
  static constexpr int16_t kAddressWaitReads = 6;
  static constexpr int16_t kDataWaitReads = 35;

  // Notes nest through the timed wait, each one holding a few stack frames
  // of the window's event dispatch; this keeps any burst of presses far
  // from the end of the stack. A press beyond it is ignored.
  static constexpr int kMaxNoteNesting = 32;

  // timeValue is the panel's time variable, read by every note.
  Blaster(PortAccess& ports, TimedWait& wait, const double& timeValue)
      : ports_(ports), wait_(wait), timeValue_(timeValue) {}

  // One register write: 43 port accesses, never interrupted by events.
  void Blasterwritereg(const int16_t& register_, const int16_t& nByte);

  int16_t Blastervoicetoreg(const int16_t& voice);
  void Blastersetupvoice(const int16_t& voice);
  void Blastermodulate(const int16_t& voice, const int16_t& volume);
  void Blastervolume(const int16_t& voice, const int16_t& volume);
  void Blastervoiceoff(const int16_t& voice);

  void Blasterresetcard();
  void BlasterInit();

  // Keys the note on, waits timeValue / 10 seconds while events are
  // handled, then keys off the channel that voice names after the wait.
  // Returns at once, writing nothing, when kMaxNoteNesting notes are
  // already sounding inside each other.
  void Blasterplaynote(const int16_t& voice, const int16_t& octave, const int16_t& note);

  int noteDepth() const { return noteDepth_; }

 private:
  PortAccess& ports_;
  TimedWait& wait_;
  const double& timeValue_;
  int noteDepth_ = 0;
};

}  // namespace klangvik
