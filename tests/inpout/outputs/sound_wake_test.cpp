// The wake of the sound thread (outputs/sound_wake.h) and the wait before
// the sound libraries load (WritePause in outputs/outputs.h).
#include "outputs/sound_wake.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/spsc_queue.h"
#include "outputs/outputs.h"

namespace inpout {
namespace {

// Two cores this process may use, or fewer.
std::vector<int> TwoCores() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) cores.push_back(cpu);
  }
  return cores;
}

cpu_set_t Only(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cores) CPU_SET(cpu, &set);
  return set;
}

// The test's thread held to two cores (both the sound thread's, since a
// SoundWake takes the cores of the thread that makes it), its own cores
// given back afterwards. Skipped where there is only one.
class SoundWakeOnTwoCores : public testing::Test {
 protected:
  void SetUp() override {
    cores_ = TwoCores();
    if (cores_.size() < 2) GTEST_SKIP() << "one core: there is nowhere else to go";
    ASSERT_EQ(sched_getaffinity(0, sizeof mine_, &mine_), 0);
    both_ = Only(cores_);
    ASSERT_EQ(sched_setaffinity(0, sizeof both_, &both_), 0);
    restore_ = true;
  }
  void TearDown() override {
    if (restore_) sched_setaffinity(0, sizeof mine_, &mine_);
  }

  std::vector<int> cores_;
  cpu_set_t both_{};

 private:
  cpu_set_t mine_{};
  bool restore_ = false;
};

// The writer on one core, the sound thread asleep after running on the same
// core: a wake must place the sound thread on the other, and leave it kept
// off the writer's core. The writer alternates between the two cores, so
// each round narrows anew. The sound thread runs realtime where the process
// may set that (as the card's does): a woken realtime thread goes back to
// the core it last ran on if only a normal thread runs there, so without
// the narrowing it lands on the writer's core, every time.
TEST_F(SoundWakeOnTwoCores, WakesTheSoundThreadAwayFromTheWritersCore) {
  const std::vector<int>& cores = cores_;
  const cpu_set_t& both = both_;
  SoundWake wake;
  ASSERT_GE(wake.fd(), 0);

  std::atomic<int> round_ready{-1};
  std::atomic<int> woke_on{-1};
  std::atomic<bool> done{false};
  cpu_set_t after_woken;
  CPU_ZERO(&after_woken);
  constexpr int kRounds = 20;
  std::thread sound([&] {
    sched_param param{};
    param.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);  // where allowed
    wake.Adopt();
    for (int round = 0; round < kRounds; ++round) {
      // Last ran on this round's writer core, and may run on both.
      const cpu_set_t writer_core = Only({cores[round % 2]});
      sched_setaffinity(0, sizeof writer_core, &writer_core);
      sched_setaffinity(0, sizeof both, &both);
      woke_on.store(-1);
      round_ready.store(round);
      pollfd p{wake.fd(), POLLIN, 0};
      poll(&p, 1, 5000);
      sched_getaffinity(0, sizeof after_woken, &after_woken);
      wake.Woken();
      woke_on.store(sched_getcpu());
      while (round_ready.load() == round && !done.load()) std::this_thread::yield();
    }
    wake.Forget();
  });
  for (int round = 0; round < kRounds; ++round) {
    const int here = cores[round % 2];
    const cpu_set_t writer_core = Only({here});
    ASSERT_EQ(sched_setaffinity(0, sizeof writer_core, &writer_core), 0);
    while (round_ready.load() != round) std::this_thread::yield();
    // Asleep in poll by now, almost always; if not, the narrowing still
    // holds for its next placement.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    wake.Wake(SteadyNowNs());
    while (woke_on.load() < 0) std::this_thread::yield();
    cpu_set_t kept_off = both;
    CPU_CLR(here, &kept_off);
    EXPECT_NE(woke_on.load(), here) << "round " << round << ": woken on the writer's core";
    EXPECT_TRUE(CPU_EQUAL(&after_woken, &kept_off))
        << "round " << round << ": the sound thread was not kept off the writer's core";
    round_ready.store(-1);
  }
  done.store(true);
  sound.join();
}

// While the sound thread looks by its timer, a write makes no system call
// for it (a narrowing cost the writer's call 15-50 us): the sound thread's
// cores are left as they are by the write, and at its next look it keeps
// itself off the core that write came from. The writer moves between two
// cores; each look follows it.
TEST_F(SoundWakeOnTwoCores, WhileItLooksTheSoundThreadKeepsItselfOffTheWritersCore) {
  const std::vector<int>& cores = cores_;
  const cpu_set_t& both = both_;
  SoundWake wake;
  ASSERT_GE(wake.look_fd(), 0);

  enum Step { kIdle, kLook, kLooked, kEnd };
  std::atomic<int> step{kIdle};
  std::atomic<pid_t> tid{0};
  std::atomic<int64_t> looked_at{0};
  cpu_set_t after_look;
  CPU_ZERO(&after_look);
  std::thread sound([&] {
    wake.Adopt();
    looked_at.store(SteadyNowNs());
    wake.StartLooking(looked_at.load());
    tid.store(gettid());
    for (;;) {
      int s = step.load();
      while (s != kLook && s != kEnd) {
        std::this_thread::yield();
        s = step.load();
      }
      if (s == kEnd) break;
      looked_at.store(SteadyNowNs());
      wake.Looked(looked_at.load());
      sched_getaffinity(0, sizeof after_look, &after_look);
      step.store(kLooked);
    }
    wake.Forget();
  });
  while (tid.load() == 0) std::this_thread::yield();
  for (int round = 0; round < 6; ++round) {
    const int here = cores[round % 2];
    const cpu_set_t writer_core = Only({here});
    ASSERT_EQ(sched_setaffinity(0, sizeof writer_core, &writer_core), 0);
    cpu_set_t before, after_write;
    ASSERT_EQ(sched_getaffinity(tid.load(), sizeof before, &before), 0);
    // Stamped at the last look, so that however late this runs the
    // thread counts as looking in time.
    wake.Wake(looked_at.load());
    ASSERT_EQ(sched_getaffinity(tid.load(), sizeof after_write, &after_write), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after_write))
        << "round " << round << ": the write narrowed the looking thread's cores itself";
    step.store(kLook);
    while (step.load() != kLooked) std::this_thread::yield();
    cpu_set_t kept_off = both;
    CPU_CLR(here, &kept_off);
    EXPECT_TRUE(CPU_EQUAL(&after_look, &kept_off))
        << "round " << round << ": after its look the sound thread may still use core " << here;
    step.store(kIdle);
  }
  step.store(kEnd);
  sound.join();
}

// Where the writer's thread had a single core, nothing is narrowed (there
// is nowhere else), and the wake still comes.
TEST(SoundWake, OnOneCoreWakesAsBefore) {
  const std::vector<int> cores = TwoCores();
  if (cores.empty()) GTEST_SKIP() << "no core in this process's mask";
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  const cpu_set_t one = Only({cores[0]});
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  {
    SoundWake wake;
    std::atomic<bool> ready{false};
    int revents = 0;
    cpu_set_t after;
    CPU_ZERO(&after);
    std::thread sound([&] {
      wake.Adopt();
      ready.store(true);
      pollfd p{wake.fd(), POLLIN, 0};
      poll(&p, 1, 5000);
      revents = p.revents;
      sched_getaffinity(0, sizeof after, &after);
      wake.Woken();
      wake.Forget();
    });
    while (!ready.load()) std::this_thread::yield();
    wake.Wake(SteadyNowNs());
    sound.join();
    EXPECT_TRUE(revents & POLLIN) << "the wake never came";
    EXPECT_TRUE(CPU_EQUAL(&after, &one));
  }
  sched_setaffinity(0, sizeof mine, &mine);
}

// A burst of writes wakes once; after Woken the next write wakes again.
TEST(SoundWake, OneWakeForABurst) {
  SoundWake wake;
  ASSERT_GE(wake.fd(), 0);
  for (int i = 0; i < 100; ++i) wake.Wake(SteadyNowNs());
  pollfd p{wake.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  uint64_t count = 0;
  ASSERT_EQ(read(wake.fd(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u) << "each write of a burst woke the sound thread";
  wake.Wake(SteadyNowNs());
  EXPECT_EQ(poll(&p, 1, 0), 0) << "woken again before the sound thread took the last wake";
  wake.Woken();
  wake.Wake(SteadyNowNs());
  EXPECT_EQ(poll(&p, 1, 0), 1) << "no wake after the sound thread took the last";
}

// While the sound thread looks at the queue by its timer, a write wakes
// nothing; once its look is overdue, or it stopped looking, a write wakes
// it. The timer itself comes.
TEST(SoundWake, NoWakeWhileTheThreadLooks) {
  SoundWake wake;
  ASSERT_GE(wake.fd(), 0);
  ASSERT_GE(wake.look_fd(), 0);
  pollfd woken{wake.fd(), POLLIN, 0};
  const int64_t now = SteadyNowNs();
  wake.StartLooking(now);
  wake.Wake(now);
  wake.Wake(now + SoundWake::kLookNs + SoundWake::kOverdueNs);
  EXPECT_EQ(poll(&woken, 1, 0), 0) << "woken though it looks in time";
  pollfd look{wake.look_fd(), POLLIN, 0};
  EXPECT_EQ(poll(&look, 1, 5000), 1) << "the look's timer never came";
  wake.Looked(now);
  wake.Wake(now + SoundWake::kLookNs + SoundWake::kOverdueNs + 1);
  EXPECT_EQ(poll(&woken, 1, 0), 1) << "an overdue look took the place of a wake";
  wake.Woken();
  wake.StopLooking();
  wake.Wake(now);
  EXPECT_EQ(poll(&woken, 1, 0), 1) << "no wake once the thread stopped looking";
}

// The writer queues and wakes while the sound thread stops looking and
// goes to sleep, again and again: every write must either be seen by the
// thread's last look at the queue or wake it. One that is neither is left
// in the queue with the thread asleep: the writer's wait for it to be
// taken then runs into the 5 s that stand for "never".
TEST(SoundWake, AWriteAsTheThreadStopsLookingIsNeverLeft) {
  SoundWake wake;
  ASSERT_GE(wake.fd(), 0);
  ASSERT_GE(wake.look_fd(), 0);
  SpscQueue<int> queue(16);
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  constexpr int kWrites = 20000;
  std::thread sound([&] {
    wake.Adopt();
    std::minstd_rand random(1);
    while (!done.load()) {
      wake.StartLooking(SteadyNowNs());
      // Looks at the queue a few times, as the timer would.
      for (int looks = static_cast<int>(random() % 4); looks > 0; --looks) {
        while (queue.Front()) {
          queue.Pop();
          taken.fetch_add(1);
        }
      }
      wake.StopLooking();
      if (queue.Front()) wake.Raise();
      // Asleep until a write (or the end of the test) wakes it.
      pollfd p{wake.fd(), POLLIN, 0};
      if (poll(&p, 1, -1) == 1) wake.Woken();
      while (queue.Front()) {
        queue.Pop();
        taken.fetch_add(1);
      }
    }
    wake.Forget();
  });
  int lost = 0;
  std::minstd_rand random(2);
  for (int i = 0; i < kWrites && lost == 0; ++i) {
    ASSERT_TRUE(queue.TryPush(i));
    wake.Wake(SteadyNowNs());
    // Never later than the thread's look: the overdue path is not the one
    // under test.
    const int64_t asked = SteadyNowNs();
    while (taken.load() <= i) {
      if (SteadyNowNs() - asked > 5'000'000'000) {
        ++lost;
        break;
      }
      if (random() % 2) std::this_thread::yield();
    }
  }
  done.store(true);
  const uint64_t one = 1;
  ASSERT_EQ(write(wake.fd(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  sound.join();
  EXPECT_EQ(lost, 0) << "a write was neither looked at nor woke the sound thread";
}

// Writes every 0.2 ms until `stop` is set or `for_ns` has passed, keeping
// their stamps.
struct Writer {
  WritePause& pause;
  int64_t for_ns;
  std::atomic<bool> stop{false};
  std::vector<int64_t> stamps;
  std::thread thread;
  void Start() {
    thread = std::thread([this] {
      const int64_t start = SteadyNowNs();
      for (int64_t now = start; !stop.load() && now - start < for_ns; now = SteadyNowNs()) {
        stamps.push_back(now);
        pause.Wrote(now);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // After join: the longest time without a write before `until` (from the
  // first write on).
  int64_t LongestQuietBefore(int64_t until) const {
    int64_t longest = 0, prev = -1;
    for (int64_t t : stamps) {
      if (t >= until) break;
      if (prev >= 0) longest = std::max(longest, t - prev);
      prev = t;
    }
    return prev < 0 ? 0 : std::max(longest, until - prev);
  }
};

// A stamp and the look at it can cross by a few instructions; a wait that
// did not wait at all finds gaps of 0.2 ms.
constexpr int64_t kCrossingNs = 1'000'000;

// The keeper waits while writes keep coming, and goes on once they pause:
// judged by the writes this test made (a stall of the writer is a pause
// too), not by how long anything took.
TEST(WritePause, WaitsUntilTheWritesPause) {
  WritePause pause;
  std::atomic<bool> stopping{false};
  Writer writer{pause, WritePause::kMostNs / 2, {}, {}, {}};
  writer.Start();
  pause.Wait(stopping);
  const int64_t returned = SteadyNowNs();
  writer.thread.join();
  EXPECT_GE(writer.LongestQuietBefore(returned), WritePause::kPauseNs - kCrossingNs)
      << "went on while the writes still came";
}

// Writes that never pause hold the keeper up no longer than the most.
TEST(WritePause, GoesOnAfterTheMostWhileWritesGoOn) {
  const int64_t before = SteadyNowNs();
  WritePause pause;
  std::atomic<bool> stopping{false};
  Writer writer{pause, 10 * WritePause::kMostNs, {}, {}, {}};
  writer.Start();
  pause.Wait(stopping);
  const int64_t returned = SteadyNowNs();
  writer.stop.store(true);
  writer.thread.join();
  // Where the writer was held up long enough, that was a pause.
  if (writer.LongestQuietBefore(returned) < WritePause::kPauseNs - kCrossingNs) {
    EXPECT_GE(returned - before, WritePause::kMostNs) << "went on before the most had passed";
  }
  EXPECT_GT(writer.stamps.size(), 0u);
}

// At shutdown the wait ends at once, however the writes go on. With the
// most the keeper waits set to a minute here, a wait that did not end
// would hold this test far longer than the few seconds it allows.
TEST(WritePause, EndsAtShutdown) {
  constexpr int64_t kMinute = 60'000'000'000;
  WritePause pause(WritePause::kPauseNs, kMinute);
  std::atomic<bool> stopping{false};
  Writer writer{pause, kMinute, {}, {}, {}};
  writer.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stopping.store(true);
  const int64_t asked = SteadyNowNs();
  pause.Wait(stopping);
  const int64_t returned = SteadyNowNs();
  writer.stop.store(true);
  writer.thread.join();
  EXPECT_LT(returned - asked, kMinute / 20) << "the wait went on after shutdown";
}

}  // namespace
}  // namespace inpout
