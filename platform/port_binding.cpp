#include "platform/port_binding.h"

#include <dlfcn.h>

#include <utility>

#include "platform/error.h"

namespace klangvik {

PortLibrary::PortLibrary(std::string fileName) : fileName_(std::move(fileName)) {}

void* PortLibrary::Resolve(const char* name) {
  if (handle_ == nullptr) {
    handle_ = dlopen(fileName_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      throw RuntimeError("Portbiblioteket " + fileName_ +
                         " kunde inte laddas: " + (why ? why : "okänt fel"));
    }
  }
  ++lookups_;
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) {
    const char* why = dlerror();
    throw RuntimeError(std::string("Funktionen ") + name + " saknas i portbiblioteket " +
                       fileName_ + ": " + (why ? why : "okänt fel"));
  }
  return symbol;
}

// The first call of each binds it; every later one is a load and a jump,
// with the binding kept out of line so that it costs them no stack frame.
void PortLibrary::Out32(int16_t port, int16_t value) {
  if (out_ != nullptr) [[likely]]
    return out_(port, value);
  BindOut32()(port, value);
}

int16_t PortLibrary::Inp32(int16_t port) {
  if (inp_ != nullptr) [[likely]]
    return inp_(port);
  return BindInp32()(port);
}

PortLibrary::OutFn PortLibrary::BindOut32() {
  return out_ = reinterpret_cast<OutFn>(Resolve("Out32"));
}

PortLibrary::InpFn PortLibrary::BindInp32() {
  return inp_ = reinterpret_cast<InpFn>(Resolve("Inp32"));
}

}  // namespace klangvik
