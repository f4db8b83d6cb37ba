// Start-up and shut-down: the list is filled before the chip is touched,
// the window shows only after the chip is set up, and a close from outside
// ends the event loop once no handler runs.
#include <QApplication>
#include <QListWidget>
#include <QLocale>
#include <QTest>
#include <QTimer>

#include "panel_support.h"

namespace klangvik::test {
namespace {

class StartupTest : public PanelTest {};

TEST_F(StartupTest, ListIsFilledBeforeTheChipAndWindowShownAfterIt) {
  struct Seen {
    int entries;
    bool visible;
  };
  std::vector<Seen> atWrite;
  window = std::make_unique<SndBlast>(ports, clock, pump);
  ports.onWrite = [this, &atWrite] {
    atWrite.push_back({window->controls().List1->count(), window->isVisible()});
  };
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->controls().List1->count(), 0) << "empty when created";
  rt::RunHandler([this] { window->Form_Load(); });
  EXPECT_TRUE(window->isVisible());

  const std::vector<RegWrite> writes = ports.Writes();
  ASSERT_EQ(writes.size(), 292U) << "245 to clear the chip, 47 to set up five channels";
  EXPECT_EQ(writes.front(), (RegWrite{0x01, 0x00}));
  EXPECT_EQ(writes[244], (RegWrite{0xF5, 0x00}));
  EXPECT_EQ(writes[245], (RegWrite{0x20, 0x01}));
  EXPECT_EQ(writes.back(), (RegWrite{0x49, 0x00}));
  ASSERT_EQ(atWrite.size(), 2 * 292U);
  for (std::size_t i = 0; i < atWrite.size(); ++i) {
    ASSERT_EQ(atWrite[i].entries, 50) << "port write " << i;
    ASSERT_FALSE(atWrite[i].visible) << "port write " << i;
  }
  EXPECT_TRUE(window->controls().List1->selectedItems().isEmpty());
  EXPECT_EQ(window->timeValue, 0.0);
}

TEST_F(StartupTest, TimeEntriesAreWrittenInTheUsersLocale) {
  struct Case {
    QLocale locale;
    std::vector<std::pair<int, const char*>> entries;
  };
  const Case cases[] = {
      {QLocale::c(),
       {{0, "0.01"}, {8, "0.09"}, {9, "0.1"}, {10, "0.11"}, {19, "0.2"}, {49, "0.5"}}},
      {QLocale(QLocale::Swedish, QLocale::Sweden),
       {{0, "0,01"}, {9, "0,1"}, {32, "0,33"}, {49, "0,5"}}},
  };
  const QLocale before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    QLocale::setDefault(c.locale);
    window.reset();
    ports.events.clear();
    Open();
    QListWidget& list = *ui().List1;
    ASSERT_EQ(list.count(), 50);
    for (const auto& [index, text] : c.entries) {
      EXPECT_EQ(list.item(index)->text().toStdString(), text) << "entry " << index;
    }
  }
  QLocale::setDefault(before);
}

TEST_F(StartupTest, CloseFromOutsideWhileIdleEndsTheEventLoop) {
  Open();
  QTimer::singleShot(0, window.get(), [this] { window->close(); });
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, [] { QApplication::exit(99); });
  safety.start(10000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(ports.events.empty());
}

TEST_F(StartupTest, CloseFromOutsideDuringANoteEndsTheLoopAfterTheNote) {
  Open();
  ChooseEntry(3);  // 0.3 s
  ClickBar(*ui().Kanal, BarPart::kRightArrow);
  pump.actions.push_back([this] { window->close(); });
  bool noteOver = false;
  QTimer::singleShot(0, window.get(), [this, &noteOver] {
    Click(*ui().Ton2);
    noteOver = true;
  });
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, [] { QApplication::exit(99); });
  safety.start(10000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(noteOver) << "the loop ends only after the handler has ended";
  const std::vector<RegWrite> writes = Writes();
  ASSERT_EQ(writes.size(), 3U);
  EXPECT_EQ(writes[2], (RegWrite{0xB1, 0x00}));
  EXPECT_GE(SecondsBetweenWrites(1, 2), 0.29);
}

}  // namespace
}  // namespace klangvik::test
