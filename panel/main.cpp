// The program's entry: Qt, the port library and the one window, whose load
// handler prepares the chip and shows it. No command line, no files.
#include <QApplication>
#include <QEvent>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "panel/sndblast.h"
#include "platform/port_binding.h"
#include "platform/runtime.h"

namespace {

// With KLANGVIK_REPORT_SHOWN=1 the program prints the steady clock when its
// window is first exposed, for the start-up benchmark.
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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Only the name: a display name would be appended to the window's caption.
  QApplication::setApplicationName(QString::fromUtf8(klangvik::rt::kApplicationTitle));

  klangvik::PortLibrary ports;
  klangvik::rt::QtClock clock;
  klangvik::rt::QtEventPump pump;
  klangvik::SndBlast window(ports, clock, pump);

  ShownReporter reporter;
  const char* report = std::getenv("KLANGVIK_REPORT_SHOWN");
  if (report != nullptr && report[0] == '1') {
    window.winId();  // creates the native window, so that its expose can be watched
    window.windowHandle()->installEventFilter(&reporter);
  }

  klangvik::rt::RunHandler([&window] { window.Form_Load(); });
  // Returns once the window is closed from outside and no handler runs.
  return QApplication::exec();
}
