// The handlers as the user reaches them: clicks and keys on the controls,
// the two messages, the notes they play and what happens while one sounds.
#include <gmock/gmock.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "panel_support.h"

namespace klangvik::test {
namespace {

// The two lines each box shows. The prompt joins them with CR LF; Qt's box
// hands its text back with the line break alone.
const QStringList kTimeMissing = {QString::fromUtf8("Tidsvärde saknas !"),
                                  QString::fromUtf8("Välj ur listan !")};
const QStringList kChannelMissing = {QString::fromUtf8("Kanalvärde saknas !"),
                                     QString::fromUtf8("Skrolla kanalväljaren !")};

// How much shorter than its time a wait may end: the program's clock is
// seconds since midnight in single precision, two of whose steps (3.9 ms by
// day, 7.8 ms after 18:12) can be lost between the start and the end.
double TimerSlack() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const float seconds = static_cast<float>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  const double step = std::nextafter(seconds, 1e9f) - seconds;
  return std::max(0.01, 2 * step + 0.001);
}

QStringList Lines(const SeenBox& box) {
  QString text = box.text;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text.split(QLatin1Char('\n'));
}

class HandlersTest : public PanelTest {
 protected:
  void SetUp() override { Open(); }

  QPushButton& Tone(int n) {
    QPushButton* const tones[] = {ui().Ton1, ui().Ton2, ui().Ton3, ui().Ton4, ui().Ton5};
    return *tones[n - 1];
  }
  // Moves a bar to a value by clicks on its arrows; to reach its start
  // value it goes one away and back, so that the Change runs.
  void MoveBar(QScrollBar& bar, int value) {
    if (bar.value() == value)
      ClickBar(bar, value > bar.minimum() ? BarPart::kLeftArrow : BarPart::kRightArrow);
    while (bar.value() < value) ClickBar(bar, BarPart::kRightArrow);
    while (bar.value() > value) ClickBar(bar, BarPart::kLeftArrow);
  }
};

// ---- Scroll bars ---------------------------------------------------------

enum class Move { kLeftArrow, kRightArrow, kTrackLeft, kTrackRight, kKeyLeft, kKeyRight, kKeyEnd };

struct BarCase {
  const char* bar;
  Move move;
  int expected;      // the bar's value afterwards
  const char* echo;  // the echo label afterwards; "" when no Change ran
};

const BarCase kBarCases[] = {
    {"Kanal", Move::kRightArrow, 2, "2"}, {"Kanal", Move::kLeftArrow, 0, "0"},
    {"Kanal", Move::kTrackRight, 2, "2"}, {"Kanal", Move::kTrackLeft, 0, "0"},
    {"Kanal", Move::kKeyRight, 2, "2"},   {"Kanal", Move::kKeyLeft, 0, "0"},
    {"Kanal", Move::kKeyEnd, 5, "5"},     {"Oktav", Move::kRightArrow, 1, "1"},
    {"Oktav", Move::kTrackRight, 1, "1"}, {"Oktav", Move::kKeyRight, 1, "1"},
    {"Oktav", Move::kKeyEnd, 7, "7"},     {"Oktav", Move::kLeftArrow, 0, ""},
    {"Oktav", Move::kKeyLeft, 0, ""},
};

TEST_F(HandlersTest, EachBarMoveChangesByOneAndRunsChangeOnce) {
  for (const BarCase& c : kBarCases) {
    SCOPED_TRACE(std::string(c.bar) + " move " + std::to_string(static_cast<int>(c.move)));
    window.reset();
    Open();
    const bool kanal = std::string(c.bar) == "Kanal";
    QScrollBar& bar = kanal ? *ui().Kanal : *ui().Oktav;
    QLabel& echo = kanal ? *ui().ChannelInfo : *ui().OktavShow;
    switch (c.move) {
      case Move::kLeftArrow:
        ClickBar(bar, BarPart::kLeftArrow);
        break;
      case Move::kRightArrow:
        ClickBar(bar, BarPart::kRightArrow);
        break;
      case Move::kTrackLeft:
        ClickBar(bar, BarPart::kTrackLeft);
        break;
      case Move::kTrackRight:
        ClickBar(bar, BarPart::kTrackRight);
        break;
      case Move::kKeyLeft:
        bar.setFocus();
        QTest::keyClick(&bar, Qt::Key_Left);
        break;
      case Move::kKeyRight:
        bar.setFocus();
        QTest::keyClick(&bar, Qt::Key_Right);
        break;
      case Move::kKeyEnd:
        bar.setFocus();
        QTest::keyClick(&bar, Qt::Key_End);
        break;
    }
    EXPECT_EQ(bar.value(), c.expected);
    EXPECT_EQ(echo.text().toStdString(), c.echo);
    const int16_t variable = kanal ? window->channelValue : window->octaveValue;
    EXPECT_EQ(variable, *c.echo == '\0' ? 0 : c.expected);
    if (*c.echo != '\0') {
      EXPECT_GE(echo.width(), echo.fontMetrics().horizontalAdvance(echo.text()));
    }
    EXPECT_TRUE(ports.events.empty()) << "moving a bar never touches the chip";
  }
}

TEST_F(HandlersTest, KanalMovedAwayAndBackShowsAndHoldsOne) {
  ClickBar(*ui().Kanal, BarPart::kRightArrow);
  ClickBar(*ui().Kanal, BarPart::kLeftArrow);
  EXPECT_EQ(ui().ChannelInfo->text(), QStringLiteral("1"));
  EXPECT_EQ(window->channelValue, 1);
}

TEST_F(HandlersTest, DraggingTheHandleRunsChangeOnlyOnRelease) {
  QScrollBar& bar = *ui().Kanal;
  QStyleOptionSlider option = BarStyleOption(bar);
  const QPoint handle =
      bar.style()
          ->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar)
          .center();
  QTest::mousePress(&bar, Qt::LeftButton, Qt::NoModifier, handle);
  QTest::mouseMove(&bar, QPoint(bar.width() - 2, handle.y()));
  EXPECT_EQ(ui().ChannelInfo->text(), QString()) << "no Change while dragging";
  EXPECT_EQ(window->channelValue, 0);
  QTest::mouseRelease(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar.width() - 2, handle.y()));
  EXPECT_EQ(bar.value(), 5);
  EXPECT_EQ(ui().ChannelInfo->text(), QStringLiteral("5"));
  EXPECT_EQ(window->channelValue, 5);
}

// ---- Time list -----------------------------------------------------------

TEST_F(HandlersTest, ChoosingAnEntryStoresItsIndex) {
  struct Case {
    int entry;
    double timeValue;
  };
  for (const Case c : {Case{0, 0.0}, Case{1, 1.0}, Case{9, 9.0}, Case{49, 49.0}, Case{20, 20.0}}) {
    SCOPED_TRACE(c.entry);
    ChooseEntry(c.entry);
    EXPECT_EQ(window->timeValue, c.timeValue);
  }
}

TEST_F(HandlersTest, KeysChooseEntriesToo) {
  struct Case {
    Qt::Key key;
    double timeValue;
  };
  ChooseEntry(0);
  for (const Case c : {Case{Qt::Key_Down, 1.0}, Case{Qt::Key_Down, 2.0}, Case{Qt::Key_End, 49.0},
                       Case{Qt::Key_Up, 48.0}, Case{Qt::Key_Home, 0.0}}) {
    QTest::keyClick(ui().List1, c.key);
    EXPECT_EQ(window->timeValue, c.timeValue) << "after key " << c.key;
  }
}

TEST_F(HandlersTest, FocusOnTheListAloneChoosesNothing) {
  window->timeValue = 7.0;  // any change would show
  for (int i = 0; i < 5; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), ui().List1);
  EXPECT_EQ(window->timeValue, 7.0);
  EXPECT_TRUE(ui().List1->selectedItems().isEmpty());
}

TEST_F(HandlersTest, ControlClickDoesNotUnchooseTheEntry) {
  ChooseEntry(3);
  window->timeValue = -5.0;  // would change if List1_Click ran again
  QListWidget& list = *ui().List1;
  QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::ControlModifier,
                    list.visualItemRect(list.item(3)).center());
  EXPECT_EQ(list.selectedItems().size(), 1);
  EXPECT_EQ(list.currentRow(), 3);
  EXPECT_EQ(window->timeValue, -5.0);
}

// ---- Messages -------------------------------------------------------------

struct MessageCase {
  int entry;  // -1: none chosen
  int kanal;  // -1: never moved, else moved to this value
  int tone;
  const QStringList* message;
};

const MessageCase kMessageCases[] = {
    {-1, -1, 1, &kTimeMissing}, {-1, -1, 2, &kTimeMissing},   {-1, -1, 3, &kTimeMissing},
    {-1, -1, 4, &kTimeMissing}, {-1, -1, 5, &kTimeMissing},   {0, 3, 1, &kTimeMissing},
    {0, 3, 4, &kTimeMissing},   {1, -1, 1, &kChannelMissing}, {1, 0, 1, &kChannelMissing},
    {-1, 2, 1, &kTimeMissing},  // both missing: only the time is reported
};

TEST_F(HandlersTest, MissingTimeOrChannelIsReportedAndNothingPlays) {
  for (const MessageCase& c : kMessageCases) {
    SCOPED_TRACE("entry " + std::to_string(c.entry) + " kanal " + std::to_string(c.kanal) + " Ton" +
                 std::to_string(c.tone));
    window.reset();
    Open();
    if (c.entry >= 0) ChooseEntry(c.entry);
    if (c.kanal >= 0) MoveBar(*ui().Kanal, c.kanal);
    const std::vector<SeenBox> boxes = AnswerBoxes([&] { Click(Tone(c.tone)); });
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(Lines(boxes[0]), *c.message);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Klangvik"));
    EXPECT_EQ(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(boxes[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(boxes[0].modality, Qt::ApplicationModal);
    EXPECT_TRUE(ports.events.empty()) << "a rejected press does not touch the chip";
    EXPECT_EQ(window->noteValue, 0);
  }
}

TEST_F(HandlersTest, SpaceOrEnterRightAfterOpeningPressesTon1) {
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
    SCOPED_TRACE(key);
    window.reset();
    Open();
    ASSERT_EQ(QApplication::focusWidget(), ui().Ton1);
    const std::vector<SeenBox> boxes =
        AnswerBoxes([&] { QTest::keyClick(QApplication::focusWidget(), key); });
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(Lines(boxes[0]), kTimeMissing);
  }
}

TEST_F(HandlersTest, EnterPressesWhicheverButtonHasFocus) {
  ChooseEntry(1);
  ui().Ton3->setFocus(Qt::TabFocusReason);
  QTest::keyClick(ui().Ton3, Qt::Key_Return);
  EXPECT_EQ(window->noteValue, 611);
  EXPECT_EQ(Writes().size(), 3U);
}

// ---- Notes ----------------------------------------------------------------

struct NoteCase {
  int tone;
  int entry;
  int kanal;  // -1: never moved
  int oktav;
  int fNumber;
  std::vector<RegWrite> writes;
};

const NoteCase kNoteCases[] = {
    {3, 1, 2, 4, 611, {{0xA1, 0x63}, {0xB1, 0x32}, {0xB1, 0x00}}},
    {1, 1, 1, 4, 514, {{0xA0, 0x02}, {0xB0, 0x32}, {0xB0, 0x00}}},
    {2, 2, 1, 4, 577, {{0xA0, 0x41}, {0xB0, 0x32}, {0xB0, 0x00}}},
    {4, 1, 3, 0, 647, {{0xA2, 0x87}, {0xB2, 0x22}, {0xB2, 0x00}}},
    {5, 1, 5, 7, 686, {{0xA4, 0xAE}, {0xB4, 0x3E}, {0xB4, 0x00}}},
    // Ton2 to Ton5 play with the channel the variable holds, 0 included.
    {2, 1, -1, 1, 577, {{0x9F, 0x41}, {0xAF, 0x26}, {0xAF, 0x00}}},
    {5, 1, 0, 0, 686, {{0x9F, 0xAE}, {0xAF, 0x22}, {0xAF, 0x00}}},
};

TEST_F(HandlersTest, ToneButtonsPlayTheirNoteForTheChosenTime) {
  for (const NoteCase& c : kNoteCases) {
    SCOPED_TRACE("Ton" + std::to_string(c.tone) + " entry " + std::to_string(c.entry) + " kanal " +
                 std::to_string(c.kanal) + " oktav " + std::to_string(c.oktav));
    window.reset();
    Open();
    ChooseEntry(c.entry);
    if (c.kanal >= 0) MoveBar(*ui().Kanal, c.kanal);
    if (c.oktav > 0) MoveBar(*ui().Oktav, c.oktav);
    const std::vector<SeenBox> boxes = AnswerBoxes([&] { Click(Tone(c.tone)); });
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(window->noteValue, c.fNumber);
    const std::vector<RegWrite> writes = Writes();
    EXPECT_EQ(writes, c.writes);
    ASSERT_EQ(writes.size(), 3U);
    // The clock runs in single precision: allow its step.
    EXPECT_GE(SecondsBetweenWrites(1, 2), c.entry / 10.0 - TimerSlack())
        << "the note lasts its time";
    EXPECT_GT(pump.pumps, 0) << "events are handled while the note sounds";
  }
}

// ---- While a note sounds ----------------------------------------------------

struct DuringCase {
  const char* what;
  std::function<void(HandlersTest&, Ui::SndBlast&)> act;
  std::vector<RegWrite> writes;
  double minimumLength;  // from key-on to the last key-off, less the clock's slack
};

TEST_F(HandlersTest, WhatTheUserDoesDuringANote) {
  // Ton3 on channel 2 in octave 4 for the second entry's 0.1 s.
  const std::vector<DuringCase> cases = {
      {"Kanal moved on",
       [](HandlersTest&, Ui::SndBlast& c) { ClickBar(*c.Kanal, BarPart::kRightArrow); },
       {{0xA1, 0x63}, {0xB1, 0x32}, {0xB2, 0x00}},
       0.1},
      {"Oktav moved",
       [](HandlersTest&, Ui::SndBlast& c) { ClickBar(*c.Oktav, BarPart::kRightArrow); },
       {{0xA1, 0x63}, {0xB1, 0x32}, {0xB1, 0x00}},
       0.1},
      {"first entry chosen",
       [](HandlersTest& t, Ui::SndBlast&) { t.ChooseEntry(0); },
       {{0xA1, 0x63}, {0xB1, 0x32}, {0xB1, 0x00}},
       0.1},
      {"Ton2 pressed",
       [](HandlersTest&, Ui::SndBlast& c) { Click(*c.Ton2); },
       {{0xA1, 0x63}, {0xB1, 0x32}, {0xA1, 0x41}, {0xB1, 0x32}, {0xB1, 0x00}, {0xB1, 0x00}},
       0.1},
  };
  for (const DuringCase& c : cases) {
    SCOPED_TRACE(c.what);
    window.reset();
    Open();
    ChooseEntry(1);
    MoveBar(*ui().Kanal, 2);
    MoveBar(*ui().Oktav, 4);
    pump.actions.push_back([this, &c] { c.act(*this, ui()); });
    const std::vector<SeenBox> boxes = AnswerBoxes([&] { Click(*ui().Ton3); });
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(pump.actions.empty()) << "the action ran inside the note";
    const std::vector<RegWrite> writes = Writes();
    EXPECT_EQ(writes, c.writes);
    if (writes.size() >= 3) {
      EXPECT_GE(SecondsBetweenWrites(1, writes.size() - 1), c.minimumLength - TimerSlack());
    }
  }
}

TEST_F(HandlersTest, AMessageDuringANoteHoldsTheNoteUntilAnswered) {
  ChooseEntry(1);
  MoveBar(*ui().Kanal, 2);
  // Ton1 while Kanal is at 0 is refused with a message inside the note.
  pump.actions.push_back([this] {
    ClickBar(*ui().Kanal, BarPart::kLeftArrow);
    ClickBar(*ui().Kanal, BarPart::kLeftArrow);
    Click(*ui().Ton1);
  });
  const std::vector<SeenBox> boxes = AnswerBoxes([&] { Click(*ui().Ton4); });
  ASSERT_EQ(boxes.size(), 1U);
  EXPECT_EQ(Lines(boxes[0]), kChannelMissing);
  EXPECT_EQ(Writes(), (std::vector<RegWrite>{{0xA1, 0x87}, {0xB1, 0x22}, {0xAF, 0x00}}));
}

TEST_F(HandlersTest, ClosedFromOutsideDuringANoteTheWindowGoesAndTheNoteEnds) {
  ChooseEntry(1);
  MoveBar(*ui().Kanal, 2);
  bool visibleAfterClose = true;
  pump.actions.push_back([this, &visibleAfterClose] {
    window->close();
    visibleAfterClose = window->isVisible();
  });
  Click(*ui().Ton5);
  EXPECT_FALSE(visibleAfterClose);
  const std::vector<RegWrite> writes = Writes();
  ASSERT_EQ(writes.size(), 3U);
  EXPECT_EQ(writes[2], (RegWrite{0xB1, 0x00})) << "the wait runs out and the key-off follows";
  EXPECT_GE(SecondsBetweenWrites(1, 2), 0.1 - TimerSlack());
}

// ---- Exit button -------------------------------------------------------------

// In the death test's own process: every register write goes to stderr.
void TraceWritesToStderr(RecordingPorts& ports) {
  ports.onWrite = [&ports] {
    const PortEvent& last = ports.events.back();
    if (last.port == 0x389) {
      const PortEvent& address = ports.events[ports.events.size() - 8];
      std::fprintf(stderr, "reg %02X = %02X\n", address.value, last.value);
    }
  };
}

TEST_F(HandlersTest, ExitButtonEndsTheProgramAtOnce) {
  EXPECT_EXIT(
      {
        TraceWritesToStderr(ports);
        Click(*ui().ExitNow);
        std::fprintf(stderr, "still running\n");
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("still running")));
}

TEST_F(HandlersTest, ExitButtonDuringANoteLeavesItSounding) {
  ChooseEntry(49);  // a 4.9 s note: the exit comes long before its end
  MoveBar(*ui().Kanal, 3);
  EXPECT_EXIT(
      {
        TraceWritesToStderr(ports);
        pump.actions.push_back([this] { Click(*ui().ExitNow); });
        Click(*ui().Ton2);
        std::fprintf(stderr, "still running\n");
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::HasSubstr("reg A2 = 41\nreg B2 = 22\n"),
                       ::testing::Not(::testing::HasSubstr("reg B2 = 00")),
                       ::testing::Not(::testing::HasSubstr("still running"))));
}

}  // namespace
}  // namespace klangvik::test
