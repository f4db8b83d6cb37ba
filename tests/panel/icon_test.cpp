// The icon: 32 x 32, the 16 standard colours only, white, red and grey in
// use, no transparent pixel; the window's and the desktop entry's agree.
// The desktop entry names the program and its icon.
#include <QFile>
#include <QImage>
#include <QSet>
#include <QTextStream>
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
}

}  // namespace
}  // namespace klangvik::test
