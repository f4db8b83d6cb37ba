// The OPL2 Audio Board on an Arduino running the ArduinoOPL2 library's
// serial pass-through sketch (DhrBaksteen/ArduinoOPL2, examples/
// OPL2AudioBoard/SerialPassthrough/SerialPassthrough.ino): Serial.begin(
// 115200), then each pair of bytes read is written as register, value.
// The pairs carry no framing; the port must lose no byte.
#include "common/card.h"
#include "devices/device_card.h"
#include "devices/devices.h"
#include "devices/serial_port.h"
#include "devices/wire_protocols.h"

namespace inpout {

std::array<uint8_t, 2> EncodeOpl2Board(uint8_t reg, uint8_t val) { return {reg, val}; }

namespace {

constexpr int kBaud = 115200;  // Serial.begin(115200) in the sketch
// An Arduino resets when its port is opened (DTR) and its boot loader
// listens for about a second before the sketch starts; bytes sent before
// then are lost.
constexpr int64_t kBootWaitNs = 2'000'000'000;

class Opl2BoardWire final : public Wire {
 public:
  explicit Opl2BoardWire(const std::string& device)
      : port_(device, "the OPL2 board", B115200, kBaud) {}
  std::string name() const override { return "the OPL2 board on " + port_.path(); }
  int64_t boot_wait_ns() const override { return kBootWaitNs; }
  bool Send(uint16_t addr, uint8_t val, std::string* why) override {
    const auto bytes = EncodeOpl2Board(static_cast<uint8_t>(addr), val);
    return port_.WriteAll(bytes.data(), bytes.size(), stopping(), why);
  }
  int64_t drain_ns() const override { return 2 * port_.ByteNs(); }
  int64_t lead_ns() const override { return kLeadNs; }

 private:
  SerialPort port_;
};

}  // namespace

std::unique_ptr<Card> OpenOpl2BoardCard(const std::string& device) {
  return MakeDeviceCard(std::make_unique<Opl2BoardWire>(device));
}

}  // namespace inpout
