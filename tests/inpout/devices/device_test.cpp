// Real-chip backends without the hardware: serial boards through a
// pseudo-terminal pair, parallel-port boards through a stand-in ppdev
// library (fake_ppdev.cpp), port bases under a seccomp filter that makes
// the kernel refuse port I/O. What arrives is decoded here from the makers'
// descriptions (never by calling the card's own encoders) and must be
// exactly the program's writes; fed to the emulated chip, it must sound as
// the emulated card does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "capture_reader.h"
#include "devices/device_card.h"
#include "devices/wire_protocols.h"
#include "emulated/chip_core.h"
#include "program_sequence.h"
#include "signal_analysis.h"
#include "subprocess.h"
#include "write_spans.h"

namespace klangvik_test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

struct Write {
  int addr;
  int val;
  bool operator==(const Write&) const = default;
};

struct TimedWrite {
  Write w;
  long long ns;
};

std::ostream& operator<<(std::ostream& os, const Write& w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03X<-%02X", w.addr, w.val);
  return os << buf;
}

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The program's writes for a driver script (the steps used here).
std::vector<Write> WritesOf(const std::vector<std::string>& steps) {
  std::vector<Write> w;
  for (const std::string& s : steps) {
    if (s == "startup") {
      for (const auto& [r, v] : StartupSequence()) w.push_back({r, v});
    } else if (s.rfind("w:", 0) == 0) {
      const size_t c = s.find(':', 2);
      w.push_back({static_cast<int>(std::stol(s.substr(2, c - 2), nullptr, 0)),
                   static_cast<int>(std::stol(s.substr(c + 1), nullptr, 0))});
    } else if (s.rfind("note:", 0) == 0) {
      int ch, f, block;
      std::sscanf(s.c_str(), "note:%d:%d:%d", &ch, &f, &block);
      w.push_back({0xA0 + ch - 1, f & 0xFF});
      w.push_back({0xB0 + ch - 1, 0x20 | block << 2 | (f >> 8 & 3)});
    } else if (s.rfind("off:", 0) == 0) {
      w.push_back({0xB0 + std::stoi(s.substr(4)) - 1, 0});
    }
  }
  return w;
}

// ---- Decoders, from the makers' descriptions -------------------------

struct Byte {
  uint8_t b;
  long long ns;
};

// OPL2 Audio Board pass-through sketch: pairs of register, value.
std::vector<TimedWrite> DecodeOpl2Board(const std::vector<Byte>& in, std::string* error) {
  std::vector<TimedWrite> out;
  if (in.size() % 2) *error = "odd number of bytes";
  for (size_t i = 0; i + 1 < in.size(); i += 2)
    out.push_back({{in[i].b, in[i + 1].b}, in[i + 1].ns});
  return out;
}

// OPL3 Duo pass-through sketch (Nuke.YKT encoding): a byte with bit 7 set
// starts a write; bank = x1 >> 2 & 3, reg = (x1 << 6 & 0xC0) | (x2 >> 1 &
// 0x3F), val = (x2 << 7 & 0x80) | (x3 & 0x7F).
std::vector<TimedWrite> DecodeOpl3Duo(const std::vector<Byte>& in, std::string* error) {
  std::vector<TimedWrite> out;
  for (size_t i = 0; i < in.size();) {
    if (!(in[i].b & 0x80) || i + 2 >= in.size() || (in[i + 1].b & 0x80) || (in[i + 2].b & 0x80)) {
      *error = "out of step at byte " + std::to_string(i);
      return out;
    }
    const int x1 = in[i].b, x2 = in[i + 1].b, x3 = in[i + 2].b;
    const int bank = x1 >> 2 & 3;
    const int reg = (x1 << 6 & 0xC0) | (x2 >> 1 & 0x3F);
    const int val = (x2 << 7 & 0x80) | (x3 & 0x7F);
    out.push_back({{bank * 0x100 + reg, val}, in[i + 2].ns});
    i += 3;
  }
  return out;
}

// RetroWave: frames 0x00 ... 0x02; each byte between carries 7 bits of the
// SPI transfer in bits 7..1, most significant first.
struct Frame {
  std::vector<uint8_t> payload;
  long long ns;
};

std::vector<Frame> RetroWaveFrames(const std::vector<Byte>& in, std::string* error) {
  std::vector<Frame> frames;
  bool inside = false;
  std::vector<int> bits;
  for (const Byte& b : in) {
    if (!inside) {
      if (b.b != 0x00) {
        *error = "byte outside a frame";
        return frames;
      }
      inside = true;
      bits.clear();
    } else if (b.b == 0x02) {
      Frame f{{}, b.ns};
      for (size_t i = 0; i + 8 <= bits.size(); i += 8) {
        int v = 0;
        for (int k = 0; k < 8; ++k) v = v << 1 | bits[i + k];
        f.payload.push_back(static_cast<uint8_t>(v));
      }
      frames.push_back(f);
      inside = false;
    } else {
      if (!(b.b & 1)) *error = "data byte without its low bit";
      for (int k = 7; k >= 1; --k) bits.push_back(b.b >> k & 1);
    }
  }
  if (inside) *error = "unfinished frame";
  return frames;
}

// The maker's set-up before the first write (RetroWave.c retrowave_io_init,
// OPL3.c retrowave_opl3_reset), as the host sends it.
std::vector<std::vector<uint8_t>> RetroWaveExpectedStart() {
  std::vector<std::vector<uint8_t>> p = {{0x00}};
  for (int i = 0x20; i < 0x28; ++i) {
    const uint8_t a = static_cast<uint8_t>(i << 1);
    p.push_back({a, 0x0A, 0x28});
    p.push_back({a, 0x00, 0x00, 0x00});
    p.push_back({a, 0x12, 0xFF, 0xFF});
  }
  p.push_back({0x42, 0x12, 0xFE, 0x00});
  p.push_back({0x42, 0x12, 0xFF, 0x00});
  return p;
}

// Register writes in the OPL3 expander's (0x42) GPIOA/GPIOB byte pairs:
// GPIOA bit 1 is A0, bit 2 A1; a write happens when bits 3 and 4 (chip
// select, write) are low; GPIOB is the data bus.
std::vector<TimedWrite> DecodeRetroWave(const std::vector<Byte>& in, std::string* error) {
  std::vector<Frame> frames = RetroWaveFrames(in, error);
  const auto start = RetroWaveExpectedStart();
  if (frames.size() < start.size()) {
    *error = "fewer frames than the set-up";
    return {};
  }
  for (size_t i = 0; i < start.size(); ++i) {
    if (frames[i].payload != start[i]) *error = "set-up frame " + std::to_string(i) + " differs";
  }
  std::vector<TimedWrite> out;
  int latch = 0;
  for (size_t i = start.size(); i < frames.size(); ++i) {
    const auto& p = frames[i].payload;
    if (p.size() < 4 || p[0] != 0x42 || p[1] != 0x12 || p.size() % 2) {
      *error = "frame " + std::to_string(i) + " is no GPIO write";
      return out;
    }
    for (size_t k = 2; k + 1 < p.size(); k += 2) {
      const int a = p[k], d = p[k + 1];
      if (a & 0x18) continue;
      const int a0 = a >> 1 & 1, a1 = a >> 2 & 1;
      if (!a0) {
        latch = a1 * 0x100 + d;
      } else {
        out.push_back({{latch, d}, frames[i].ns});
      }
    }
  }
  return out;
}

// ---- The encoders, against bytes worked out by hand from the makers' code

TEST(Encoders, Opl2BoardIsRegisterThenValue) {
  for (const auto& [reg, val] :
       std::vector<std::pair<int, int>>{{0x0A, 0x0A}, {0xB0, 0x32}, {0xFF, 0x00}}) {
    const auto b = inpout::EncodeOpl2Board(static_cast<uint8_t>(reg), static_cast<uint8_t>(val));
    EXPECT_EQ(b[0], reg);
    EXPECT_EQ(b[1], val);
  }
}

struct DuoCase {
  int addr, val;
  std::array<uint8_t, 3> bytes;
};

TEST(Encoders, Opl3DuoTriples) {
  for (const DuoCase& c :
       {DuoCase{0x105, 0x00, {0x84, 0x0A, 0x00}}, DuoCase{0x0B0, 0xFF, {0x82, 0x61, 0x7F}},
        DuoCase{0x001, 0x80, {0x80, 0x03, 0x00}}, DuoCase{0x1F5, 0x7F, {0x87, 0x6A, 0x7F}}}) {
    EXPECT_EQ(inpout::EncodeOpl3Duo(static_cast<uint16_t>(c.addr), static_cast<uint8_t>(c.val)),
              c.bytes)
        << std::hex << c.addr;
  }
}

struct FrameCase {
  std::vector<uint8_t> payload, frame;
};

TEST(Encoders, RetroWaveFrames) {
  for (const FrameCase& c :
       {FrameCase{{0x00}, {0x00, 0x01, 0x01, 0x02}}, FrameCase{{0xFF}, {0x00, 0xFF, 0x81, 0x02}},
        FrameCase{{0x42, 0x12}, {0x00, 0x43, 0x09, 0x81, 0x02}}}) {
    EXPECT_EQ(inpout::RetroWaveFrame(c.payload), c.frame);
  }
  // Any payload: the maker's length (ceil(8n / 7) + 2), and what the
  // decoder reads back is the payload.
  std::vector<uint8_t> payload;
  for (int n = 1; n <= 40; ++n) {
    payload.push_back(static_cast<uint8_t>(n * 37 + 11));
    const std::vector<uint8_t> frame = inpout::RetroWaveFrame(payload);
    EXPECT_EQ(frame.size(), static_cast<size_t>((8 * n + 6) / 7 + 2));
    std::vector<Byte> bytes;
    for (uint8_t b : frame) bytes.push_back({b, 0});
    std::string error;
    const std::vector<Frame> got = RetroWaveFrames(bytes, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, payload);
  }
  EXPECT_EQ(inpout::RetroWaveWritePayload(0x0B0, 0x32),
            (std::vector<uint8_t>{0x42, 0x12, 0xE1, 0xB0, 0xE3, 0x32, 0xFB, 0x32}));
  EXPECT_EQ(inpout::RetroWaveWritePayload(0x105, 0x00),
            (std::vector<uint8_t>{0x42, 0x12, 0xE5, 0x05, 0xE7, 0x00, 0xFB, 0x00}));
  EXPECT_EQ(inpout::RetroWaveStartPayloads(), RetroWaveExpectedStart());
}

TEST(Encoders, LptStrobes) {
  using L = inpout::LptStep;
  const auto bank0 = inpout::EncodeLpt(0x0B0, 0x32);
  const auto bank1 = inpout::EncodeLpt(0x105, 0x00);
  const std::vector<std::tuple<L::Line, int, int>> want0 = {
      {L::kData, 0xB0, 0},       {L::kControl, 0x0D, 0},    {L::kControl, 0x09, 0},
      {L::kControl, 0x0D, 3300}, {L::kData, 0x32, 0},       {L::kControl, 0x0C, 0},
      {L::kControl, 0x08, 0},    {L::kControl, 0x0C, 23000}};
  const std::vector<std::tuple<L::Line, int, int>> want1 = {
      {L::kData, 0x05, 0},       {L::kControl, 0x05, 0},    {L::kControl, 0x01, 0},
      {L::kControl, 0x05, 3300}, {L::kData, 0x00, 0},       {L::kControl, 0x0C, 0},
      {L::kControl, 0x08, 0},    {L::kControl, 0x0C, 23000}};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(std::make_tuple(bank0[i].line, int{bank0[i].value}, int{bank0[i].wait_after_ns}),
              want0[i])
        << i;
    EXPECT_EQ(std::make_tuple(bank1[i].line, int{bank1[i].value}, int{bank1[i].wait_after_ns}),
              want1[i])
        << i;
  }
}

// ---- The writer's pacing, on a simulated wire ---------------------------

// Sends each write as the device card does, on a wire that takes
// per_write_ns per write and opens boot_ns after 0; returns the send times.
std::vector<int64_t> Pace(const std::vector<inpout::DeviceWrite>& writes, int64_t per_write_ns,
                          int64_t boot_ns) {
  inpout::WritePacer pacer;
  int64_t wire_free = boot_ns;
  std::vector<int64_t> sent;
  for (const auto& w : writes) {
    const int64_t at = pacer.SendAt(w, wire_free);
    sent.push_back(at);
    wire_free = at + per_write_ns;
    pacer.Sent(w, at);
  }
  return sent;
}

constexpr int64_t kMs = 1'000'000;

struct PaceCase {
  const char* name;
  std::vector<inpout::DeviceWrite> writes;
  int64_t per_write_ns, boot_ns;
  // Pairs of write indexes whose spacing must be kept exactly.
  std::vector<std::pair<size_t, size_t>> kept;
  // Write index and the latest it may leave.
  std::pair<size_t, int64_t> prompt;
};

class Pacing : public testing::TestWithParam<PaceCase> {};

TEST_P(Pacing, NotesKeepTheirLengthAndDelaysDoNotStay) {
  const PaceCase& c = GetParam();
  const std::vector<int64_t> sent = Pace(c.writes, c.per_write_ns, c.boot_ns);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_GE(sent[i], c.writes[i].stamp_ns) << "write " << i << " left before it was made";
    if (i) {
      EXPECT_GE(sent[i], sent[i - 1] + c.per_write_ns) << "write " << i << " overran the wire";
    }
  }
  for (const auto& [a, b] : c.kept) {
    EXPECT_EQ(sent[b] - sent[a], c.writes[b].stamp_ns - c.writes[a].stamp_ns) << a << "->" << b;
  }
  EXPECT_LE(sent[c.prompt.first], c.prompt.second);
}

std::vector<inpout::DeviceWrite> Burst(int n, int64_t at) {
  std::vector<inpout::DeviceWrite> w;
  for (int i = 0; i < n; ++i) w.push_back({at, static_cast<uint16_t>(0x20 + i % 0x80), 0});
  return w;
}

std::vector<inpout::DeviceWrite> Then(std::vector<inpout::DeviceWrite> w,
                                      std::vector<inpout::DeviceWrite> more) {
  w.insert(w.end(), more.begin(), more.end());
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Device, Pacing,
    testing::Values(
        // A note on an idle wire leaves at its stamps.
        PaceCase{"IdleWire",
                 {{10 * kMs, 0xA0, 0x41}, {10 * kMs, 0xB0, 0x32}, {260 * kMs, 0xB0, 0}},
                 173'611,
                 0,
                 {{1, 2}},
                 {2, 260 * kMs + 200'000}},
        // A note written during a board's boot wait, behind the start-up
        // burst: late, but exactly as long; the next note, written after
        // all are off, leaves on time.
        PaceCase{"DuringBootWait",
                 Then(Burst(292, 0), {{100 * kMs, 0xB0, 0x32},
                                      {350 * kMs, 0xB0, 0},
                                      {3000 * kMs, 0xB1, 0x32},
                                      {3100 * kMs, 0xB1, 0}}),
                 173'611,
                 2000 * kMs,
                 {{292, 293}, {294, 295}},
                 {294, 3000 * kMs}},
        // Notes on two channels overlapping, and rhythm drums: the delay of
        // the first key-on holds until everything is off.
        PaceCase{"Overlapping",
                 Then(Burst(100, 0), {{1 * kMs, 0xB0, 0x32},
                                      {50 * kMs, 0xB4, 0x2E},
                                      {90 * kMs, 0xB0, 0},
                                      {120 * kMs, 0xB4, 0},
                                      {500 * kMs, 0xB5, 0x31}}),
                 500'000,
                 0,
                 {{100, 101}, {100, 102}, {100, 103}},
                 {104, 500 * kMs}},
        PaceCase{"Drums",
                 Then(Burst(100, 0),
                      {{1 * kMs, 0xBD, 0x30}, {80 * kMs, 0xBD, 0x20}, {400 * kMs, 0xA0, 0x10}}),
                 500'000,
                 0,
                 {{100, 101}},
                 {102, 400 * kMs}},
        PaceCase{"BankOneKeyOn",
                 Then(Burst(100, 0), {{1 * kMs, 0x1B0, 0x32}, {70 * kMs, 0x1B0, 0x12}}),
                 500'000,
                 0,
                 {{100, 101}},
                 {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A pseudo-terminal standing in for the board's port --------------

struct ReaderOptions {
  int chunk = 4096;       // bytes per read
  int pause_us = 0;       // after each read
  long close_after = -1;  // close the port after this many bytes
};

class PtyBoard {
 public:
  explicit PtyBoard(ReaderOptions o) : o_(o) {
    char name[128];
    EXPECT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    // The driver must not inherit either end.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    reader_ = std::thread([this] { Read(); });
  }
  ~PtyBoard() { Stop(); }
  const std::string& path() const { return path_; }

  // After the driver ended: the rest of the bytes, then the reader ends.
  std::vector<Byte> Stop() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
    return bytes_;
  }
  size_t max_pending() const { return max_pending_; }

 private:
  void Read() {
    std::vector<uint8_t> buf(o_.chunk);
    int idle_ms = 0;
    for (;;) {
      if (o_.close_after >= 0 && static_cast<long>(bytes_.size()) >= o_.close_after) {
        close(master_);
        master_ = -1;
        return;
      }
      int pending = 0;
      if (ioctl(master_, FIONREAD, &pending) == 0 && static_cast<size_t>(pending) > max_pending_) {
        max_pending_ = pending;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) {
        if (done_ && ++idle_ms > 20) return;
        continue;
      }
      idle_ms = 0;
      const ssize_t n = read(master_, buf.data(), buf.size());
      const long long now = NowNs();
      for (ssize_t i = 0; i < n; ++i) bytes_.push_back({buf[i], now});
      if (o_.pause_us) std::this_thread::sleep_for(std::chrono::microseconds(o_.pause_us));
    }
  }

  ReaderOptions o_;
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::vector<Byte> bytes_;
  size_t max_pending_ = 0;
};

// ---- Serial boards ----------------------------------------------------

using Decoder = std::vector<TimedWrite> (*)(const std::vector<Byte>&, std::string*);

struct BoardCase {
  const char* name;
  const char* kind;
  Decoder decode;
  bool opl3;  // an OPL3 first gets 0x105 <- 0 (OPL2 mode)
  ReaderOptions reader;
  int startups;  // how many times the start-up is written
};

// Values a terminal would change or act on: newline, carriage return,
// XON/XOFF, ^C, ^D, DEL, and the values with bit 7 set.
const std::vector<std::string> kAwkwardBytes = {"w:0x0A:0x0A", "w:0x0D:0x0D", "w:0x11:0x13",
                                                "w:0x03:0x04", "w:0x7F:0x80", "w:0xFF:0xFF"};

std::vector<std::string> BoardScript(int startups) {
  std::vector<std::string> s;
  for (int i = 0; i < startups; ++i) s.push_back("startup");
  s.insert(s.end(), kAwkwardBytes.begin(), kAwkwardBytes.end());
  s.insert(s.end(), {"note:1:577:4", "sleep:150", "off:1", "note:5:686:5", "sleep:60", "off:5"});
  return s;
}

std::vector<Write> Plain(const std::vector<TimedWrite>& t) {
  std::vector<Write> w;
  for (const auto& x : t) w.push_back(x.w);
  return w;
}

class SerialBoards : public testing::TestWithParam<BoardCase> {};

TEST_P(SerialBoards, DecodedWritesAreExactlyTheProgramsWrites) {
  const BoardCase& c = GetParam();
  PtyBoard board(c.reader);
  const std::vector<std::string> steps = BoardScript(c.startups);
  const RunResult r =
      RunDriver(steps, {{"KLANGVIK_CHIP", std::string(c.kind) + ":" + board.path()}});
  const std::vector<Byte> bytes = board.Stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string error;
  const std::vector<TimedWrite> got = c.decode(bytes, &error);
  EXPECT_EQ(error, "");
  std::vector<Write> expected;
  if (c.opl3) expected.push_back({0x105, 0x00});
  const std::vector<Write> program = WritesOf(steps);
  expected.insert(expected.end(), program.begin(), program.end());
  EXPECT_EQ(Plain(got), expected);
  if (c.reader.pause_us) {
    // The reader fell behind: the card must have waited on the device.
    EXPECT_GT(board.max_pending(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Device, SerialBoards,
    testing::Values(
        BoardCase{"Opl2Board", "opl2board", DecodeOpl2Board, false, {}, 1},
        BoardCase{"Opl3Duo", "opl3duo", DecodeOpl3Duo, true, {}, 1},
        BoardCase{"RetroWave", "retrowave", DecodeRetroWave, true, {}, 1},
        BoardCase{"Opl2BoardSlowReader", "opl2board", DecodeOpl2Board, false, {3, 2000}, 1},
        BoardCase{"Opl3DuoSlowReader", "opl3duo", DecodeOpl3Duo, true, {3, 2000}, 1},
        // 2 Mbaud outruns a reader of 32 kB/s: the port's buffer
        // fills and writes meet EAGAIN and partial writes.
        BoardCase{"RetroWaveSlowReader", "retrowave", DecodeRetroWave, true, {64, 2000}, 25}),
    [](const auto& info) { return std::string(info.param.name); });

// The second register set through 0x38A/0x38B: an OPL3 board gets it as
// register 0x100 + n; an OPL2 board gets only the first set's writes, and
// the program one line.
class BoardSecondSet : public testing::TestWithParam<BoardCase> {};

TEST_P(BoardSecondSet, OnlyOpl3BoardsGetIt) {
  const BoardCase& c = GetParam();
  PtyBoard board(c.reader);
  const RunResult r = RunDriver({"out:0x38A:0xB0", "out:0x38B:0x31", "out:0x38A:0xB1",
                                 "out:0x389:0x32", "out:0x388:0xA0", "out:0x389:0x41"},
                                {{"KLANGVIK_CHIP", std::string(c.kind) + ":" + board.path()}});
  const std::vector<Byte> bytes = board.Stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string error;
  const std::vector<Write> got = Plain(c.decode(bytes, &error));
  EXPECT_EQ(error, "");
  if (c.opl3) {
    EXPECT_EQ(got,
              (std::vector<Write>{{0x105, 0x00}, {0x1B0, 0x31}, {0x1B1, 0x32}, {0x0A0, 0x41}}));
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(got, (std::vector<Write>{{0x0A0, 0x41}}));
    const auto lines = r.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("no second register set"), std::string::npos) << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Device, BoardSecondSet,
    testing::Values(BoardCase{"Opl2Board", "opl2board", DecodeOpl2Board, false, {}, 1},
                    BoardCase{"Opl3Duo", "opl3duo", DecodeOpl3Duo, true, {}, 1},
                    BoardCase{"RetroWave", "retrowave", DecodeRetroWave, true, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A capture sits in front of a board as in front of the emulated chip: it
// holds exactly the program's writes, and the board gets them all too.
class BoardCapture : public testing::TestWithParam<const char*> {};

TEST_P(BoardCapture, HoldsWhatTheBoardWasSent) {
  const std::string capture = TempPath(std::string("board.") + GetParam());
  PtyBoard board({});
  const std::vector<std::string> steps = BoardScript(1);
  const RunResult r = RunDriver(
      steps, {{"KLANGVIK_CHIP", "opl2board:" + board.path()}, {"KLANGVIK_CAPTURE", capture}});
  const std::vector<Byte> bytes = board.Stop();
  std::ifstream in(capture, std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  unlink(capture.c_str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string error;
  EXPECT_EQ(Plain(DecodeOpl2Board(bytes, &error)), WritesOf(steps));
  EXPECT_EQ(error, "");
  const bool vgm = std::string(GetParam()) == "vgm";
  const Decoded d = vgm ? DecodeVgm(file) : DecodeDro(file);
  ASSERT_TRUE(d.ok) << d.why;
  std::vector<Write> captured;
  for (const auto& [t, w] : d.writes) captured.push_back({w.first, w.second});
  std::vector<Write> expected;
  for (const Write& w : WritesOf(steps)) {
    // A DRO's codemap holds only the registers an OPL2 has.
    const int a = w.addr, op = a & 0x1F, group = a & 0xE0, row = a >> 4;
    const bool operator_reg =
        (group == 0x20 || group == 0x40 || group == 0x60 || group == 0x80 || group == 0xE0) &&
        op < 0x16 && (op & 7) < 6;
    const bool channel_reg = (row == 0xA || row == 0xB || row == 0xC) && (a & 0x0F) <= 8;
    const bool on_chip =
        (a >= 0x01 && a <= 0x04) || a == 0x08 || a == 0xBD || operator_reg || channel_reg;
    if (vgm || on_chip) expected.push_back(w);
  }
  EXPECT_EQ(captured, expected);
}

INSTANTIATE_TEST_SUITE_P(Device, BoardCapture, testing::Values("vgm", "dro"));

// The board's far end closes mid-run: one line, then the program goes on.
class BoardGoesAway : public testing::TestWithParam<BoardCase> {};

TEST_P(BoardGoesAway, OneLineNoHang) {
  const BoardCase& c = GetParam();
  PtyBoard board({4096, 0, 300});
  const auto t0 = std::chrono::steady_clock::now();
  const RunResult r = RunDriver({"startup", "note:1:577:4", "sleep:100", "off:1", "startup"},
                                {{"KLANGVIK_CHIP", std::string(c.kind) + ":" + board.path()}});
  board.Stop();
  EXPECT_FALSE(r.signaled) << r.signal;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = r.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(board.path()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("stopped working"), std::string::npos) << lines[0];
  // Ends soon after the boot wait; the card waits for no device that is gone.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(Device, BoardGoesAway,
                         testing::Values(BoardCase{"Opl2Board", "opl2board", nullptr, false, {}, 1},
                                         BoardCase{"RetroWave", "retrowave", nullptr, true, {}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// An Arduino resets when its port opens: nothing may reach it while it boots.
TEST(SerialBoardBoot, FirstByteAfterTheBootWait) {
  PtyBoard board({});
  const long long before = NowNs();
  const RunResult r = RunDriver({"startup"}, {{"KLANGVIK_CHIP", "opl2board:" + board.path()}});
  const std::vector<Byte> bytes = board.Stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(bytes.empty());
  EXPECT_GE(bytes.front().ns - before, 2'000'000'000LL);
}

// ---- Parallel port ----------------------------------------------------

struct PortEvent {
  std::string what;
  int value;
  long long ns;
};

std::vector<PortEvent> ReadPortLog(const std::string& path) {
  std::vector<PortEvent> events;
  std::ifstream in(path);
  PortEvent e;
  while (in >> e.what >> e.value >> e.ns) events.push_back(e);
  return events;
}

// Decodes control-line strobes (adlipt's res_opl2.c: nStrobe inverted =
// A0, nSelectIn inverted = A1, nInit low = write). Also checks that the
// chip had its time: 3.3 us after an address write, 23 us after a data
// write, before the data lines change again.
struct LptDecoded {
  std::vector<TimedWrite> writes;
  long long min_after_address_ns = 1LL << 60, min_after_data_ns = 1LL << 60;
  std::string error;
};

LptDecoded DecodeLpt(const std::vector<PortEvent>& events) {
  LptDecoded d;
  int data = -1, control = -1, latch = 0;
  bool claimed = false;
  long long strobe_end = -1;
  bool last_was_address = false;
  for (const PortEvent& e : events) {
    if (e.what == "claim") {
      claimed = true;
    } else if (!claimed) {
      d.error = "port used before it was claimed";
    } else if (e.what == "data") {
      if (control >= 0 && !(control & 0x04)) d.error = "data lines changed during a strobe";
      if (strobe_end >= 0) {
        long long& m = last_was_address ? d.min_after_address_ns : d.min_after_data_ns;
        m = std::min(m, e.ns - strobe_end);
      }
      data = e.value;
    } else if (e.what == "control") {
      const bool falling = control >= 0 && (control & 0x04) && !(e.value & 0x04);
      const bool rising = control >= 0 && !(control & 0x04) && (e.value & 0x04);
      if (falling) {
        const int a0 = !(e.value & 0x01), a1 = !(e.value & 0x08);
        if (data < 0) d.error = "strobe without data";
        if (!a0) {
          latch = a1 * 0x100 + data;
          last_was_address = true;
        } else {
          d.writes.push_back({{latch, data}, e.ns});
          last_was_address = false;
        }
      }
      if (rising) strobe_end = e.ns;
      control = e.value;
    }
  }
  return d;
}

std::string FakePpdevLibrary() { return FAKE_PPDEV_LIBRARY; }
constexpr const char* kFakePort = "/dev/parport-klangvik-test";

Env FakePortEnv(const std::string& kind, const std::string& log, const char* fail = nullptr) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The stand-in is loaded first; under AddressSanitizer that is allowed.
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  Env env = {{"KLANGVIK_CHIP", kind + ":" + kFakePort},
             {"LD_PRELOAD", FakePpdevLibrary()},
             {"FAKE_PPDEV_PATH", kFakePort},
             {"FAKE_PPDEV_LOG", log},
             {"ASAN_OPTIONS", asan}};
  if (fail) env["FAKE_PPDEV_FAIL"] = fail;
  return env;
}

struct LptCase {
  const char* name;
  const char* kind;
  bool opl3;
};

class ParallelBoards : public testing::TestWithParam<LptCase> {};

TEST_P(ParallelBoards, ExactWritesAndTheChipsWaits) {
  const LptCase& c = GetParam();
  const std::string log = TempPath("ppdev.log");
  const std::vector<std::string> steps = BoardScript(1);
  const RunResult r = RunDriver(steps, FakePortEnv(c.kind, log));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<PortEvent> events = ReadPortLog(log);
  unlink(log.c_str());
  const LptDecoded d = DecodeLpt(events);
  EXPECT_EQ(d.error, "");
  std::vector<Write> expected;
  if (c.opl3) expected.push_back({0x105, 0x00});
  const std::vector<Write> program = WritesOf(steps);
  expected.insert(expected.end(), program.begin(), program.end());
  EXPECT_EQ(Plain(d.writes), expected);
  EXPECT_GE(d.min_after_address_ns, 3'300);
  EXPECT_GE(d.min_after_data_ns, 23'000);
}

INSTANTIATE_TEST_SUITE_P(Device, ParallelBoards,
                         testing::Values(LptCase{"Opl2Lpt", "opl2lpt", false},
                                         LptCase{"Opl3Lpt", "opl3lpt", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelBoardGoesAway, OneLineNoHang) {
  const std::string log = TempPath("ppdev.log");
  const RunResult r = RunDriver({"startup", "note:1:577:4", "sleep:50", "off:1"},
                                FakePortEnv("opl2lpt", log, "gone:100"));
  unlink(log.c_str());
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = r.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(kFakePort), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("No such device"), std::string::npos) << lines[0];
}

// ---- The same sound as the emulated card -----------------------------

// Renders writes at their arrival times (from the first) on the emulated
// chip, as the card's WAV recorder does with the program's stamps.
std::vector<double> Render(const std::vector<TimedWrite>& writes, int rate, double seconds) {
  auto core = inpout::ChipCore::Create("woody", rate);
  std::vector<double> out;
  const size_t total = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> chunk(inpout::ChipCore::kMaxChunk);
  size_t next = 0;
  const long long t0 = writes.empty() ? 0 : writes.front().ns;
  while (out.size() < total) {
    while (next < writes.size() &&
           static_cast<size_t>((writes[next].ns - t0) * 1e-9 * rate) <= out.size()) {
      if (writes[next].w.addr < 0x100) {
        core->Write(static_cast<uint8_t>(writes[next].w.addr),
                    static_cast<uint8_t>(writes[next].w.val));
      }
      ++next;
    }
    size_t n = std::min<size_t>(chunk.size(), total - out.size());
    if (next < writes.size()) {
      const size_t at = static_cast<size_t>((writes[next].ns - t0) * 1e-9 * rate);
      n = std::min(n, std::max<size_t>(1, at - out.size()));
    }
    core->Render(chunk.data(), static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) out.push_back(chunk[i] / 32768.0);
  }
  return out;
}

struct Tone {
  double pitch, rms;
  size_t length;
};

Tone Measure(const std::vector<double>& x, int rate) {
  Tone t{};
  const size_t onset = FindOnset(x, 0, 0.01);
  if (onset + rate / 5 > x.size()) return t;
  const size_t from = onset + rate / 50, n = rate / 10;
  t.pitch = EstimatePitch(x.data() + from, n, rate);
  t.rms = Rms(x.data() + from, n);
  // Key-off drops the pitch to a crawl: the waveform stops repeating there.
  t.length = FindPeriodicityBreak(x, onset, rate / t.pitch, 0.25) - onset;
  return t;
}

TEST(SameSound, DecodedStreamsSoundAsTheEmulatedCard) {
  const std::vector<std::string> steps = {"startup",   "sleep:30", "note:1:577:4",
                                          "sleep:250", "off:1",    "sleep:100"};
  const std::string wav = TempPath("reference.wav");
  const RunResult ref = RunDriver(steps, {{"KLANGVIK_WAV", wav}});
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  Recording rec;
  std::string error;
  ASSERT_TRUE(ReadWav(wav, &rec, &error)) << error;
  unlink(wav.c_str());
  const Tone want = Measure(rec.samples, rec.rate);
  ASSERT_GT(want.pitch, 0);
  ASSERT_GT(want.length, static_cast<size_t>(rec.rate / 5)) << "the 250 ms note was not found";

  struct Stream {
    std::string name;
    std::vector<TimedWrite> writes;
    Bounds written;  // the span between the run's key-on and key-off
  };
  std::vector<Stream> streams;
  {
    PtyBoard board({});
    const RunResult r = RunDriver(steps, {{"KLANGVIK_CHIP", "opl2board:" + board.path()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Timeline t(r);
    ASSERT_EQ(t.on.size(), 1u);
    ASSERT_EQ(t.off.size(), 1u);
    streams.push_back(
        {"opl2board", DecodeOpl2Board(board.Stop(), &error), Between(t.on[0], t.off[0])});
  }
  {
    const std::string log = TempPath("ppdev.log");
    const RunResult r = RunDriver(steps, FakePortEnv("opl2lpt", log));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Timeline t(r);
    ASSERT_EQ(t.on.size(), 1u);
    ASSERT_EQ(t.off.size(), 1u);
    streams.push_back({"opl2lpt", DecodeLpt(ReadPortLog(log)).writes, Between(t.on[0], t.off[0])});
    unlink(log.c_str());
  }
  for (const auto& [name, writes, written] : streams) {
    SCOPED_TRACE(name);
    // Same register image after the same writes.
    std::vector<int> image(0x200, 0), want_image(0x200, 0);
    for (const auto& t : writes) image[t.w.addr] = t.w.val;
    for (const auto& w : WritesOf(steps)) want_image[w.addr] = w.val;
    EXPECT_EQ(image, want_image);
    const Tone got = Measure(Render(writes, rec.rate, 1.0), rec.rate);
    EXPECT_NEAR(Cents(got.pitch, want.pitch), 0.0, 0.01);
    EXPECT_NEAR(20 * std::log10(got.rms / want.rms), 0.0, 0.1);
    // The note's length as it reached the device, against the span between
    // the run's own writes: a note whose key-off caught up with its
    // key-on, as after a boot wait without the writer's pacing, would be
    // that span short. The arrival times hold the reading thread's own
    // wake-ups (milliseconds on a busy machine), hence 20 ms below; a
    // writer thread that this machine held up delivers the key-off later,
    // which lengthens the note by however long the stall was (103 ms was
    // seen with both cores busy): no bound above.
    EXPECT_GE(static_cast<double>(got.length) / rec.rate, written.lo - 0.02)
        << "samples at " << rec.rate << " Hz";
  }
}

// ---- Refusals at the first access -------------------------------------

// A seccomp filter that makes one system call fail with `err`; for open
// and openat only when the file is opened for reading and writing (the
// loader opens read-only), which is how the card opens devices. Made in
// the test, installed in the driver's child before it starts, where only
// async-signal-safe calls may be made.
class SeccompDenial {
 public:
  SeccompDenial(long nr, int err) {
    const bool open_rw = nr == SYS_openat || nr == SYS_open;
    const unsigned flags_arg = nr == SYS_openat ? 2 : 1;
    f_ = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    if (open_rw) {
      f_.push_back(BPF_STMT(
          BPF_LD | BPF_W | BPF_ABS,
          static_cast<unsigned>(offsetof(seccomp_data, args) + flags_arg * sizeof(uint64_t))));
      f_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_ACCMODE));
      f_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_RDWR, 1, 0));
      f_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    f_.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & 0xFFFF)));
    prog_ = {static_cast<unsigned short>(f_.size()), f_.data()};
  }

  // In the child.
  void Install() const {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog_) != 0) {
      _exit(126);
    }
  }

 private:
  std::vector<sock_filter> f_;
  sock_fprog prog_{};
};

struct RefusalCase {
  const char* name;
  Env env;
  std::vector<std::string> must_mention;
  long deny_nr = -1;
  int deny_err = 0;
};

class DeviceRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(DeviceRefusals, OneLineAndExitOne) {
  const RefusalCase& c = GetParam();
  RunOptions options;
  std::optional<SeccompDenial> denial;
  if (c.deny_nr >= 0) {
    denial.emplace(c.deny_nr, c.deny_err);
    options.in_child = [&denial] { denial->Install(); };
  }
  const RunResult r = RunDriver({"startup", "sleep:50"}, c.env, options);
  EXPECT_FALSE(r.signaled) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out.find("first-access-returned"), std::string::npos) << "the first Out32 returned";
  const auto lines = r.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  for (const std::string& word : c.must_mention) {
    EXPECT_NE(lines[0].find(word), std::string::npos) << "missing \"" << word << "\": " << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Device, DeviceRefusals,
    testing::Values(
        RefusalCase{"SerialMissing",
                    {{"KLANGVIK_CHIP", "opl2board:/dev/klangvik-no-such-tty"}},
                    {"/dev/klangvik-no-such-tty", "No such file", "plugged in"}},
        RefusalCase{"SerialNotPermitted",
                    {{"KLANGVIK_CHIP", "opl3duo:/dev/ptmx"}},
                    {"/dev/ptmx", "Permission denied", "dialout"},
                    SYS_openat,
                    EACCES},
        RefusalCase{"NotASerialPort",
                    {{"KLANGVIK_CHIP", "retrowave:/dev/null"}},
                    {"/dev/null", "serial port"}},
        RefusalCase{
            "SerialWithoutDevice", {{"KLANGVIK_CHIP", "opl2board"}}, {"opl2board:/dev/ttyACM0"}},
        RefusalCase{"ParallelMissing",
                    {{"KLANGVIK_CHIP", "opl2lpt:/dev/klangvik-no-such-parport"}},
                    {"/dev/klangvik-no-such-parport", "No such file", "modprobe ppdev"}},
        RefusalCase{"ParallelNotPermitted",
                    {{"KLANGVIK_CHIP", "opl3lpt:/dev/null"}},
                    {"/dev/null", "Permission denied", "lp group"},
                    SYS_openat,
                    EACCES},
        RefusalCase{"ParallelClaimed",
                    FakePortEnv("opl2lpt", "/dev/null", "claim"),
                    {kFakePort, "claim", "busy"}},
        RefusalCase{"RecordingABoard",
                    {{"KLANGVIK_CHIP", "opl2board:/dev/null"}, {"KLANGVIK_WAV", "/tmp/x.wav"}},
                    {"KLANGVIK_WAV", "opl2board"}},
        RefusalCase{"BadPortBase", {{"KLANGVIK_CHIP", "ports:388"}}, {"ports:388", "hex"}},
        RefusalCase{"PortBaseTooHigh", {{"KLANGVIK_CHIP", "ports:0xFFFF"}}, {"0xFFFE"}},
        RefusalCase{"UnknownKindListsAll",
                    {{"KLANGVIK_CHIP", "opl4:/dev/ttyACM0"}},
                    {"opl4", "opl2lpt", "opl3lpt", "opl2board", "opl3duo", "retrowave", "ports"}},
        // A kernel without port I/O, and one that does not permit it.
        RefusalCase{"PortBaseNoPortIo",
                    {{"KLANGVIK_CHIP", "ports:0x220"}},
                    {"0x220-0x221", "ioperm", "no port I/O"},
                    SYS_ioperm,
                    ENOSYS},
        RefusalCase{"PortBaseNotPermitted",
                    {{"KLANGVIK_CHIP", "ports:0x22A"}},
                    {"0x22A-0x22B", "ioperm", "Operation not permitted", "setcap"},
                    SYS_ioperm,
                    EPERM},
        RefusalCase{"DefaultPortsNoPortIo",
                    {{"KLANGVIK_CHIP", "ports"}},
                    {"0x388-0x389", "no port I/O"},
                    SYS_ioperm,
                    ENOSYS}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace klangvik_test
