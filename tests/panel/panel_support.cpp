#include "panel_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QListWidget>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>

namespace klangvik::test {

void ScriptedPump::DoEvents() {
  ++pumps;
  if (!actions.empty()) {
    const std::function<void()> action = actions.front();
    actions.pop_front();
    action();
  }
  rt::DoEvents();
}

std::vector<SeenBox> AnswerBoxes(const std::function<void()>& action) {
  std::vector<SeenBox> seen;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    seen.push_back({box->windowTitle(), box->text(), box->standardButtons(), box->icon(),
                    box->windowModality()});
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    if (ok != nullptr) {
      QTest::mouseClick(ok, Qt::LeftButton);
    } else {
      box->done(0);  // a box without OK is a failure the caller sees in `seen`
    }
  });
  poll.start();
  action();
  poll.stop();
  return seen;
}

QStyleOptionSlider BarStyleOption(const QScrollBar& bar) {
  QStyleOptionSlider option;
  option.initFrom(&bar);
  option.subControls = QStyle::SC_All;
  option.orientation = bar.orientation();
  option.minimum = bar.minimum();
  option.maximum = bar.maximum();
  option.sliderPosition = bar.sliderPosition();
  option.sliderValue = bar.value();
  option.singleStep = bar.singleStep();
  option.pageStep = bar.pageStep();
  option.upsideDown = bar.invertedAppearance();
  if (bar.orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
  return option;
}

void ClickBar(QScrollBar& bar, BarPart part) {
  const QStyleOptionSlider option = BarStyleOption(bar);
  const auto rect = [&](QStyle::SubControl sc) {
    return bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, sc, &bar);
  };
  QPoint at;
  switch (part) {
    case BarPart::kLeftArrow:
      at = rect(QStyle::SC_ScrollBarSubLine).center();
      break;
    case BarPart::kRightArrow:
      at = rect(QStyle::SC_ScrollBarAddLine).center();
      break;
    case BarPart::kTrackLeft:
      at = rect(QStyle::SC_ScrollBarSubPage).center();
      break;
    case BarPart::kTrackRight:
      at = rect(QStyle::SC_ScrollBarAddPage).center();
      break;
  }
  QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, at);
}

void Click(QAbstractButton& button) { QTest::mouseClick(&button, Qt::LeftButton); }

void PanelTest::Open() {
  ports.onWrite = [this] { outTimes.push_back(std::chrono::steady_clock::now()); };
  window = std::make_unique<SndBlast>(ports, clock, pump);
  rt::RunHandler([this] { window->Form_Load(); });
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  ports.events.clear();
  outTimes.clear();
}

void PanelTest::TearDown() {
  window.reset();
  QApplication::processEvents();
}

void PanelTest::ChooseEntry(int index) {
  QListWidget& list = *ui().List1;
  QListWidgetItem* item = list.item(index);
  ASSERT_NE(item, nullptr);
  list.scrollToItem(item, QAbstractItemView::PositionAtTop);
  QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier,
                    list.visualItemRect(item).center());
  ASSERT_EQ(list.currentRow(), index);
}

double PanelTest::SecondsBetweenWrites(std::size_t first, std::size_t second) const {
  // Each register write is two port writes; its data is the second.
  const auto at = [this](std::size_t write) { return outTimes.at(2 * write + 1); };
  return std::chrono::duration<double>(at(second) - at(first)).count();
}

}  // namespace klangvik::test
