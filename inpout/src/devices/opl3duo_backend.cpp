// The OPL3 Duo on an Arduino running the ArduinoOPL2 library's OPL3 Duo
// serial pass-through sketch (DhrBaksteen/ArduinoOPL2, examples/OPL3Duo/
// SerialPassthrough/SerialPassthrough.ino) in its default encoding: three
// bytes per write, the first with bit 7 set; the sketch decodes
// bank = x1 >> 2, reg = (x1 << 6 & 0xC0) | (x2 >> 1 & 0x3F),
// val = (x2 << 7 & 0x80) | (x3 & 0x7F). We use its first chip only.
#include "common/card.h"
#include "devices/device_card.h"
#include "devices/devices.h"
#include "devices/serial_port.h"
#include "devices/wire_protocols.h"

namespace inpout {

std::array<uint8_t, 3> EncodeOpl3Duo(uint16_t addr, uint8_t val) {
  return {static_cast<uint8_t>(0x80 | addr >> 6),
          static_cast<uint8_t>((addr & 0x3F) << 1 | val >> 7), static_cast<uint8_t>(val & 0x7F)};
}

namespace {

constexpr int kBaud = 115200;                   // Serial.begin(115200) in the sketch
constexpr int64_t kBootWaitNs = 2'000'000'000;  // the Arduino resets on open (DTR)

class Opl3DuoWire final : public Wire {
 public:
  explicit Opl3DuoWire(const std::string& device)
      : port_(device, "the OPL3 Duo board", B115200, kBaud) {}
  std::string name() const override { return "the OPL3 Duo board on " + port_.path(); }
  int64_t boot_wait_ns() const override { return kBootWaitNs; }
  bool opl3() const override { return true; }
  bool Send(uint16_t addr, uint8_t val, std::string* why) override {
    const auto bytes = EncodeOpl3Duo(addr & 0x1FF, val);
    return port_.WriteAll(bytes.data(), bytes.size(), stopping(), why);
  }
  int64_t drain_ns() const override { return 3 * port_.ByteNs(); }
  int64_t lead_ns() const override { return kLeadNs; }

 private:
  SerialPort port_;
};

}  // namespace

std::unique_ptr<Card> OpenOpl3DuoCard(const std::string& device) {
  return MakeDeviceCard(std::make_unique<Opl3DuoWire>(device));
}

}  // namespace inpout
