// A serial port set up for a board: raw 8N1 (no output processing, so 0x0A
// stays 0x0A), no flow control, writes that wait while the device takes
// bytes slowly and never split a write's bytes from each other's order.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace inpout {

// How far ahead of the wire a board's writes may be queued in the kernel:
// enough to cover the writer thread's wake-up, little enough that the
// queue never holds a noticeable delay.
inline constexpr int64_t kLeadNs = 2'000'000;

class SerialPort {
 public:
  // Opens `path` for `what` ("the OPL2 board"); when it cannot, prints one
  // line (device, reason, what to do) and ends the process (Fatal).
  SerialPort(const std::string& path, const std::string& what, speed_t speed, int bits_per_second);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Writes all n bytes, waiting while the device is slow. false and the
  // reason when the device has gone, or, once `stopping`, when it has taken
  // nothing for kStallNs.
  bool WriteAll(const uint8_t* data, size_t n, bool stopping, std::string* why);
  // One byte on the wire: start bit, 8 data bits, stop bit.
  int64_t ByteNs() const { return 10'000'000'000LL / bits_per_second_; }
  const std::string& path() const { return path_; }

  static constexpr int64_t kStallNs = 2'000'000'000;

 private:
  std::string path_;
  int fd_ = -1;
  int bits_per_second_;
};

}  // namespace inpout
