// When the driver's writes happened, as the driver saw them: the clock just
// before each data write began and just after it returned. The library
// stamps a write somewhere in between, so whatever the library derived from
// its stamps (a sample in a recording, a time in a capture, a note's length)
// is judged against that span rather than a single reading. A stall of the
// driver around a call widens the span and cannot fail a test; a write
// placed at the wrong time, a dropped write or a note cut short still does.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "subprocess.h"

namespace klangvik_test {

struct Span {
  long long before = 0, after = 0;  // steady-clock nanoseconds
};

// Seconds, with both ends included.
struct Bounds {
  double lo = 0, hi = 0;
};

// The spans the driver printed on lines "KEY BEFORE AFTER", in order.
inline std::vector<Span> Spans(const RunResult& r, const std::string& key) {
  std::vector<Span> spans;
  for (const auto& row : r.Values(key)) {
    if (row.size() >= 2) spans.push_back({row[0], row[1]});
  }
  return spans;
}

// The time from a write stamped in `a` to one stamped in `b`.
inline Bounds Between(const Span& a, const Span& b) {
  return {(b.before - a.after) / 1e9, (b.after - a.before) / 1e9};
}

// `value` within `b`, widened by `tol` on both sides (what the measurement
// itself may be off by: a format's resolution, finding an onset).
inline testing::AssertionResult Within(double value, const Bounds& b, double tol) {
  if (value >= b.lo - tol && value <= b.hi + tol) return testing::AssertionSuccess();
  char text[200];
  std::snprintf(text, sizeof text, "%.6f s, outside %.6f .. %.6f s by more than %.6f s", value,
                b.lo, b.hi, tol);
  return testing::AssertionFailure() << text;
}

// A run's key-ons and key-offs, and its first access: a recording's or a
// capture's time 0 is stamped inside the first access.
struct Timeline {
  Span first;
  std::vector<Span> on, off;

  Timeline() = default;
  explicit Timeline(const RunResult& r) : on(Spans(r, "on")), off(Spans(r, "off")) {
    const std::vector<Span> f = Spans(r, "first");
    if (!f.empty()) first = f[0];
  }

  // Where a write stamped in `s` can stand on the recording's timeline.
  Bounds At(const Span& s) const {
    return {(s.before - first.after) / 1e9, (s.after - first.before) / 1e9};
  }
};

}  // namespace klangvik_test
