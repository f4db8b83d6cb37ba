// The runtime and window services that the panel, the timed wait and
// start-up take from Qt: one place for the clock, the event pump, the
// message box, the conversions, the control operations, program end and the
// runtime's error report.
#pragma once

#include <QString>
#include <cstdint>
#include <exception>

#include "timing/timed_wait.h"

class QLabel;
class QListWidget;
class QLocale;
class QTranslator;
class QScrollBar;
class QWidget;

namespace klangvik::rt {

inline constexpr const char* kApplicationTitle = "Klangvik";

// Seconds since local midnight from the local wall clock, single precision.
float Timer();
// Handles every pending event of the window thread, then returns.
void DoEvents();

// Loads the translations Qt ships for its own texts (buttons of standard
// dialogs, context menus) in the locale's language, from Qt's translations
// folder. Returns the installed translator, owned by the application
// (deleting it uninstalls it), or nullptr when Qt has none for that
// language: Qt's texts then stay English. Needs the application object.
QTranslator* LoadQtTranslations(const QLocale& locale);

// Held while the application object connects to the display. Without a
// display Qt reports a fatal error and aborts; under the guard that becomes
// one stderr line saying why and what to do, and exit status 1. Qt's other
// messages meanwhile are held back and passed on by Release().
class DisplayGuard {
 public:
  DisplayGuard();
  ~DisplayGuard();
  DisplayGuard(const DisplayGuard&) = delete;
  DisplayGuard& operator=(const DisplayGuard&) = delete;
  void Release();
};

// Application-modal box: the prompt (lines joined by CR LF), one OK button,
// no icon, the application's title as caption. Returns once closed.
void MsgBox(const QString& prompt);

// Decimal digits, a minus sign first if negative.
QString IntText(int16_t value);
// The number's text in the user's locale: leading zero, no trailing zeros.
QString NumberText(double value);
// The number the text begins with (leading blanks skipped, '.' as the
// decimal point); 0 when it begins with none.
double Val(const QString& text);

void ListAppend(QListWidget& list, const QString& text);
// Index of the chosen entry, 0 for the first, -1 when none is chosen.
int16_t ListIndex(const QListWidget& list);
int16_t ScrollValue(const QScrollBar& bar);
void SetCaption(QLabel& label, const QString& text);

void ShowWindow(QWidget& window);
void UnloadWindow(QWidget& window);
// Ends the program at once: no further handler and no code after it runs.
[[noreturn]] void EndProgram(int status = 0);

// The runtime's error report: one error box naming what went wrong, then
// the program ends with a non-zero status.
[[noreturn]] void ReportRuntimeError(const std::exception& error);
[[noreturn]] void ReportRuntimeError(const QString& message);

// Runs an event handler; an error escaping it is reported and ends the
// program, so that nothing is ever thrown through Qt's event dispatch.
template <typename Handler>
void RunHandler(Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& error) {
    ReportRuntimeError(error);
  } catch (...) {
    ReportRuntimeError(QStringLiteral("Okänt körfel"));
  }
}

// The clock and the pump, as the timed wait sees them.
class QtClock final : public Clock {
 public:
  float Timer() override { return rt::Timer(); }
};
class QtEventPump final : public EventPump {
 public:
  void DoEvents() override { rt::DoEvents(); }
};

}  // namespace klangvik::rt
