// The icon: 32 x 32, the 16 standard colours only, white, red and grey in
// use, no transparent pixel; the window's and the desktop entry's agree.
// The icon theme's sizes are the same pixels scaled without smoothing.
// The desktop entry names the program and its icon.
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QTextStream>
#include <QXmlStreamReader>
#include <map>

#include "panel_support.h"

namespace klangvik::test {
namespace {

const QRgb kStandard16[] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                            0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                            0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

class IconTest : public PanelTest {};

TEST_F(IconTest, IconUsesTheStandardPaletteOpaque) {
  Open();  // loads the panel's resources
  const QImage xpm(QStringLiteral(":/klangvik/klangvik.xpm"));
  const QImage png(QStringLiteral(KLANGVIK_ICON_PNG));
  struct Case {
    const char* what;
    const QImage* image;
  };
  const QSet<QRgb> standard(std::begin(kStandard16), std::end(kStandard16));
  for (const Case c : {Case{"window icon", &xpm}, Case{"desktop icon", &png}}) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.image->isNull());
    ASSERT_EQ(c.image->size(), QSize(32, 32));
    QSet<QRgb> used;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        const QRgb pixel = c.image->pixel(x, y);
        ASSERT_EQ(qAlpha(pixel), 255) << "transparent at " << x << "," << y;
        used.insert(pixel & 0xFFFFFF);
      }
    }
    EXPECT_TRUE(standard.contains(used)) << "a colour outside the 16 standard ones";
    EXPECT_TRUE(used.contains(0xFFFFFF)) << "white";
    EXPECT_TRUE(used.contains(0xFF0000)) << "red";
    EXPECT_TRUE(used.contains(0x808080) || used.contains(0xC0C0C0)) << "grey";
  }
  EXPECT_EQ(xpm.convertToFormat(QImage::Format_RGB32), png.convertToFormat(QImage::Format_RGB32))
      << "the window and the desktop entry show the same icon";
}

QString IconFile(const char* name) {
  return QStringLiteral(KLANGVIK_ICON_DIR "/") + QString::fromLatin1(name);
}

// Nearest neighbour: each pixel of the larger image has the colour of the
// 32 x 32 pixel under its centre, so no colour is blended.
TEST_F(IconTest, ThemeSizesAreThePixelsScaledWithoutSmoothing) {
  const QImage small = QImage(IconFile("klangvik.png")).convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(small.size(), QSize(32, 32));
  for (const int size : {48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    const QImage big = QImage(IconFile(("klangvik-" + std::to_string(size) + ".png").c_str()))
                           .convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(big.size(), QSize(size, size));
    int wrong = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const int sx = (2 * x + 1) * 32 / (2 * size);
        const int sy = (2 * y + 1) * 32 / (2 * size);
        if (big.pixel(x, y) != small.pixel(sx, sy)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "pixels that are not the scaled image's";
  }
}

// The scalable icon: squares on the 32-unit grid, drawn sharp, that paint
// exactly the 32 x 32 image.
TEST_F(IconTest, ScalableIconIsTheSamePixels) {
  QFile file(IconFile("klangvik.svg"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QXmlStreamReader svg(&file);
  QImage painted(32, 32, QImage::Format_RGB32);
  painted.fill(Qt::black);
  QPainter painter(&painted);
  bool crisp = false;
  int rects = 0;
  while (!svg.atEnd()) {
    if (svg.readNext() != QXmlStreamReader::StartElement) continue;
    const QXmlStreamAttributes a = svg.attributes();
    if (svg.name() == QLatin1String("svg")) {
      EXPECT_EQ(a.value(QLatin1String("viewBox")), QLatin1String("0 0 32 32"));
      crisp = a.value(QLatin1String("shape-rendering")) == QLatin1String("crispEdges");
    } else if (svg.name() == QLatin1String("rect")) {
      ++rects;
      const QRect r(a.value(QLatin1String("x")).toInt(), a.value(QLatin1String("y")).toInt(),
                    a.value(QLatin1String("width")).toInt(),
                    a.value(QLatin1String("height")).toInt());
      painter.fillRect(r, QColor(a.value(QLatin1String("fill")).toString()));
    } else {
      ADD_FAILURE() << "unexpected element " << svg.name().toString().toStdString();
    }
  }
  painter.end();
  ASSERT_FALSE(svg.hasError()) << svg.errorString().toStdString();
  EXPECT_TRUE(crisp) << "squares must be drawn without smoothing";
  EXPECT_GT(rects, 0);
  EXPECT_EQ(painted, QImage(IconFile("klangvik.png")).convertToFormat(QImage::Format_RGB32));
}

TEST_F(IconTest, DesktopEntryStartsTheProgramWithItsIcon) {
  QFile file(QStringLiteral(KLANGVIK_DESKTOP_FILE));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  QTextStream in(&file);
  ASSERT_EQ(in.readLine(), QStringLiteral("[Desktop Entry]"));
  std::map<QString, QString> keys;
  while (!in.atEnd()) {
    const QString line = in.readLine();
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq > 0) keys[line.left(eq)] = line.mid(eq + 1);
  }
  const std::pair<const char*, const char*> wanted[] = {{"Type", "Application"},
                                                        {"Name", "Klangvik"},
                                                        {"Exec", "klangvik"},
                                                        {"Icon", "klangvik"},
                                                        {"Categories", "AudioVideo;Audio;"}};
  for (const auto& [key, value] : wanted) {
    EXPECT_EQ(keys[QString::fromLatin1(key)].toStdString(), value) << key;
  }
  // Keywords let a desktop's search find it; the list ends with ';'.
  const QString keywords = keys[QStringLiteral("Keywords")];
  EXPECT_TRUE(keywords.endsWith(QLatin1Char(';'))) << keywords.toStdString();
  EXPECT_TRUE(keywords.split(QLatin1Char(';')).contains(QStringLiteral("FM")));
}

}  // namespace
}  // namespace klangvik::test
