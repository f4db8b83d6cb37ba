// What the sound outputs have done, for measurements (the benchmarks and
// tests read it; the card itself never decides anything from it), and a
// tap on what goes to SDL's device.
#pragma once

#include <atomic>
#include <cstdint>

namespace inpout {

// sound_output.cpp: what the sound output has done so far in this process.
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

// Lets in-process measurements see what goes to the device. Called on the
// audio thread with each period's samples and the period's steady time.
// Only SDL's output calls it.
using OutputTap = void (*)(void* ctx, const int16_t* samples, int n, int rate, int64_t period_ns);
void SetSdlOutputTap(OutputTap tap, void* ctx);

}  // namespace inpout
