// The small interface behind the two exported functions, and the pieces
// each backend file provides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "renderer.h"

namespace inpout {

// What answers the program's port accesses.
class Card {
 public:
  virtual ~Card() = default;
  virtual void Out(uint16_t port, uint8_t value) = 0;
  virtual uint8_t In(uint16_t port) = 0;
  // Process end or library unload: finish output, stop threads. Accesses
  // that come later are still answered but make no sound.
  virtual void Shutdown() = 0;
};

// Where an emulated chip's register writes go to become sound.
class ChipOutput {
 public:
  virtual ~ChipOutput() = default;
  virtual void Write(const TimedWrite& w) = 0;
  virtual void Shutdown() = 0;
};

// Prints one line "klangvik sound card: <message>" to stderr and ends the
// process with status 1 without running anything else.
[[noreturn]] void Fatal(const std::string& message);
// One line to stderr, process goes on.
void Warn(const std::string& message);

// ports_backend.cpp: real I/O ports; on failure calls Fatal.
std::unique_ptr<Card> OpenPortsCard();
// emulated_card.cpp: the decoded bus with timers in front of an output.
std::unique_ptr<Card> MakeEmulatedCard(std::unique_ptr<ChipOutput> output);
// sdl_backend.cpp: the emulated chip through the sound system. Returns at
// once; the device is opened on a thread of its own. When no device can be
// opened, that thread prints one warning line and later writes are dropped.
std::unique_ptr<ChipOutput> OpenSdlOutput(const std::string& core_name);
// wav_backend.cpp: the emulated chip recorded to a WAV file; Fatal when the
// file cannot be created.
std::unique_ptr<ChipOutput> OpenWavOutput(const std::string& path, const std::string& core_name);

// Lets in-process measurements see what goes to the device. Called on the
// audio thread with each period's samples and the period's steady time.
using OutputTap = void (*)(void* ctx, const int16_t* samples, int n, int rate, int64_t period_ns);
void SetSdlOutputTap(OutputTap tap, void* ctx);

// What the SDL output has done so far in this process, for measurements:
// periods that came too late to have been played without a break, device
// reopens to change the period, and the period now in use.
struct SdlOutputStats {
  uint32_t dropouts = 0;
  uint32_t reopens = 0;
  int period_frames = 0;
  int rate = 0;
};
SdlOutputStats GetSdlOutputStats();

}  // namespace inpout
