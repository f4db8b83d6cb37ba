// Raises a 16-bit overflow inside a handler, the way a fault reaches the
// runtime, and tells what the error box showed before it is closed.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "platform/int16.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QTimer::singleShot(0, [] {
    // Plays the user who reads the box and presses OK.
    QTimer* closer = new QTimer;
    QObject::connect(closer, &QTimer::timeout, [] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      std::printf("box title: %s\nbox icon: %s\nbox text: %s\n",
                  box->windowTitle().toUtf8().constData(),
                  box->icon() == QMessageBox::Critical ? "critical" : "other",
                  box->text().toUtf8().constData());
      std::fflush(stdout);
      box->button(QMessageBox::Ok)->click();
    });
    closer->start(10);
    klangvik::rt::RunHandler([] {
      volatile int16_t big = 32767;
      klangvik::Add16(big, 1);
    });
    std::printf("after the handler\n");
  });
  return app.exec();
}
