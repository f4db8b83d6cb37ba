// Serial ports for the boards (see serial_port.h).
#include "devices/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/card.h"
#include "common/diagnostics.h"
#include "emulated/renderer.h"

namespace inpout {
namespace {

std::string WhatToDo(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "add yourself to the dialout group (sudo usermod -aG dialout $USER, then log in "
             "again)";
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "is the board plugged in? It shows up as /dev/ttyACM0 or /dev/ttyUSB0 (ls "
             "/dev/ttyACM* /dev/ttyUSB*)";
    case EBUSY:
      return "another program has the port; close it first";
    default:
      return "check the device named in KLANGVIK_CHIP";
  }
}

}  // namespace

SerialPort::SerialPort(const std::string& path, const std::string& what, speed_t speed,
                       int bits_per_second)
    : path_(path), bits_per_second_(bits_per_second) {
  // Non-blocking, so a device that stops taking bytes never blocks a write.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    Fatal("cannot open " + what + " on " + path + ": " + std::strerror(err) + "; " + WhatToDo(err));
  }
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    const int err = errno;
    Fatal("cannot use " + path + " for " + what + ": " + std::strerror(err) +
          "; give the board's serial port, e.g. /dev/ttyACM0");
  }
  cfmakeraw(&t);  // also clears OPOST: no 0x0A -> 0x0D 0x0A
  t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    const int err = errno;
    Fatal("cannot set up " + path + " for " + what + ": " + std::strerror(err) + "; " +
          WhatToDo(err));
  }
}

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool SerialPort::WriteAll(const uint8_t* data, size_t n, bool stopping, std::string* why) {
  size_t done = 0;
  int64_t progress_ns = SteadyNowNs();
  while (done < n) {
    const ssize_t k = ::write(fd_, data + done, n - done);
    if (k > 0) {
      done += static_cast<size_t>(k);
      progress_ns = SteadyNowNs();
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN) {
      *why = std::strerror(errno);
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) {
      *why = std::strerror(errno);
      return false;
    }
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLOUT)) {
      *why = (p.revents & POLLHUP) ? "hung up" : "device error";
      return false;
    }
    if (stopping && SteadyNowNs() - progress_ns > kStallNs) {
      *why = "it took no bytes for 2 s";
      return false;
    }
  }
  return true;
}

}  // namespace inpout
