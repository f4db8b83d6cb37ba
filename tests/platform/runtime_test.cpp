// The runtime services on Qt's offscreen platform: the message box as the
// user sees it, the conversions, the clock; the error report through a
// real subprocess.
#include "platform/runtime.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTime>
#include <QTimer>
#include <QTranslator>
#include <array>
#include <cstdio>
#include <string>

#include "tests/support/runtime_dir.h"

namespace klangvik {
namespace {

TEST(Runtime, MessageBoxAsTheUserSeesIt) {
  QString title, text;
  int buttons = 0;
  QMessageBox::Icon icon = QMessageBox::Warning;
  Qt::WindowModality modality = Qt::NonModal;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr) << "no modal box open";
    title = box->windowTitle();
    text = box->text();
    buttons = static_cast<int>(box->buttons().size());
    icon = box->icon();
    modality = box->windowModality();
    box->button(QMessageBox::Ok)->click();
  });
  rt::MsgBox(QStringLiteral("Tidsvärde saknas !\r\nVälj ur listan !"));
  EXPECT_EQ(title, QStringLiteral("Klangvik"));
  EXPECT_EQ(text, QStringLiteral("Tidsvärde saknas !\nVälj ur listan !"));
  EXPECT_EQ(buttons, 1);
  EXPECT_EQ(icon, QMessageBox::NoIcon);
  EXPECT_EQ(modality, Qt::ApplicationModal);
}

// Qt's own texts come in the user's language where Debian ships Qt's
// translation for it (Swedish has Qt's full catalogue "qt_sv").
TEST(Runtime, QtTextsComeInTheLocalesLanguage) {
  struct Case {
    const char* locale;
    bool loaded;
    const char* context;
    const char* source;
    const char* shown;
  };
  for (const Case c : {Case{"sv_SE", true, "QMessageBox", "Show Details...", "Visa detaljer..."},
                       {"sv_SE", true, "QDialogButtonBox", "Cancel", "Avbryt"},
                       {"sv_FI", true, "QMessageBox", "About Qt", "Om Qt"},
                       {"de_DE", true, "QMessageBox", "Show Details...", "Details einblenden..."},
                       {"C", false, "QMessageBox", "Show Details...", "Show Details..."}}) {
    SCOPED_TRACE(c.locale);
    QTranslator* translator = rt::LoadQtTranslations(QLocale(QString::fromLatin1(c.locale)));
    EXPECT_EQ(translator != nullptr, c.loaded);
    EXPECT_EQ(QCoreApplication::translate(c.context, c.source), QString::fromUtf8(c.shown));
    delete translator;  // uninstalls it
    EXPECT_EQ(QCoreApplication::translate(c.context, c.source), QString::fromLatin1(c.source));
  }
}

// Answers Qt's "OK" with another word, as a translation might.
class OtherOk final : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (QByteArray(context) == "QPlatformTheme" && QByteArray(source) == "OK") {
      return QStringLiteral("Okej");
    }
    return {};
  }
  bool isEmpty() const override { return false; }
};

TEST(Runtime, MessageBoxKeepsItsOkWhateverTheTranslation) {
  OtherOk other;
  QCoreApplication::installTranslator(&other);
  QString plain, ours;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr) << "no modal box open";
    ours = box->button(QMessageBox::Ok)->text();
    box->button(QMessageBox::Ok)->click();
  });
  rt::MsgBox(QStringLiteral("Tidsvärde saknas !\r\nVälj ur listan !"));
  {
    QMessageBox box(QMessageBox::NoIcon, QString(), QString(), QMessageBox::Ok);
    plain = box.button(QMessageBox::Ok)->text();
  }
  QCoreApplication::removeTranslator(&other);
  EXPECT_EQ(plain, QStringLiteral("Okej")) << "the translation is in effect";
  EXPECT_EQ(ours, QStringLiteral("OK"));
}

TEST(Runtime, NumberTextFollowsTheLocale) {
  struct Case {
    QLocale::Language language;
    QLocale::Territory territory;
    double value;
    const char* text;
  };
  for (const Case c : {Case{QLocale::C, QLocale::AnyTerritory, 0.01, "0.01"},
                       {QLocale::C, QLocale::AnyTerritory, 0.1, "0.1"},
                       {QLocale::C, QLocale::AnyTerritory, 0.5, "0.5"},
                       {QLocale::C, QLocale::AnyTerritory, 0.49, "0.49"},
                       {QLocale::Swedish, QLocale::Sweden, 0.01, "0,01"},
                       {QLocale::Swedish, QLocale::Sweden, 0.2, "0,2"},
                       {QLocale::Swedish, QLocale::Sweden, 0.37, "0,37"},
                       {QLocale::English, QLocale::UnitedStates, 0.5, "0.5"}}) {
    QLocale::setDefault(QLocale(c.language, c.territory));
    EXPECT_EQ(rt::NumberText(c.value), QString::fromUtf8(c.text)) << c.text;
  }
  // Every entry of the time list reads back as the value it shows.
  QLocale::setDefault(QLocale::c());
  for (int k = 1; k <= 50; ++k) EXPECT_DOUBLE_EQ(rt::Val(rt::NumberText(k / 100.0)), k / 100.0);
}

TEST(Runtime, IntegerTextAndValRoundTrip) {
  for (int16_t v :
       {int16_t{0}, int16_t{7}, int16_t{49}, int16_t{-1}, int16_t{-32768}, int16_t{32767}}) {
    EXPECT_EQ(rt::IntText(v), QString::number(v));
    EXPECT_EQ(rt::Val(rt::IntText(v)), v);
  }
  EXPECT_EQ(rt::IntText(-32768), QStringLiteral("-32768"));
}

TEST(Runtime, ValTakesTheNumberTheTextBeginsWith) {
  struct Case {
    const char* text;
    double value;
  };
  for (const Case c : {Case{"12", 12},
                       {"  12.5 kg", 12.5},
                       {"-3", -3},
                       {"+4", 4},
                       {".5", 0.5},
                       {"1e3", 1000},
                       {"1e", 1},
                       {"2E-1x", 0.2},
                       {"abc", 0},
                       {"", 0},
                       {"-", 0},
                       {"1.2.3", 1.2},
                       {"0,5", 0}}) {
    EXPECT_DOUBLE_EQ(rt::Val(QString::fromUtf8(c.text)), c.value) << '"' << c.text << '"';
  }
}

TEST(Runtime, TimerIsSecondsSinceMidnight) {
  const float t = rt::Timer();
  EXPECT_GE(t, 0.0F);
  EXPECT_LT(t, 86400.0F);
  const QTime now = QTime::currentTime();
  EXPECT_NEAR(t, now.msecsSinceStartOfDay() / 1000.0, 2.0);
}

// The probe raises an overflow inside a handler; the runtime must show its
// error box and end the program with a non-zero status.
TEST(Runtime, ErrorReportShowsABoxAndEndsTheProgram) {
  std::array<char, 4096> buffer{};
  std::string output;
  FILE* probe = popen(RUNTIME_ERROR_PROBE " 2>&1", "r");
  ASSERT_NE(probe, nullptr);
  while (std::fgets(buffer.data(), buffer.size(), probe) != nullptr) output += buffer.data();
  const int status = pclose(probe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find("box title: Klangvik"), std::string::npos) << output;
  EXPECT_NE(output.find("box icon: critical"), std::string::npos) << output;
  EXPECT_NE(output.find("Spill"), std::string::npos) << output;
  EXPECT_EQ(output.find("after the handler"), std::string::npos) << output;
}

}  // namespace
}  // namespace klangvik

int main(int argc, char** argv) {
  // The tests never need a screen; the probe inherits this too.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const klangvik::test::OwnRuntimeDir runtimeDir;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
