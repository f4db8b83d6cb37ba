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
class QScrollBar;
class QWidget;

namespace klangvik::rt {

inline constexpr const char* kApplicationTitle = "Klangvik";

// Seconds since local midnight from the local wall clock, single precision.
float Timer();
// Handles every pending event of the window thread, then returns.
void DoEvents();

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
