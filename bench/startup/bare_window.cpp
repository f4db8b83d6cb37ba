// The yardstick: the program's window as plain Qt builds it, with none of
// our code. The same widgets at the same places and sizes, the same texts
// (five "Ton nr" buttons, "Sluta", the list of 50 times, two scroll bars,
// captions and value labels), the same font chosen the same way and the same
// window flags, so that Qt's font set-up and the widgets' own are counted
// here too. What it leaves out
// is the program's: the port library, the chip's start-up writes, the timed
// wait, the style and accessibility additions and the icon.
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QRect>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QWidget>
#include <QWindow>

#include "platform/shown_reporter.h"

namespace {

QPushButton* Button(QWidget& window, const char* text, const QRect& where) {
  auto* button = new QPushButton(QString::fromUtf8(text), &window);
  button->setGeometry(where);
  button->setAutoDefault(false);
  return button;
}

QLabel* Label(QWidget& window, const char* text, const QRect& where) {
  auto* label = new QLabel(QString::fromUtf8(text), &window);
  label->setGeometry(where);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QScrollBar* Bar(QWidget& window, int maximum, int value, const QRect& where) {
  auto* bar = new QScrollBar(Qt::Horizontal, &window);
  bar->setGeometry(where);
  bar->setFocusPolicy(Qt::StrongFocus);
  bar->setRange(0, maximum);
  bar->setSingleStep(1);
  bar->setPageStep(1);
  bar->setValue(value);
  bar->setTracking(false);
  return bar;
}

// As the program sizes its font: every button's and caption's text within
// its control (a button's frame takes 4 pixels a side).
bool CaptionsFit(const QWidget& window, const QFont& font) {
  const QFontMetrics metrics(font);
  for (const QPushButton* button : window.findChildren<QPushButton*>()) {
    if (metrics.horizontalAdvance(button->text()) > button->width() - 8 ||
        metrics.height() > button->height() - 8) {
      return false;
    }
  }
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (!label->text().isEmpty() && (metrics.horizontalAdvance(label->text()) > label->width() ||
                                     metrics.height() > label->height())) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QString::fromUtf8("Oljud kanske behövs"));
  window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowCloseButtonHint);
  window.setFixedSize(292, 213);

  QPushButton* first = Button(window, "Ton nr 1", {8, 8, 50, 20});
  Button(window, "Ton nr 2", {64, 8, 50, 20});
  Button(window, "Ton nr 3", {120, 8, 50, 20});
  Button(window, "Ton nr 4", {176, 8, 50, 20});
  Button(window, "Ton nr 5", {232, 8, 50, 20});
  Button(window, "Sluta", {144, 184, 50, 20});

  Label(window, "Tidsvariabel", {8, 40, 57, 13});
  auto* times = new QListWidget(&window);
  times->setGeometry(8, 56, 193, 17);
  times->setFocusPolicy(Qt::StrongFocus);
  times->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  times->setEditTriggers(QAbstractItemView::NoEditTriggers);
  times->setSelectionMode(QAbstractItemView::SingleSelection);
  times->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  times->setUniformItemSizes(true);
  const QLocale locale;
  for (int k = 1; k <= 50; ++k) {
    auto* item =
        new QListWidgetItem(locale.toString(k / 100.0, 'g', QLocale::FloatingPointShortest), times);
    // One entry fills the list's inside, so exactly one shows at a time.
    item->setSizeHint(QSize(0, times->contentsRect().height()));
  }

  Label(window, "Oktav 0 - 7", {8, 86, 53, 13});
  Bar(window, 7, 0, {8, 104, 193, 17});
  Label(window, "", {216, 104, 3, 13});
  Label(window, "Kanal 1 - 5", {8, 128, 81, 17});
  Bar(window, 5, 1, {8, 144, 193, 17});
  Label(window, "", {216, 144, 3, 13});

  // The program's panel font: a narrow sans serif at the largest pixel
  // size, at most 11, at which every caption fits its control.
  QFont font = window.font();
  font.setFamilies({QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Nimbus Sans"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
  font.setStyleHint(QFont::SansSerif);
  for (int size = 11; size >= 8; --size) {
    font.setPixelSize(size);
    if (size == 8 || CaptionsFit(window, font)) break;
  }
  window.setFont(font);

  first->setFocus(Qt::OtherFocusReason);
  if (const QScreen* where = window.screen()) {
    window.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(),
                                           where->availableGeometry()));
  }

  klangvik::ShownReporter reporter;
  window.winId();
  window.windowHandle()->installEventFilter(&reporter);
  window.show();
  return QApplication::exec();
}
