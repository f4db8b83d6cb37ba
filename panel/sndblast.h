// The program's one window: the control panel with its variables, its
// event handlers, start-up and exit. Every handler that Qt invokes runs
// through rt::RunHandler, so no error crosses Qt's event dispatch.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>

#include "chip/blaster.h"
#include "platform/ports.h"
#include "timing/timed_wait.h"

class QStyle;

namespace Ui {
class SndBlast;
}

namespace klangvik {

class SndBlast : public QWidget {
  Q_OBJECT

 public:
  // The clock and the pump are those of the timed wait: the program passes
  // Qt's own, tests may pass others.
  SndBlast(PortAccess& ports, Clock& clock, EventPump& pump, QWidget* parent = nullptr);
  ~SndBlast() override;
  SndBlast(const SndBlast&) = delete;
  SndBlast& operator=(const SndBlast&) = delete;

  // The panel variables, all 0 at creation. Notes read channelValue,
  // octaveValue and noteValue through references and timeValue directly.
  int16_t channelValue = 0;
  int16_t octaveValue = 0;
  double timeValue = 0.0;
  int16_t noteValue = 0;

  void ErrMessage();
  void ErrChannel();

  void ExitNow_Click();
  void Form_Load();
  void Kanal_Change();
  void List1_Click();
  void Oktav_Change();
  void Ton1_Click();
  void Ton2_Click();
  void Ton3_Click();
  void Ton4_Click();
  void Ton5_Click();

  // The controls by name, as the layout builds them.
  Ui::SndBlast& controls() { return *ui_; }
  Blaster& blaster() { return blaster_; }

 protected:
  // Enter presses the focused button, as Space does.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Shared by the five tone buttons: the time first, then (Ton1 only) the
  // channel, then the note.
  void PlayTone(int16_t fNumber, bool needsChannel);
  void ConnectHandlers();
  void List1_SelectionChanged();

  std::unique_ptr<Ui::SndBlast> ui_;
  // The scroll bars' style: the application's, with a focus mark.
  std::unique_ptr<QStyle> barStyle_;
  TimedWait wait_;
  Blaster blaster_;
};

}  // namespace klangvik
