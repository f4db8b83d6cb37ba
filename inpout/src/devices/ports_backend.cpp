// The real chip behind real I/O ports: 0x388/0x389, or the two ports at
// another base (a PCI card's FM ports), to which the program's 0x388/0x389
// are moved.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/card.h"
#include "common/diagnostics.h"
#include "devices/devices.h"
#include "emulated/opl_bus.h"

#if defined(__x86_64__) || defined(__i386__)
#include <linux/capability.h>
#include <sys/io.h>
#include <sys/syscall.h>
#include <unistd.h>
#define INPOUT_HAVE_PORT_IO 1
#endif

namespace inpout {
namespace {

constexpr const char* kHowToGrant =
    "grant it to the program with: sudo setcap cap_sys_rawio+ep <path to the program>";

#ifdef INPOUT_HAVE_PORT_IO

// The capability is only needed for ioperm itself; keeping it would let the
// whole program reach any port. Capabilities are per thread on Linux.
void DropRawIo() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  const unsigned bit = 1u << (CAP_SYS_RAWIO % 32);
  auto& word = data[CAP_SYS_RAWIO / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  syscall(SYS_capset, &header, data);
}

// Port permission belongs to the thread that asked for it; only the two
// ports of the chip are asked for.
void EnsureThreadHasPorts(uint16_t base) {
  thread_local bool granted = false;
  if (granted) return;
  if (ioperm(base, 2, 1) != 0) {
    const int err = errno;
    char ports[32];
    std::snprintf(ports, sizeof ports, "0x%X-0x%X", base, base + 1);
    Fatal(std::string("cannot use the chip's I/O ports ") + ports + ": ioperm failed (" +
          std::strerror(err) + ")" +
          (err == ENOSYS ? "; this kernel has no port I/O" : std::string("; ") + kHowToGrant));
  }
  granted = true;
  DropRawIo();
}

class PortsCard final : public Card {
 public:
  explicit PortsCard(uint16_t base) : base_(base) {}
  void Out(uint16_t port, uint8_t value) override {
    if (port != kAddressPort && port != kDataPort) {
      // Only the chip's two ports are asked of the kernel.
      if (!said_second_set_.exchange(true)) {
        Warn(
            "KLANGVIK_CHIP=ports reaches the chip's first two ports only: writes through "
            "0x38A/0x38B are ignored");
      }
      return;
    }
    EnsureThreadHasPorts(base_);
    outb(value, Moved(port));
  }
  uint8_t In(uint16_t port) override {
    if (port != kAddressPort && port != kDataPort) return kOpenBus;
    EnsureThreadHasPorts(base_);
    return inb(Moved(port));
  }
  void Shutdown() override {}

 private:
  uint16_t Moved(uint16_t port) const {
    return static_cast<uint16_t>(base_ + (port - kAddressPort));
  }
  uint16_t base_;
  std::atomic<bool> said_second_set_{false};
};

#endif

}  // namespace

std::unique_ptr<Card> OpenPortsCard(uint16_t base) {
#ifdef INPOUT_HAVE_PORT_IO
  EnsureThreadHasPorts(base);
  return std::make_unique<PortsCard>(base);
#else
  (void)base;
  Fatal(
      "KLANGVIK_CHIP=ports needs an x86 machine with I/O ports; this build has none "
      "(use KLANGVIK_CHIP=emulated)");
#endif
}

}  // namespace inpout
