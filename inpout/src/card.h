// The small interface behind the two exported functions, and the pieces
// each backend file provides.
#pragma once

#include <atomic>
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
  // Called under the card's lock right before a write is stamped; Write
  // follows. An output that renders behind real time must not render past
  // the stamp of a write still on its way (the caller may be preempted
  // between stamp and Write for longer than the output stays behind).
  virtual void BeginWrite() {}
  virtual void Write(const TimedWrite& w) = 0;
  virtual void Shutdown() = 0;
};

// Time 0 of every recording: the steady time of the first call, which is
// made at the start of the card's first access.
int64_t FirstAccessNs();

// Prints one line "klangvik sound card: <message>" to stderr and ends the
// process with status 1 without running anything else.
[[noreturn]] void Fatal(const std::string& message);
// One line to stderr, process goes on.
void Warn(const std::string& message);

// ports_backend.cpp: real I/O ports at base, base + 1 (the program's
// 0x388/0x389); on failure calls Fatal.
std::unique_ptr<Card> OpenPortsCard(uint16_t base);
// Real chips on devices, each behind the shared device card
// (device_card.h). Each opens its device at once and calls Fatal when it
// cannot. lpt_backend.cpp: OPL2LPT / OPL3LPT on a ppdev parallel port.
std::unique_ptr<Card> OpenLptCard(const std::string& device, bool opl3);
// opl2board_backend.cpp: the OPL2 Audio Board's Arduino on a serial port.
std::unique_ptr<Card> OpenOpl2BoardCard(const std::string& device);
// opl3duo_backend.cpp: the OPL3 Duo's Arduino on a serial port.
std::unique_ptr<Card> OpenOpl3DuoCard(const std::string& device);
// retrowave_backend.cpp: the RetroWave OPL3 on USB serial.
std::unique_ptr<Card> OpenRetroWaveCard(const std::string& device);
// emulated_card.cpp: the decoded bus with timers in front of an output.
std::unique_ptr<Card> MakeEmulatedCard(std::unique_ptr<ChipOutput> output);
// sdl_backend.cpp: the emulated chip through the sound system. Returns at
// once; the device is opened on a thread of its own. When no device can be
// opened, that thread prints one warning line and later writes are dropped.
std::unique_ptr<ChipOutput> OpenSdlOutput(const std::string& core_name);
// wav_backend.cpp: the emulated chip recorded to a WAV file; Fatal when the
// file cannot be created or is not a regular file.
std::unique_ptr<ChipOutput> OpenWavOutput(const std::string& path, const std::string& core_name);
// tee_output.cpp: one chip's writes to two outputs (heard and recorded).
std::unique_ptr<ChipOutput> MakeTeeOutput(std::unique_ptr<ChipOutput> first,
                                          std::unique_ptr<ChipOutput> second);

// Where a card's register writes are captured, each with its time.
class WriteCapture {
 public:
  virtual ~WriteCapture() = default;
  // A data write to register `reg`, stamped now.
  virtual void Write(uint8_t reg, uint8_t val) = 0;
  // Writes what is left and closes the file.
  virtual void Shutdown() = 0;
};
// capture_card.cpp: a VGM or DRO capture chosen by the path's extension,
// whose time 0 is this call (made at the first access). Fatal for another
// extension, a target that is not a regular file, or one that cannot be
// created. The file is written on a thread of its own.
std::unique_ptr<WriteCapture> OpenCapture(const std::string& path);
// Any card, with every data write (port 0x389 to the latched register)
// also captured.
std::unique_ptr<Card> WrapWithCapture(std::unique_ptr<Card> card,
                                      std::unique_ptr<WriteCapture> capture);

// Lets in-process measurements see what goes to the device. Called on the
// audio thread with each period's samples and the period's steady time.
// Only SDL's output calls it.
using OutputTap = void (*)(void* ctx, const int16_t* samples, int n, int rate, int64_t period_ns);
void SetSdlOutputTap(OutputTap tap, void* ctx);

// pulse_backend.cpp: the emulated chip through the sound system: through a
// PulseAudio server in reach (PipeWire's pulse server too) as a client of
// its own, elsewhere through SDL (OpenSdlOutput).
std::unique_ptr<ChipOutput> OpenSoundOutput(const std::string& core_name);

// sound_output.cpp: asks for the realtime class a sound thread gets, for
// the calling thread,
// where the process may set it itself; a refusal leaves it as it is. True
// when the thread runs realtime.
bool AskRealtimeForThisThread();
// sdl_backend.cpp: asks a desktop's rtkit (over D-Bus, by SDL's helper) for realtime on
// thread `tid` of this process; false where it is refused or not there.
// Takes milliseconds: not for the sound thread itself.
bool AskRealtimeThroughRtkit(int64_t tid);

// sound_output.cpp: what the sound output has done so far in this process,
// for measurements.
struct SoundCounters {
  std::atomic<uint32_t> dropouts{0};     // times the stream ran dry
  std::atomic<uint32_t> resizes{0};      // changes of the stream's length
  std::atomic<uint32_t> rewrites{0};     // parts of the stream sent again
  std::atomic<uint32_t> late_writes{0};  // writes that came too late for their time
  std::atomic<int> period_frames{0};
  std::atomic<int> rate{0};
  std::atomic<int> held_frames{0};   // asked of a PulseAudio server; 0 where not ours to set
  std::atomic<int> delay_frames{0};  // a write's delay beyond the server's next taking
  std::atomic<uint32_t> sleeps{0};   // times the stream was corked while the chip was quiet
  std::atomic<uint32_t> moves{0};    // times the server moved the stream to another sink
};
SoundCounters& CountersFor();

struct SoundOutputStats {
  uint32_t dropouts = 0;
  uint32_t resizes = 0;
  int period_frames = 0;
  int rate = 0;
  int held_frames = 0;
  uint32_t rewrites = 0;
  uint32_t late_writes = 0;
  int delay_frames = 0;
  uint32_t sleeps = 0;
  uint32_t moves = 0;
};
SoundOutputStats GetSoundOutputStats();

}  // namespace inpout
