// What the panel tests share: a window opened on a recording port, a pump
// that plays the user's actions while a note sounds, and hands that click,
// type and answer message boxes the way a user does.
#pragma once

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QScrollBar>
#include <QString>
#include <QStyleOptionSlider>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "panel/sndblast.h"
#include "platform/runtime.h"
#include "support/recording_ports.h"
#include "ui_sndblast.h"

class QAbstractButton;
class QScrollBar;

namespace klangvik::test {

// Qt's event pump with a script: each pump first runs the next scripted
// user action, as if the user did it while the note was sounding.
class ScriptedPump final : public EventPump {
 public:
  void DoEvents() override;
  std::deque<std::function<void()>> actions;
  int pumps = 0;
};

struct SeenBox {
  QString title;
  QString text;
  QMessageBox::StandardButtons buttons;
  QMessageBox::Icon icon;
  Qt::WindowModality modality;
};

// Runs action; every message box it opens is read and answered with a
// mouse click on OK.
std::vector<SeenBox> AnswerBoxes(const std::function<void()>& action);

// The style option that places a bar's arrows and track, as the bar paints them.
QStyleOptionSlider BarStyleOption(const QScrollBar& bar);
// Mouse clicks on the parts of a scroll bar.
enum class BarPart { kLeftArrow, kRightArrow, kTrackLeft, kTrackRight };
void ClickBar(QScrollBar& bar, BarPart part);

void Click(QAbstractButton& button);

class PanelTest : public ::testing::Test {
 public:
  // Builds the window and runs its load handler, as the program does.
  void Open();
  void TearDown() override;

  Ui::SndBlast& ui() { return window->controls(); }
  // Chooses a time entry with the mouse: scrolls the list to it, then
  // clicks it.
  void ChooseEntry(int index);
  // Register writes since the window was opened, and when each one's data
  // reached the port.
  std::vector<RegWrite> Writes() const { return ports.Writes(); }
  double SecondsBetweenWrites(std::size_t first, std::size_t second) const;

  RecordingPorts ports;
  rt::QtClock clock;
  ScriptedPump pump;
  std::unique_ptr<SndBlast> window;
  std::vector<std::chrono::steady_clock::time_point> outTimes;
};

}  // namespace klangvik::test
