// The queue of writes to the sound thread is mapped in before the writes
// that follow the program's start-up: a write then faults no page in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "common/card.h"
#include "common/spsc_queue.h"
#include "emulated/chip_core.h"
#include "emulated/emulated_card.h"
#include "emulated/renderer.h"
#include "outputs/outputs.h"
#include "page_faults.h"

namespace inpout {
namespace {

using klangvik_test::PageFaultsOfThisThread;
using klangvik_test::SanitizerShadowFaults;

// Faults the calling thread takes while it pushes n writes.
long FaultsPushing(SpscQueue<TimedWrite>& queue, size_t n) {
  const long before = PageFaultsOfThisThread();
  for (size_t i = 0; i < n; ++i) {
    if (!queue.TryPush({static_cast<int64_t>(i), 0xA0, static_cast<uint8_t>(i)})) break;
  }
  return PageFaultsOfThisThread() - before;
}

TEST(WriteQueue, PopulatedFromAnotherThreadThePushesFaultNoPageIn) {
  // Without it, as a yardstick: a fresh page every 4 KiB of slots.
  SpscQueue<TimedWrite> plain(Renderer::kQueueCapacity);
  const size_t n = plain.capacity();
  const long unpopulated = FaultsPushing(plain, n);
  const long pages = static_cast<long>(n * sizeof(TimedWrite) / 4096);
  if (unpopulated < pages / 2) {
    GTEST_SKIP() << "the ring's pages came mapped in already here (" << unpopulated
                 << " faults for " << pages << " pages): nothing to judge";
  }

  SpscQueue<TimedWrite> queue(Renderer::kQueueCapacity);
  bool populated = false;
  std::thread consumer([&] { populated = queue.Populate(); });
  consumer.join();
  if (!populated) GTEST_SKIP() << "this kernel cannot populate pages (MADV_POPULATE_WRITE)";
  // The two partial pages at the ends are the pushes' own.
  EXPECT_LE(FaultsPushing(queue, n), 2 + SanitizerShadowFaults(n * sizeof(TimedWrite)))
      << "against " << unpopulated << " unpopulated";
}

// What the ring held before it was populated is still there: the kernel
// only maps pages in.
TEST(WriteQueue, PopulatingKeepsWhatIsQueued) {
  SpscQueue<TimedWrite> queue(Renderer::kQueueCapacity);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(queue.TryPush({i, static_cast<uint16_t>(0x100 + i % 7), static_cast<uint8_t>(i)}));
  }
  queue.Populate();
  for (int i = 0; i < 1000; ++i) {
    const TimedWrite* w = queue.Front();
    ASSERT_NE(w, nullptr) << "write " << i << " gone";
    EXPECT_EQ(w->stamp_ns, i);
    EXPECT_EQ(w->reg, 0x100 + i % 7);
    EXPECT_EQ(w->val, static_cast<uint8_t>(i));
    queue.Pop();
  }
  EXPECT_EQ(queue.Front(), nullptr);
}

// Through SDL's route as the card uses it: once the start-up's writes have
// paused and the device is open, twenty thousand writes (78 pages of the
// queue) take no page fault in the writer's calls.
TEST(WriteQueue, WritesAfterStartUpFaultNoPageInThroughSdl) {
  if (!klangvik_test::KernelCanPopulate()) GTEST_SKIP() << "this kernel cannot populate pages";
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const auto r = klangvik_test::WritesAfterStartUp(
      [] { return MakeEmulatedCard(OpenSdlOutput(ChipCore::kDefault)); }, 20'000);
  ASSERT_TRUE(r.opened) << "SDL's dummy device never opened";
  EXPECT_LE(r.faults, r.allowed) << "20000 writes";
}

}  // namespace
}  // namespace inpout
