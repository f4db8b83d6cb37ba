// Page faults the calling thread has taken, for cases that judge whether a
// call faults pages in.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace klangvik_test {

inline long PageFaultsOfThisThread() {
  rusage use{};
  getrusage(RUSAGE_THREAD, &use);
  return use.ru_minflt;
}

// Under AddressSanitizer each write of `bytes` is checked against a shadow
// byte per 8 bytes; the first read of each shadow page maps that page in.
// Those faults are the checking's, not the memory's: a case allows them.
inline long SanitizerShadowFaults(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(bytes / 8 / 4096) + 1;
#else
  (void)bytes;
  return 0;
#endif
}

}  // namespace klangvik_test
