// The chip driver up to start-up programming: the port sequence of one
// register write, the operator offsets, the voice programming and the
// whole start-up sequence at the ports.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "chip/blaster.h"
#include "platform/error.h"
#include "support/recording_ports.h"

namespace klangvik {
namespace {

using test::R;
using test::RecordingPorts;
using test::RegWrite;
using test::W;

// Channel 1's instrument, register by register, modulator then carrier.
const std::vector<RegWrite> kChannelOneInstrument = {
    {0x20, 0x01}, {0x40, 0x3F}, {0x60, 0xF0}, {0x80, 0x77},
    {0x23, 0x01}, {0x43, 0x00}, {0x63, 0xF0}, {0x83, 0x77},
};

class NoClock : public Clock {
 public:
  float Timer() override { return 0.0F; }
};
class NoPump : public EventPump {
 public:
  void DoEvents() override {}
};

class DriverTest : public ::testing::Test {
 protected:
  RecordingPorts ports;
  NoClock clock;
  NoPump pump;
  TimedWait wait{clock, pump};
  double timeValue = 0.0;
  Blaster chip{ports, wait, timeValue};
};

TEST_F(DriverTest, OneWriteIsFortyThreeAccessesWhateverTheStatusSays) {
  for (int16_t status : {0x00, 0xFF, 0xC0, -1}) {
    SCOPED_TRACE(status);
    ports.events.clear();
    ports.status = status;
    chip.Blasterwritereg(0xB4, 0x3E);
    std::vector<test::PortEvent> expected{W(0x388, 0xB4)};
    for (int i = 0; i < 6; ++i) expected.push_back(R(0x388));
    expected.push_back(W(0x389, 0x3E));
    for (int i = 0; i < 35; ++i) expected.push_back(R(0x388));
    EXPECT_EQ(ports.events, expected);
  }
}

TEST_F(DriverTest, WriteHandsBothValuesOverWhole) {
  chip.Blasterwritereg(-1, 0x1234);
  EXPECT_EQ(ports.Writes(), (std::vector<RegWrite>{{0xFFFF, 0x1234}}));
}

TEST_F(DriverTest, OperatorOffsets) {
  struct Case {
    int16_t voice;
    int16_t offset;
  };
  for (const Case c : {Case{1, 0},
                       {2, 1},
                       {3, 2},
                       {4, 8},
                       {5, 9},
                       {6, 10},
                       {7, 16},
                       {8, 17},
                       {9, 18},
                       {0, -1},
                       {-7, -8},
                       {10, 19},
                       {200, 209}}) {
    EXPECT_EQ(chip.Blastervoicetoreg(c.voice), c.offset) << "voice " << c.voice;
  }
}

TEST_F(DriverTest, VoiceProgrammingWritesTheRegistersOfTheChannel) {
  struct Case {
    const char* what;
    std::function<void(Blaster&)> call;
    std::vector<RegWrite> writes;
  };
  const std::vector<Case> cases = {
      {"setupvoice 1", [](Blaster& b) { b.Blastersetupvoice(1); }, kChannelOneInstrument},
      {"setupvoice 4",
       [](Blaster& b) { b.Blastersetupvoice(4); },
       {{0x28, 0x01},
        {0x48, 0x3F},
        {0x68, 0xF0},
        {0x88, 0x77},
        {0x2B, 0x01},
        {0x4B, 0x00},
        {0x6B, 0xF0},
        {0x8B, 0x77}}},
      {"modulate full", [](Blaster& b) { b.Blastermodulate(1, 63); }, {{0x40, 0}}},
      {"modulate none", [](Blaster& b) { b.Blastermodulate(1, 0); }, {{0x40, 0x3F}}},
      {"modulate 9", [](Blaster& b) { b.Blastermodulate(9, 20); }, {{0x52, 43}}},
      {"volume 2", [](Blaster& b) { b.Blastervolume(2, 45); }, {{0x44, 18}}},
      {"volume 5", [](Blaster& b) { b.Blastervolume(5, 63); }, {{0x4C, 0}}},
      // Levels are not clamped: 64 gives -1, outside the level field.
      {"volume 64", [](Blaster& b) { b.Blastervolume(1, 64); }, {{0x43, 0xFFFF}}},
      {"voiceoff 1", [](Blaster& b) { b.Blastervoiceoff(1); }, {{0xB0, 0}}},
      {"voiceoff 5", [](Blaster& b) { b.Blastervoiceoff(5); }, {{0xB4, 0}}},
      {"voiceoff 0", [](Blaster& b) { b.Blastervoiceoff(0); }, {{0xAF, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ports.events.clear();
    c.call(chip);
    EXPECT_EQ(ports.Writes(), c.writes);
  }
}

TEST_F(DriverTest, OverflowIsRaisedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(Blaster&)> call;
  };
  const std::vector<Case> cases = {
      {"offset of 32767", [](Blaster& b) { b.Blastervoicetoreg(32767); }},
      {"offset of -32768", [](Blaster& b) { b.Blastervoicetoreg(-32768); }},
      {"setup register", [](Blaster& b) { b.Blastersetupvoice(32740); }},
      {"modulate level", [](Blaster& b) { b.Blastermodulate(1, -32768); }},
      {"volume register", [](Blaster& b) { b.Blastervolume(32700, 1); }},
      {"voiceoff register", [](Blaster& b) { b.Blastervoiceoff(32600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ports.events.clear();
    EXPECT_THROW(c.call(chip), OverflowError);
    EXPECT_TRUE(ports.events.empty());
  }
}

// The start-up sequence written out independently of the driver: every
// register cleared, then each channel's instrument, then the seven levels.
std::vector<RegWrite> ExpectedStartUp() {
  std::vector<RegWrite> writes;
  for (int reg = 0x01; reg <= 0xF5; ++reg) writes.push_back({reg, 0});
  const int modulatorOffsets[] = {0x00, 0x01, 0x02, 0x08, 0x09};
  for (int offset : modulatorOffsets) {
    for (RegWrite w : kChannelOneInstrument) {
      writes.push_back({w.reg + offset, w.value});
    }
  }
  for (RegWrite w : std::vector<RegWrite>{{0x40, 0x17},
                                          {0x41, 0x12},
                                          {0x44, 0x12},
                                          {0x42, 0x2B},
                                          {0x45, 0x0A},
                                          {0x4B, 0x08},
                                          {0x49, 0x00}}) {
    writes.push_back(w);
  }
  return writes;
}

TEST_F(DriverTest, StartUpSequenceAccessByAccess) {
  chip.Blasterresetcard();
  chip.BlasterInit();
  std::vector<test::PortEvent> expected;
  for (const RegWrite& w : ExpectedStartUp()) {
    expected.push_back(W(0x388, w.reg));
    for (int i = 0; i < 6; ++i) expected.push_back(R(0x388));
    expected.push_back(W(0x389, w.value));
    for (int i = 0; i < 35; ++i) expected.push_back(R(0x388));
  }
  ASSERT_EQ(expected.size(), 12556U);
  ASSERT_EQ(ports.events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(ports.events[i], expected[i]) << "access " << i;
  }
}

TEST_F(DriverTest, RegisterImageAfterStartUp) {
  chip.Blasterresetcard();
  chip.BlasterInit();
  std::vector<std::optional<int>> image(256);
  for (const RegWrite& w : ports.Writes()) image.at(w.reg) = w.value;
  EXPECT_FALSE(image[0x00].has_value()) << "register 0 is never written";
  struct Expect {
    int reg;
    int value;
  };
  for (const Expect e : {Expect{0x40, 0x17},
                         {0x43, 0x00},
                         {0x48, 0x3F},
                         {0x4B, 0x08},
                         {0x4C, 0x00},
                         {0x41, 0x12},
                         {0x44, 0x12},
                         {0x42, 0x2B},
                         {0x45, 0x0A},
                         {0x49, 0x00},
                         {0xBD, 0x00},
                         {0xC0, 0x00},
                         {0xF5, 0x00}}) {
    EXPECT_EQ(image[e.reg], e.value) << std::hex << "register 0x" << e.reg;
  }
  for (int reg = 0xB0; reg <= 0xB8; ++reg) EXPECT_EQ(image[reg], 0) << "no channel keyed on";
  for (int reg = 0xF6; reg <= 0xFF; ++reg) EXPECT_FALSE(image[reg].has_value());
}

}  // namespace
}  // namespace klangvik
