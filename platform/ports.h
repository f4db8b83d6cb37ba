// The two port operations the chip driver needs. The program's binding
// implements them with the port library; tests record them.
#pragma once

#include <cstdint>

namespace klangvik {

class PortAccess {
 public:
  virtual ~PortAccess() = default;
  virtual void Out32(int16_t port, int16_t value) = 0;
  virtual int16_t Inp32(int16_t port) = 0;
};

}  // namespace klangvik
