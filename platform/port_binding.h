// Binds the port library at run time, the way the program always reaches
// the ports: the library is loaded by its bare file name on the first
// Out32, each function is looked up on its own first call, and the entry
// points are kept until the program ends.
#pragma once

#include <string>

#include "platform/ports.h"

namespace klangvik {

class PortLibrary final : public PortAccess {
 public:
  explicit PortLibrary(std::string fileName = "libinpout32.so");
  // The library stays loaded: a note may still be sounding through it when
  // the program ends.
  ~PortLibrary() override = default;
  PortLibrary(const PortLibrary&) = delete;
  PortLibrary& operator=(const PortLibrary&) = delete;

  void Out32(int16_t port, int16_t value) override;
  int16_t Inp32(int16_t port) override;

  // How many times a function was looked up in the library (for tests).
  int lookups() const { return lookups_; }

 private:
  using OutFn = void (*)(short, short);
  using InpFn = short (*)(short);

  void* Resolve(const char* name);
  [[gnu::noinline]] OutFn BindOut32();
  [[gnu::noinline]] InpFn BindInp32();

  std::string fileName_;
  void* handle_ = nullptr;
  OutFn out_ = nullptr;
  InpFn inp_ = nullptr;
  int lookups_ = 0;
};

}  // namespace klangvik
