// OPL2LPT and OPL3LPT on a Linux parallel port through ppdev: the chip's
// data bus on the port's data lines, its A0/A1 and write strobe on the
// control lines (pdewacht/adlipt, opl2test/OPL2.cpp and adlipt/
// res_opl2.c). The port is claimed once; each write is eight ioctls and
// the two waits the chip needs, timed on the writer thread.
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/card.h"
#include "common/diagnostics.h"
#include "devices/device_card.h"
#include "devices/devices.h"
#include "devices/wire_protocols.h"
#include "emulated/renderer.h"

namespace inpout {

namespace {

constexpr uint8_t kNotStrobe = 0x01;  // inverted on the wire: set = A0 low
constexpr uint8_t kInit = 0x04;       // low = write strobe
constexpr uint8_t kNotSelect = 0x08;  // inverted on the wire: set = A1 low

}  // namespace

std::array<LptStep, 8> EncodeLpt(uint16_t addr, uint8_t val) {
  const uint8_t a = (addr & 0x100) ? kInit | kNotStrobe : kInit | kNotSelect | kNotStrobe;
  const uint8_t d = kInit | kNotSelect;
  using L = LptStep;
  return {{{L::kData, static_cast<uint8_t>(addr & 0xFF), 0},
           {L::kControl, a, 0},
           {L::kControl, static_cast<uint8_t>(a & ~kInit), 0},
           {L::kControl, a, kLptAddressWaitNs},
           {L::kData, val, 0},
           {L::kControl, d, 0},
           {L::kControl, static_cast<uint8_t>(d & ~kInit), 0},
           {L::kControl, d, kLptDataWaitNs}}};
}

namespace {

std::string WhatToDo(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "add yourself to the lp group (sudo usermod -aG lp $USER, then log in again)";
    case ENOENT:
      return "no such port; load the parallel port driver (sudo modprobe ppdev) and give e.g. "
             "/dev/parport0";
    case ENXIO:
    case ENODEV:
      return "the port has no hardware behind it; give the port the board is plugged into";
    case EBUSY:
      return "another driver or program uses the port (e.g. the printer driver: sudo rmmod lp)";
    default:
      return "check the device named in KLANGVIK_CHIP";
  }
}

class LptWire final : public Wire {
 public:
  LptWire(const std::string& device, bool opl3) : device_(device), opl3_(opl3) {
    what_ = opl3 ? "the OPL3LPT" : "the OPL2LPT";
    fd_ = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      const int err = errno;
      Fatal("cannot open " + what_ + "'s parallel port " + device + ": " + std::strerror(err) +
            "; " + WhatToDo(err));
    }
    if (::ioctl(fd_, PPCLAIM) != 0) {
      const int err = errno;
      Fatal("cannot claim " + what_ + "'s parallel port " + device + ": " + std::strerror(err) +
            "; " + WhatToDo(err));
    }
  }
  ~LptWire() override {
    ::ioctl(fd_, PPRELEASE);
    ::close(fd_);
  }
  std::string name() const override { return what_ + " on " + device_; }
  bool opl3() const override { return opl3_; }
  bool Send(uint16_t addr, uint8_t val, std::string* why) override {
    for (const LptStep& s : EncodeLpt(addr, val)) {
      unsigned char v = s.value;
      if (::ioctl(fd_, s.line == LptStep::kData ? PPWDATA : PPWCONTROL, &v) != 0) {
        *why = std::strerror(errno);
        return false;
      }
      if (s.wait_after_ns > 0) {
        // Microseconds: a busy wait is exact where a sleep would be late.
        const int64_t until = SteadyNowNs() + s.wait_after_ns;
        while (SteadyNowNs() < until) {
        }
      }
    }
    return true;
  }
  int64_t drain_ns() const override { return 0; }

 private:
  std::string device_, what_;
  bool opl3_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<Card> OpenLptCard(const std::string& device, bool opl3) {
  return MakeDeviceCard(std::make_unique<LptWire>(device, opl3));
}

}  // namespace inpout
