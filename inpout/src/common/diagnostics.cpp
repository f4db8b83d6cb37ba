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

namespace {
thread_local bool t_refusals_return = false;
}  // namespace

RefusalsReturn::RefusalsReturn() : was_(t_refusals_return) { t_refusals_return = true; }
RefusalsReturn::~RefusalsReturn() { t_refusals_return = was_; }

[[noreturn]] void Fatal(const std::string& message) {
  Warn(message);
  if (t_refusals_return) throw CardRefused{};
  // Nothing else of the program may run: no exit handlers, no half-made sound.
  _exit(1);
}

}  // namespace inpout
