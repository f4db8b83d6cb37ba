#include "platform/runtime.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QScrollBar>
#include <QTime>
#include <QTranslator>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/int16.h"

namespace klangvik::rt {

namespace {

// The program's boxes show "OK" whatever Qt's translation for the locale
// would make of it.
void PinOkCaption(QMessageBox& box) {
  if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setText(QStringLiteral("OK"));
}

struct HeldMessage {
  QtMsgType type;
  QByteArray category;
  QString text;
};
std::vector<HeldMessage>* g_held = nullptr;
QtMessageHandler g_previousHandler = nullptr;

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    g_held->push_back({type, QByteArray(context.category ? context.category : ""), text});
    return;
  }
  // Qt's fatal text only says no platform plugin could start; the reason is
  // in the platform's own message before it, such as "could not connect to
  // display :7".
  QString reason;
  for (const HeldMessage& held : *g_held) {
    if (held.type != QtDebugMsg && held.type != QtInfoMsg) {
      reason = held.text;
      break;
    }
  }
  if (reason.isEmpty()) reason = text.section(QLatin1Char('\n'), 0, 0);
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    reason = QStringLiteral("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
  }
  const QByteArray line = QStringLiteral(
                              "klangvik: cannot open the window: %1; start it from a desktop "
                              "session, or set DISPLAY (X11), WAYLAND_DISPLAY or QT_QPA_PLATFORM\n")
                              .arg(reason.simplified())
                              .toLocal8Bit();
  // One write, and no abort: no core dump for a missing display.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.constData(), line.size());
  std::_Exit(1);
}

}  // namespace

DisplayGuard::DisplayGuard() {
  g_held = new std::vector<HeldMessage>;
  g_previousHandler = qInstallMessageHandler(HoldMessage);
}

DisplayGuard::~DisplayGuard() { Release(); }

void DisplayGuard::Release() {
  if (g_held == nullptr) return;
  qInstallMessageHandler(g_previousHandler);
  std::vector<HeldMessage> held = std::move(*g_held);
  delete g_held;
  g_held = nullptr;
  for (const HeldMessage& message : held) {
    const QMessageLogContext context(
        nullptr, 0, nullptr, message.category.isEmpty() ? nullptr : message.category.constData());
    qt_message_output(message.type, context, message.text);
  }
}

QTranslator* LoadQtTranslations(const QLocale& locale) {
  auto* translator = new QTranslator(QCoreApplication::instance());
  // "qt" is the catalogue of all of Qt's modules in that language.
  if (!translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return nullptr;
  }
  QCoreApplication::installTranslator(translator);
  return translator;
}

float Timer() { return static_cast<float>(QTime::currentTime().msecsSinceStartOfDay()) / 1000.0F; }

void DoEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void MsgBox(const QString& prompt) {
  // The prompt's lines are joined by CR LF; the box shows them as lines.
  QString text = prompt;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle), text, QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.setTextFormat(Qt::PlainText);
  PinOkCaption(box);
  box.exec();
}

QString IntText(int16_t value) { return QString::number(value); }

QString NumberText(double value) {
  return QLocale().toString(value, 'g', QLocale::FloatingPointShortest);
}

double Val(const QString& text) {
  const std::string s = text.toStdString();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  std::string number;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) number += s[i++];
  bool digits = false;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      number += c;
      digits = true;
    } else if (c == '.' && !point) {
      number += c;
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return 0.0;
  // An exponent counts only when digits follow it.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    std::string exponent = "e";
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) exponent += s[j++];
    const std::size_t firstDigit = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') exponent += s[j++];
    if (j > firstDigit) number += exponent;
  }
  // strtod in the C locale: the text always uses '.' here.
  return std::strtod(number.c_str(), nullptr);
}

void ListAppend(QListWidget& list, const QString& text) { list.addItem(text); }

int16_t ListIndex(const QListWidget& list) {
  const QList<QListWidgetItem*> chosen = list.selectedItems();
  if (chosen.isEmpty()) return -1;
  return Narrow16(list.row(chosen.first()));
}

int16_t ScrollValue(const QScrollBar& bar) { return Narrow16(bar.value()); }

void SetCaption(QLabel& label, const QString& text) {
  label.setText(text);
  // Auto-size labels fit themselves to the new text; the others keep their size.
  if (label.property("autoSize").toBool()) label.adjustSize();
}

void ShowWindow(QWidget& window) { window.show(); }

void UnloadWindow(QWidget& window) { window.hide(); }

void EndProgram(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void ReportRuntimeError(const std::exception& error) {
  ReportRuntimeError(QString::fromUtf8(error.what()));
}

void ReportRuntimeError(const QString& message) {
  const QString text = QStringLiteral("Körfel:\n") + message;
  std::fprintf(stderr, "klangvik: körfel: %s\n", message.toUtf8().constData());
  if (QApplication::instance() != nullptr) {
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kApplicationTitle), text,
                    QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.setTextFormat(Qt::PlainText);
    PinOkCaption(box);
    box.exec();
  }
  EndProgram(1);
}

}  // namespace klangvik::rt
