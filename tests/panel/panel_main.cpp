#include <gtest/gtest.h>

#include <QApplication>

#include "tests/support/runtime_dir.h"

int main(int argc, char** argv) {
  // Offscreen also when ctest lists the tests without the test environment.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const klangvik::test::OwnRuntimeDir runtimeDir;
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Klangvik"));
  return RUN_ALL_TESTS();
}
