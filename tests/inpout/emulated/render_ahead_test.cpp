// Rendering ahead and again: a write that comes in for a time already
// rendered must sound exactly as if it had been known in time, and what it
// does not change must come out the same, sample for sample.
#include "emulated/render_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "program_sequence.h"
#include "emulated/renderer.h"

namespace inpout {
namespace {

constexpr int kRate = 48000;  // not the chip's own: the resampler is saved too
constexpr int kSaveEvery = 240;

std::unique_ptr<RenderAhead> Make() {
  auto core = ChipCore::Create("nuked", kRate);
  EXPECT_TRUE(core && core->CanSave());
  auto ahead = std::make_unique<RenderAhead>(std::move(core), kSaveEvery);
  for (const auto& [reg, val] : klangvik_test::StartupSequence()) ahead->Add(0, reg, val);
  ahead->Add(0, 0xA0, 577 & 0xFF);
  return ahead;
}

void KeyOn(RenderAhead* a, int64_t at) { a->Add(at, 0xB0, 0x20 | 4 << 2 | 577 >> 8); }
void KeyOff(RenderAhead* a, int64_t at) { a->Add(at, 0xB0, 4 << 2 | 577 >> 8); }

std::vector<int16_t> Render(RenderAhead* a, int64_t n) {
  std::vector<int16_t> out(static_cast<size_t>(n));
  a->Render(out.data(), n);
  return out;
}

bool HasSound(const std::vector<int16_t>& v) {
  for (int16_t s : v) {
    if (s != 0) return true;
  }
  return false;
}

// Rendering again from any point, with nothing new, gives what was sent,
// and the chip goes on from there as if it had never gone back.
class Again : public testing::TestWithParam<int64_t> {};

TEST_P(Again, SameSamplesAndSameChipAfter) {
  auto reference = Make();
  KeyOn(reference.get(), 100);
  std::vector<int16_t> expected = Render(reference.get(), 4000);
  const std::vector<int16_t> expected_next = Render(reference.get(), 2000);
  ASSERT_TRUE(HasSound(expected));

  auto ahead = Make();
  KeyOn(ahead.get(), 100);
  ASSERT_EQ(Render(ahead.get(), 4000), expected);
  std::vector<int16_t> again;
  int64_t from = -1;
  ASSERT_TRUE(ahead->RenderAgain(GetParam(), &again, &from));
  EXPECT_EQ(from, GetParam());
  EXPECT_EQ(ahead->end(), 4000);
  EXPECT_EQ(again, std::vector<int16_t>(expected.begin() + from, expected.end()));
  EXPECT_EQ(Render(ahead.get(), 2000), expected_next);
}

// At the first sample, at a saved state, between two, and at the last.
INSTANTIATE_TEST_SUITE_P(From, Again, testing::Values(0, 2 * kSaveEvery, 1234, 3999));

// A key-on and key-off that come in after their samples were rendered (as
// silence) sound exactly as if they had been added before.
TEST(Again, LateWritesSoundAsIfKnownInTime) {
  auto reference = Make();
  KeyOn(reference.get(), 1500);
  KeyOff(reference.get(), 3300);
  const std::vector<int16_t> expected = Render(reference.get(), 6000);

  auto ahead = Make();
  std::vector<int16_t> heard = Render(ahead.get(), 2000);
  ASSERT_FALSE(HasSound(heard));
  // What a listener gets: what was sent, overwritten from the write's
  // sample on by what is sent again, then what follows.
  auto late = [&](auto write, int64_t at, unsigned keys) {
    write(ahead.get(), at);
    std::vector<int16_t> again;
    int64_t from = -1;
    ASSERT_TRUE(ahead->RenderAgain(at, &again, &from));
    EXPECT_EQ(ahead->keys_down(), keys);
    heard.resize(static_cast<size_t>(from));
    heard.insert(heard.end(), again.begin(), again.end());
    const std::vector<int16_t> more = Render(ahead.get(), 2000);
    heard.insert(heard.end(), more.begin(), more.end());
  };
  late(KeyOn, 1500, 1u);
  late(KeyOff, 3300, 0u);
  EXPECT_EQ(heard, expected);
}

// A write for the past that is not rendered again (the chip could not be
// restored) still goes in, at the next sample made, rather than never.
TEST(Again, LateWriteNotRenderedAgainGoesInLate) {
  auto ahead = Make();
  ASSERT_FALSE(HasSound(Render(ahead.get(), 2000)));
  KeyOn(ahead.get(), 500);
  EXPECT_TRUE(HasSound(Render(ahead.get(), 2000)));
  EXPECT_EQ(ahead->keys_down(), 1u);
}

// What has been heard is gone: rendering again starts no earlier than the
// last saved state before it, and a write for that past goes in there.
TEST(Again, ForgottenPastIsNotRenderedAgain) {
  auto ahead = Make();
  Render(ahead.get(), 3000);
  ahead->Forget(2000);
  EXPECT_LE(ahead->oldest(), 2000);
  EXPECT_GT(ahead->oldest(), 2000 - kSaveEvery);
  KeyOn(ahead.get(), 100);
  std::vector<int16_t> again;
  int64_t from = -1;
  ASSERT_TRUE(ahead->RenderAgain(100, &again, &from));
  EXPECT_EQ(from, ahead->oldest());
  EXPECT_EQ(again.size(), static_cast<size_t>(3000 - from));
  EXPECT_TRUE(HasSound(again));
}

// Only the cycle-exact core's state can be saved; the others say so.
TEST(Again, OtherCoresCannotSave) {
  for (const char* name : {"woody", "mame", "ken", "tatsuyuki"}) {
    auto core = ChipCore::Create(name, kRate);
    ASSERT_TRUE(core) << name;
    EXPECT_FALSE(core->CanSave()) << name;
    ChipCore::Saved saved;
    EXPECT_FALSE(core->Save(&saved)) << name;
  }
}

// Plain rendering (Renderer, as the WAV recorder and SDL's route use it):
// writes go in at their own samples however many fall into one call. A
// recorder held up renders a long stretch in one call; the key-on there
// must not move towards the call's start by the writes before it.
class RendererCalls : public testing::TestWithParam<int64_t> {};

TEST_P(RendererCalls, WritesAtTheirSamplesInCallsOfAnySize) {
  Renderer r(ChipCore::Create("nuked", kRate));
  for (const auto& [reg, val] : klangvik_test::StartupSequence())
    r.Push({0, static_cast<uint16_t>(reg), static_cast<uint8_t>(val)});
  r.Push({0, 0xA0, 577 & 0xFF});
  // A silent write, then the key-on later in the same stretch.
  r.Push({960, 0x08, 0x00});
  constexpr int64_t kKeyOn = 4800;
  r.Push({kKeyOn, 0xB0, 0x20 | 4 << 2 | 577 >> 8});
  const int64_t total = 8192;
  std::vector<int16_t> out(total);
  for (int64_t done = 0; done < total;) {
    const int64_t n = std::min<int64_t>(GetParam(), total - done);
    r.Render(out.data() + done, n, [](int64_t stamp) { return stamp; });
    done += n;
  }
  int64_t onset = 0;
  while (onset < total && out[onset] == 0) ++onset;
  // The resampler's own delay (about 0.4 ms) comes on top.
  EXPECT_GE(onset, kKeyOn);
  EXPECT_LT(onset, kKeyOn + 48);
}

INSTANTIATE_TEST_SUITE_P(Render, RendererCalls, testing::Values(64, 512, 4096, 8192));

// Whether the chip can be heard, from its own state: what a sound card
// that sleeps while it is quiet decides by. Channel 1 of the program's
// start-up instrument, whose modulator (0x40) and carrier (0x43) are
// set here.
struct QuietCase {
  const char* name;
  std::vector<std::pair<int, int>> writes;  // after the start-up, at sample 0
  bool key_off_at_half_second;
  bool quiet_after_two_seconds;
};

class Quiet : public testing::TestWithParam<QuietCase> {};

TEST_P(Quiet, FollowsTheChipNotTheWrites) {
  const QuietCase& c = GetParam();
  auto ahead = Make();
  // A freshly reset chip is quiet, once the start-up's writes are in.
  Render(ahead.get(), kRate / 10);
  EXPECT_TRUE(ahead->Quiet());
  for (const auto& [reg, val] : c.writes) ahead->Add(ahead->end(), reg, val);
  KeyOn(ahead.get(), ahead->end());
  // A write waiting to go in is not quiet yet.
  EXPECT_FALSE(ahead->Quiet());
  Render(ahead.get(), kRate / 2);
  if (c.key_off_at_half_second) KeyOff(ahead.get(), ahead->end());
  Render(ahead.get(), kRate * 2);
  EXPECT_EQ(ahead->Quiet(), c.quiet_after_two_seconds);
}

const QuietCase kQuietCases[] = {
    // The start-up instrument's release reaches rest well within 2 s.
    {"ReleasedNote", {}, true, true},
    {"HeldNote", {}, false, false},
    // Keyed, but the carrier's envelope decays (fastest decay, lowest
    // sustain level) and, not sustained, falls on to rest: nothing to
    // hear, though the key is down and the modulator's envelope is up.
    {"KeyedDecayedToRest", {{0x63, 0xFF}, {0x83, 0xFF}}, false, true},
    // The carrier's total level at its largest is 47 dB down, not silent.
    {"HeldWithCarrierTotalLevelAtMost", {{0x43, 0x3F}}, false, false},
    // Keyed with the modulator at full attenuation: the carrier still
    // sounds (a plain sine).
    {"HeldWithModulatorAtFullAttenuation", {{0x40, 0x3F}}, false, false},
    // Additive: the modulator is heard too, while the carrier has decayed.
    {"AdditiveModulatorHeld", {{0xC0, 0x01}, {0x63, 0xFF}, {0x83, 0xFF}}, false, false},
};
INSTANTIATE_TEST_SUITE_P(Chip, Quiet, testing::ValuesIn(kQuietCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inpout
