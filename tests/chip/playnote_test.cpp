// Note playback: the registers of a note, the wait between key-on and
// key-off with events handled inside it, and the channel read after it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "chip/blaster.h"
#include "platform/error.h"
#include "support/recording_ports.h"
#include "support/stepping_clock.h"

namespace klangvik {
namespace {

using test::RecordingPorts;
using test::RegWrite;
using test::SteppingClock;

class ScriptedPump : public EventPump {
 public:
  void DoEvents() override {
    ++pumps;
    if (onPump) onPump(pumps);
  }
  int pumps = 0;
  std::function<void(int)> onPump;
};

class PlayNoteTest : public ::testing::Test {
 protected:
  RecordingPorts ports;
  SteppingClock clock{3600.0};
  ScriptedPump pump;
  TimedWait wait{clock, pump};
  // The panel's variables, shared with the note by reference.
  double timeValue = 5.0;
  int16_t channelValue = 1;
  int16_t octaveValue = 4;
  int16_t noteValue = 577;
  Blaster chip{ports, wait, timeValue};

  void Play() { chip.Blasterplaynote(channelValue, octaveValue, noteValue); }
};

TEST_F(PlayNoteTest, KeysOnWaitsAndKeysOff) {
  double keyOnAt = 0.0;
  double keyOffAt = 0.0;
  ports.onWrite = [&] {
    const auto& e = ports.events.back();
    if (e.port == 0x389 && ports.events.size() == 51) keyOnAt = clock.now;
    if (e.port == 0x389 && ports.events.size() == 94) keyOffAt = clock.now;
  };
  Play();
  EXPECT_EQ(ports.Writes(), (std::vector<RegWrite>{{0xA0, 0x41}, {0xB0, 0x32}, {0xB0, 0x00}}));
  // timeValue 5 is half a second, measured from the reading after key-on.
  EXPECT_GE(keyOffAt - keyOnAt, 0.5);
  EXPECT_LT(keyOffAt - keyOnAt, 0.5 + 0.05);
  EXPECT_GT(pump.pumps, 10);
}

TEST_F(PlayNoteTest, RegistersOfANote) {
  struct Case {
    const char* what;
    int16_t channel, octave, note;
    std::vector<RegWrite> writes;
  };
  const std::vector<Case> cases = {
      {"channel 5, block 7, 686", 5, 7, 686, {{0xA4, 0xAE}, {0xB4, 0x3E}, {0xB4, 0}}},
      {"channel 2, block 4, 611", 2, 4, 611, {{0xA1, 0x63}, {0xB1, 0x32}, {0xB1, 0}}},
      {"channel 0 is no channel", 0, 4, 577, {{0x9F, 0x41}, {0xAF, 0x32}, {0xAF, 0}}},
      {"bits above 9 ignored", 1, 0, -1, {{0xA0, 0xFF}, {0xB0, 0x23}, {0xB0, 0}}},
      {"note 0x7E02", 1, 2, 0x7E02, {{0xA0, 0x02}, {0xB0, 0x2A}, {0xB0, 0}}},
      {"block 8 is block 0", 1, 8, 577, {{0xA0, 0x41}, {0xB0, 0x22}, {0xB0, 0}}},
      {"block 0", 1, 0, 577, {{0xA0, 0x41}, {0xB0, 0x22}, {0xB0, 0}}},
      // A negative block is widened with its sign and not masked.
      {"block -1", 1, -1, 514, {{0xA0, 0x02}, {0xB0, 0xFFFE}, {0xB0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ports.events.clear();
    channelValue = c.channel;
    octaveValue = c.octave;
    noteValue = c.note;
    Play();
    EXPECT_EQ(ports.Writes(), c.writes);
  }
}

TEST_F(PlayNoteTest, NoTimeMeansKeyOffAtOnceWithoutEvents) {
  for (double t : {0.0, -3.0}) {
    SCOPED_TRACE(t);
    ports.events.clear();
    pump.pumps = 0;
    timeValue = t;
    Play();
    EXPECT_EQ(ports.Writes(), (std::vector<RegWrite>{{0xA0, 0x41}, {0xB0, 0x32}, {0xB0, 0}}));
    EXPECT_EQ(pump.pumps, 0);
  }
}

TEST_F(PlayNoteTest, ChangesDuringTheWait) {
  // The channel moved during the note: the key-off goes to the new channel
  // and the old one stays keyed on. Octave, note and time changes only
  // reach later notes.
  pump.onPump = [&](int n) {
    if (n == 1) {
      channelValue = 3;
      octaveValue = 7;
      noteValue = 686;
      timeValue = 49;
    }
  };
  timeValue = 1;
  Play();
  EXPECT_EQ(ports.Writes(), (std::vector<RegWrite>{{0xA0, 0x41}, {0xB0, 0x32}, {0xB2, 0}}));
  EXPECT_LT(pump.pumps, 20) << "the note kept its own 0.1 s";
}

TEST_F(PlayNoteTest, SameNoteNestedInItself) {
  timeValue = 1;
  pump.onPump = [&](int n) {
    if (n == 1) Play();
  };
  Play();
  EXPECT_EQ(ports.Writes(),
            (std::vector<RegWrite>{
                {0xA0, 0x41}, {0xB0, 0x32}, {0xA0, 0x41}, {0xB0, 0x32}, {0xB0, 0}, {0xB0, 0}}));
  EXPECT_EQ(chip.noteDepth(), 0);
}

TEST_F(PlayNoteTest, NestingIsBoundedAndEveryNoteEnds) {
  // Every pump presses another tone: the presses beyond the bound are
  // ignored without touching the chip, and every note that started ends.
  timeValue = 1;
  int deepest = 0;
  int presses = 0;
  pump.onPump = [&](int) {
    deepest = std::max(deepest, chip.noteDepth());
    ++presses;
    Play();
  };
  Play();
  EXPECT_EQ(deepest, Blaster::kMaxNoteNesting);
  EXPECT_GT(presses, Blaster::kMaxNoteNesting);
  int keyOns = 0;
  int keyOffs = 0;
  for (const RegWrite& w : ports.Writes()) {
    if (w.reg == 0xB0 && w.value == 0x32) ++keyOns;
    if (w.reg == 0xB0 && w.value == 0) ++keyOffs;
  }
  EXPECT_EQ(keyOns, Blaster::kMaxNoteNesting);
  EXPECT_EQ(keyOffs, Blaster::kMaxNoteNesting);
  EXPECT_EQ(chip.noteDepth(), 0);
}

TEST_F(PlayNoteTest, OverflowStopsAtItsStepAndKeepsWhatWasWritten) {
  struct Case {
    const char* what;
    int16_t channel, octave;
    std::vector<RegWrite> written;
  };
  const std::vector<Case> cases = {
      // 0x9F + voice fails before anything is written.
      {"channel 32700", 32700, 4, {}},
      // octave * 4 and 0xAF + voice fail after the low byte.
      {"octave 8192", 1, 8192, {{0xA0, 0x41}}},
      {"octave -8193", 1, -8193, {{0xA0, 0x41}}},
      {"channel 32600", 32600, 4, {{0x7FF7, 0x41}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ports.events.clear();
    pump.pumps = 0;
    channelValue = c.channel;
    octaveValue = c.octave;
    EXPECT_THROW(Play(), OverflowError);
    EXPECT_EQ(ports.Writes(), c.written);
    EXPECT_EQ(pump.pumps, 0);
    EXPECT_EQ(chip.noteDepth(), 0);
  }
}

TEST_F(PlayNoteTest, OverflowAtKeyOffAfterTheWaitLeavesTheNoteOn) {
  timeValue = 1;
  pump.onPump = [&](int n) {
    if (n == 1) channelValue = 32700;
  };
  EXPECT_THROW(Play(), OverflowError);
  EXPECT_EQ(ports.Writes(), (std::vector<RegWrite>{{0xA0, 0x41}, {0xB0, 0x32}}));
}

}  // namespace
}  // namespace klangvik
