// What assistive tools get from the window: the time list and the two bars
// named by their captions, echo labels that say which value they show, and
// a visible focus mark on every control that takes the focus.
#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "panel_support.h"

namespace klangvik::test {
namespace {

class AccessibilityTest : public PanelTest {
 protected:
  void SetUp() override { Open(); }
  QWidget* Control(const char* name) { return window->findChild<QWidget*>(name); }
  static QString Name(QObject* object) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->text(QAccessible::Name) : QStringLiteral("<no interface>");
  }
};

TEST_F(AccessibilityTest, ListAndBarsAreNamedByTheirCaptions) {
  struct Case {
    const char* control;
    const char* caption;
    QAccessible::Role role;
    const char* name;
    bool labelRelation;  // Qt's item views report none; the name is there
  };
  for (const Case c : {Case{"List1", "Label1", QAccessible::List, "Tidsvariabel", false},
                       {"Oktav", "Label2", QAccessible::ScrollBar, "Oktav 0 - 7", true},
                       {"Kanal", "Channel", QAccessible::ScrollBar, "Kanal 1 - 5", true}}) {
    SCOPED_TRACE(c.control);
    QWidget* control = Control(c.control);
    auto* caption = window->findChild<QLabel*>(c.caption);
    ASSERT_NE(control, nullptr);
    ASSERT_NE(caption, nullptr);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), c.role);
    EXPECT_EQ(iface->text(QAccessible::Name), QString::fromUtf8(c.name));
    EXPECT_EQ(caption->text(), QString::fromUtf8(c.name)) << "the visible caption is unchanged";
    EXPECT_EQ(caption->buddy(), control);
    // The tool can also go from the control to its caption.
    bool labelled = false;
    for (const auto& [other, relation] : iface->relations(QAccessible::Label)) {
      labelled = labelled || other->object() == caption;
    }
    EXPECT_EQ(labelled, c.labelRelation) << "label relation to the caption";
  }
}

TEST_F(AccessibilityTest, EchoLabelsSayWhichValueTheyShow) {
  QLabel& octave = *ui().OktavShow;
  QLabel& channel = *ui().ChannelInfo;
  EXPECT_EQ(Name(&octave), QStringLiteral("Oktav")) << "empty before the bar moves";
  EXPECT_EQ(Name(&channel), QStringLiteral("Kanal"));
  struct Step {
    QScrollBar* bar;
    BarPart part;
    QLabel* label;
    const char* text;
    const char* name;
  };
  for (const Step s : {Step{ui().Oktav, BarPart::kRightArrow, &octave, "1", "Oktav: 1"},
                       {ui().Oktav, BarPart::kTrackRight, &octave, "2", "Oktav: 2"},
                       {ui().Kanal, BarPart::kRightArrow, &channel, "2", "Kanal: 2"},
                       {ui().Kanal, BarPart::kLeftArrow, &channel, "1", "Kanal: 1"},
                       {ui().Kanal, BarPart::kLeftArrow, &channel, "0", "Kanal: 0"}}) {
    SCOPED_TRACE(s.name);
    ClickBar(*s.bar, s.part);
    EXPECT_EQ(s.label->text(), QString::fromLatin1(s.text)) << "the label shows the bare value";
    EXPECT_EQ(Name(s.label), QString::fromLatin1(s.name));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(s.label);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::StaticText);
  }
}

// A control drawn with the focus must look different from the same control
// drawn while another one has it. The focus moves with Tab, as a keyboard
// user moves it (styles mark the focus once the keyboard has moved it).
TEST_F(AccessibilityTest, EveryFocusableControlShowsAFocusMark) {
  const char* const focusOrder[] = {"Ton1",  "Ton2",    "Ton3",  "Ton4", "Ton5",
                                    "List1", "ExitNow", "Oktav", "Kanal"};
  const auto tab = [] {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QApplication::processEvents();
  };
  // Once round, so that every control has been reached by the keyboard.
  for (std::size_t i = 0; i < std::size(focusOrder); ++i) tab();
  for (const char* name : focusOrder) {
    SCOPED_TRACE(name);
    QWidget* control = Control(name);
    ASSERT_NE(control, nullptr);
    ASSERT_TRUE(control->hasFocus());
    const QImage with = control->grab().toImage();
    tab();
    ASSERT_FALSE(control->hasFocus());
    const QImage without = control->grab().toImage();
    EXPECT_NE(with, without) << "no visible focus mark";
  }
}

}  // namespace
}  // namespace klangvik::test
