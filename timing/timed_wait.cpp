#include "timing/timed_wait.h"

namespace klangvik {

namespace {
constexpr double kSecondsPerDay = 86400.0;
}

void TimedWait::Sleep(const double& Seconds) {
  double start = clock_.Timer();
  // The first test comes before any event is handled.
  if (!(clock_.Timer() - start < Seconds)) return;
  for (;;) {
    pump_.DoEvents();
    // Once the clock has passed midnight (or was set back before the start),
    // move the start a day back so that the elapsed time runs on.
    const float now = clock_.Timer();
    if (static_cast<float>(start) > now) start -= kSecondsPerDay;
    if (!(clock_.Timer() - start < Seconds)) return;
  }
}

}  // namespace klangvik
