// The program's entry: Qt, the port library and the one window, whose load
// handler prepares the chip and shows it. No command line, no files.
#include <QApplication>
#include <QLocale>
#include <cstdlib>

#include "panel/sndblast.h"
#include "platform/port_binding.h"
#include "platform/runtime.h"
#include "platform/shown_reporter.h"

int main(int argc, char** argv) {
  // Without a display: one line and status 1, not Qt's abort.
  klangvik::rt::DisplayGuard displayGuard;
  QApplication app(argc, argv);
  displayGuard.Release();
  // Only the name: a display name would be appended to the window's caption.
  QApplication::setApplicationName(QString::fromUtf8(klangvik::rt::kApplicationTitle));
  // Ties the window to the installed desktop entry (its icon, its name).
  QGuiApplication::setDesktopFileName(QStringLiteral("se.klangvik.klangvik"));
  klangvik::rt::LoadQtTranslations(QLocale());

  klangvik::PortLibrary ports;
  klangvik::rt::QtClock clock;
  klangvik::rt::QtEventPump pump;
  klangvik::SndBlast window(ports, clock, pump);

  // With KLANGVIK_REPORT_SHOWN=1 the start-up benchmark can time the window.
  klangvik::ShownReporter reporter;
  const char* report = std::getenv("KLANGVIK_REPORT_SHOWN");
  if (report != nullptr && report[0] == '1') {
    window.winId();  // creates the native window, so that its expose can be watched
    window.windowHandle()->installEventFilter(&reporter);
  }

  klangvik::rt::RunHandler([&window] { window.Form_Load(); });
  // Returns once the window is closed from outside and no handler runs.
  return QApplication::exec();
}
