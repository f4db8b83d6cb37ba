// The RetroWave OPL3 on USB serial (SudoMaker/RetroWave, RetroWaveLib). The
// board's OPL3 sits behind an MCP23S17 port expander at SPI address 0x21:
// GPIOA carries the chip's control lines, GPIOB its data bus. The host
// sends each SPI transfer as one frame (Protocol/Serial.c) over a port set
// raw at 2,000,000 baud (Platform/POSIX_SerialPort.c, set_tty).
#include "common/card.h"
#include "devices/device_card.h"
#include "devices/devices.h"
#include "devices/serial_port.h"
#include "devices/wire_protocols.h"

namespace inpout {

std::vector<uint8_t> RetroWaveFrame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() * 8 / 7 + 3);
  out.push_back(0x00);  // frame start
  uint32_t bits = 0;
  int n = 0;
  for (uint8_t b : payload) {
    bits = (bits << 8 | b) & 0x7FFF;  // at most 6 + 8 bits pending
    n += 8;
    while (n >= 7) {
      n -= 7;
      out.push_back(static_cast<uint8_t>((bits >> n & 0x7F) << 1 | 1));
    }
  }
  if (n > 0) out.push_back(static_cast<uint8_t>((bits << (7 - n) & 0x7F) << 1 | 1));
  out.push_back(0x02);  // frame end
  return out;
}

namespace {

constexpr uint8_t kOpl3Expander = 0x21 << 1;  // RetroWave_Board_OPL3 in RetroWave.h
constexpr uint8_t kGpioA = 0x12;              // MCP23S17 GPIOA with IOCON.BANK = 0
// GPIOA patterns from Board/OPL3.c: address write, data write (bank 0,
// bank 1), and idle.
constexpr uint8_t kAddressBank0 = 0xE1, kDataBank0 = 0xE3;
constexpr uint8_t kAddressBank1 = 0xE5, kDataBank1 = 0xE7;
constexpr uint8_t kIdle = 0xFB;
constexpr uint8_t kResetLow = 0xFE, kResetHigh = 0xFF;
constexpr int kBaud = 2'000'000;
// The maker's player waits 200 ms after the reset before its first write
// (Player/Player.cpp, init_retrowave).
constexpr int64_t kResetSettleNs = 200'000'000;

class RetroWaveWire final : public Wire {
 public:
  explicit RetroWaveWire(const std::string& device)
      : port_(device, "the RetroWave OPL3", B2000000, kBaud) {}
  std::string name() const override { return "the RetroWave OPL3 on " + port_.path(); }
  bool opl3() const override { return true; }
  bool Start(int64_t* settle_ns, std::string* why) override {
    for (const auto& payload : RetroWaveStartPayloads()) {
      if (!SendFrame(payload, why)) return false;
    }
    *settle_ns = kResetSettleNs;
    return true;
  }
  bool Send(uint16_t addr, uint8_t val, std::string* why) override {
    return SendFrame(RetroWaveWritePayload(addr, val), why);
  }
  // A write is 8 payload bytes: a frame of 12.
  int64_t drain_ns() const override { return 12 * port_.ByteNs(); }
  int64_t lead_ns() const override { return kLeadNs; }

 private:
  bool SendFrame(const std::vector<uint8_t>& payload, std::string* why) {
    const std::vector<uint8_t> frame = RetroWaveFrame(payload);
    return port_.WriteAll(frame.data(), frame.size(), stopping(), why);
  }
  SerialPort port_;
};

}  // namespace

std::vector<uint8_t> RetroWaveWritePayload(uint16_t addr, uint8_t val) {
  const bool bank1 = addr & 0x100;
  const uint8_t reg = addr & 0xFF;
  return {kOpl3Expander,
          kGpioA,
          bank1 ? kAddressBank1 : kAddressBank0,
          reg,
          bank1 ? kDataBank1 : kDataBank0,
          val,
          kIdle,
          val};
}

std::vector<std::vector<uint8_t>> RetroWaveStartPayloads() {
  std::vector<std::vector<uint8_t>> p = {{0x00}};  // syncs chip select
  for (uint8_t expander = 0x20; expander < 0x28; ++expander) {
    const uint8_t a = static_cast<uint8_t>(expander << 1);
    p.push_back({a, 0x0A, 0x28});        // IOCON: HAEN, SEQOP
    p.push_back({a, 0x00, 0x00, 0x00});  // IODIRA/B: all outputs
    p.push_back({a, 0x12, 0xFF, 0xFF});  // GPIOA/B: all high
  }
  p.push_back({kOpl3Expander, kGpioA, kResetLow, 0x00});
  p.push_back({kOpl3Expander, kGpioA, kResetHigh, 0x00});
  return p;
}

std::unique_ptr<Card> OpenRetroWaveCard(const std::string& device) {
  return MakeDeviceCard(std::make_unique<RetroWaveWire>(device));
}

}  // namespace inpout
