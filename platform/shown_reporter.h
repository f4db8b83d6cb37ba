// Prints the steady clock on stderr ("klangvik: shown <ns>") when a window is
// first exposed: the start-up benchmark times the program and its yardstick
// window by this line.
#pragma once

#include <QEvent>
#include <QObject>
#include <QWindow>
#include <chrono>
#include <cstdio>

namespace klangvik {

class ShownReporter final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = qobject_cast<QWindow*>(watched);
    if (event->type() == QEvent::Expose && window != nullptr && window->isExposed()) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      std::fprintf(stderr, "klangvik: shown %lld\n",
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
      std::fflush(stderr);
      window->removeEventFilter(this);
    }
    return false;
  }
};

}  // namespace klangvik
