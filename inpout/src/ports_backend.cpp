// The real chip behind the real ports 0x388/0x389.
#include <cerrno>
#include <cstring>

#include "card.h"
#include "opl_bus.h"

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

// Port permission belongs to the thread that asked for it.
void EnsureThreadHasPorts() {
  thread_local bool granted = false;
  if (granted) return;
  if (ioperm(kAddressPort, 2, 1) != 0) {
    const int err = errno;
    Fatal(std::string("cannot use the chip's I/O ports 0x388-0x389: ioperm failed (") +
          std::strerror(err) + ")" +
          (err == ENOSYS ? "; this kernel has no port I/O" : std::string("; ") + kHowToGrant));
  }
  granted = true;
  DropRawIo();
}

class PortsCard final : public Card {
 public:
  void Out(uint16_t port, uint8_t value) override {
    if (port != kAddressPort && port != kDataPort) return;
    EnsureThreadHasPorts();
    outb(value, port);
  }
  uint8_t In(uint16_t port) override {
    if (port != kAddressPort && port != kDataPort) return kOpenBus;
    EnsureThreadHasPorts();
    return inb(port);
  }
  void Shutdown() override {}
};

#endif

}  // namespace

std::unique_ptr<Card> OpenPortsCard() {
#ifdef INPOUT_HAVE_PORT_IO
  EnsureThreadHasPorts();
  return std::make_unique<PortsCard>();
#else
  Fatal(
      "KLANGVIK_CHIP=ports needs an x86 machine with I/O ports; this build has none "
      "(use KLANGVIK_CHIP=emulated)");
#endif
}

}  // namespace inpout
