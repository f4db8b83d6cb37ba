// Page faults the calling thread has taken, for cases that judge whether a
// call faults pages in.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/card.h"
#include "common/spsc_queue.h"
#include "emulated/renderer.h"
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

// Whether this kernel can map a queue's pages in ahead (MADV_POPULATE_WRITE,
// Linux 5.14): where it cannot, writes fault as they always did, and a case
// that counts them has nothing to judge.
inline bool KernelCanPopulate() {
  return inpout::SpscQueue<inpout::TimedWrite>(inpout::Renderer::kQueueCapacity).Populate();
}

// What a program's writes after its start-up cost the writing thread.
struct FaultsAfterStartUp {
  bool opened = false;  // the sound device or stream opened within 20 s
  long faults = 0;      // page faults over the writes
  long allowed = 0;     // 1 (the queue's partial last page), and the sanitizer's
};

// A card from `make_card` (its output made then), the program's start-up
// writes, a wait for its sound to open (the keeper maps the queue in before
// it opens), then `writes` writes of a channel's frequency with no key
// (silent), their page faults counted; the card shut down. An output opened
// earlier in this process (another case, a repeat) does not count as open.
template <typename MakeCard>
FaultsAfterStartUp WritesAfterStartUp(MakeCard make_card, int writes) {
  inpout::CountersFor().rate.store(0, std::memory_order_relaxed);
  const std::unique_ptr<inpout::Card> card = make_card();
  for (const auto& [reg, val] : StartupSequence()) {
    card->Out(0x388, static_cast<uint8_t>(reg));
    card->Out(0x389, static_cast<uint8_t>(val));
  }
  FaultsAfterStartUp r;
  const auto asked = std::chrono::steady_clock::now();
  while (inpout::GetSoundOutputStats().rate == 0 &&
         std::chrono::steady_clock::now() - asked < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.opened = inpout::GetSoundOutputStats().rate > 0;
  if (r.opened) {
    const long before = PageFaultsOfThisThread();
    for (int i = 0; i < writes; ++i) {
      card->Out(0x388, 0xA0);
      card->Out(0x389, static_cast<uint8_t>(i));
    }
    r.faults = PageFaultsOfThisThread() - before;
    r.allowed =
        1 + SanitizerShadowFaults(static_cast<std::size_t>(writes) * sizeof(inpout::TimedWrite));
  }
  card->Shutdown();
  return r;
}

}  // namespace klangvik_test
