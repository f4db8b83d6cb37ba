// How the card tells the user about trouble: one line each, on stderr.
#include "common/diagnostics.h"

#include <unistd.h>

#include "common/card.h"

namespace inpout {

void Warn(const std::string& message) {
  const std::string line = "klangvik sound card: " + message + "\n";
  // One write, so the line cannot interleave with other threads' output.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

[[noreturn]] void Fatal(const std::string& message) {
  Warn(message);
  // Nothing else of the program may run: no exit handlers, no half-made sound.
  _exit(1);
}

}  // namespace inpout
