// Page faults the calling thread has taken, for cases that judge whether a
// call faults pages in.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/card.h"
#include "outputs/measurements.h"
#include "program_sequence.h"

namespace klangvik_test {

inline long PageFaultsOfThisThread() {
  rusage use{};
  getrusage(RUSAGE_THREAD, &use);
  return use.ru_minflt;
}

// Under AddressSanitizer each write of `bytes` is checked against a shadow
// byte per 8 bytes; the first read of each shadow page maps that page in.
// Those faults are the checking's, not the memory's: a case allows them.
inline long SanitizerShadowFaults(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(bytes / 8 / 4096) + 1;
#else
  (void)bytes;
  return 0;
#endif
}

// What a program's writes after its start-up cost the writing thread.
struct FaultsAfterStartUp {
  bool opened = false;  // the sound device or stream opened within 20 s
  long faults = 0;      // page faults over the writes
  long allowed = 0;     // 1 (the queue's partial last page), and the sanitizer's
};

// The program's start-up writes into card, a wait for its sound to open
// (the keeper maps the queue in before it opens), then `writes` writes of a
// channel's frequency with no key (silent), their page faults counted.
inline FaultsAfterStartUp WritesAfterStartUp(inpout::Card& card, int writes) {
  for (const auto& [reg, val] : StartupSequence()) {
    card.Out(0x388, static_cast<uint8_t>(reg));
    card.Out(0x389, static_cast<uint8_t>(val));
  }
  FaultsAfterStartUp r;
  const auto asked = std::chrono::steady_clock::now();
  while (inpout::GetSoundOutputStats().rate == 0 &&
         std::chrono::steady_clock::now() - asked < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.opened = inpout::GetSoundOutputStats().rate > 0;
  if (!r.opened) return r;
  const long before = PageFaultsOfThisThread();
  for (int i = 0; i < writes; ++i) {
    card.Out(0x388, 0xA0);
    card.Out(0x389, static_cast<uint8_t>(i));
  }
  r.faults = PageFaultsOfThisThread() - before;
  r.allowed =
      1 + SanitizerShadowFaults(static_cast<std::size_t>(writes) * sizeof(inpout::TimedWrite));
  return r;
}

}  // namespace klangvik_test
