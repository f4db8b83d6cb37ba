// The yardstick: an empty Qt window of the same size and kind, built and
// reporting like the program, with nothing else to do before it shows.
#include <QApplication>
#include <QWidget>
#include <QWindow>

#include "platform/shown_reporter.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Bar"));
  window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowCloseButtonHint);
  window.setFixedSize(292, 213);
  klangvik::ShownReporter reporter;
  window.winId();
  window.windowHandle()->installEventFilter(&reporter);
  window.show();
  return QApplication::exec();
}
