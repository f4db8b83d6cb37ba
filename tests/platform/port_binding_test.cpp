// The binding to the port library, against the recording library built for
// the tests: found by its bare name through the loader's search path, bound
// on first use, never looked up again; a missing library or function gives
// a clear error and touches no port.
#include "platform/port_binding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/error.h"

namespace klangvik {
namespace {

namespace fs = std::filesystem;

class PortBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = fs::temp_directory_path() /
          ("klangvik-portlog-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove(log);
    // The recording library opens its log on its first access.
    setenv("KLANGVIK_PORTLOG", log.c_str(), 1);
  }
  void TearDown() override { fs::remove(log); }

  std::string Log() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path log;
};

TEST_F(PortBindingTest, FoundByBareNameAndBoundOnce) {
  PortLibrary ports;  // libinpout32.so, through LD_LIBRARY_PATH
  EXPECT_EQ(ports.lookups(), 0) << "nothing is bound before the first call";
  ports.Out32(0x388, 0x20);
  EXPECT_EQ(ports.lookups(), 1);
  ports.Inp32(0x388);
  EXPECT_EQ(ports.lookups(), 2);
  for (int i = 0; i < 100; ++i) {
    ports.Out32(0x389, static_cast<int16_t>(i));
    ports.Inp32(0x388);
  }
  EXPECT_EQ(ports.lookups(), 2) << "later calls go straight to the entry points";
  const std::string log = Log();
  EXPECT_EQ(log.rfind("O 0388 0020\nI 0388\nO 0389 0000\nI 0388\n", 0), 0U) << log;
  EXPECT_NE(log.find("O 0389 0063\nI 0388\n"), std::string::npos);
}

TEST_F(PortBindingTest, ValuesTravelAsSixteenBits) {
  PortLibrary ports;
  ports.Out32(0x388, -1);
  ports.Out32(0x389, static_cast<int16_t>(0x8001));
  EXPECT_EQ(Log(), "O 0388 FFFF\nO 0389 8001\n");
}

TEST_F(PortBindingTest, MissingLibraryIsAClearErrorAndTouchesNoPort) {
  PortLibrary ports("libklangvik-no-such-port-library.so");
  try {
    ports.Out32(0x388, 1);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("libklangvik-no-such-port-library.so"), std::string::npos) << what;
    EXPECT_NE(what.find("cannot open shared object file"), std::string::npos) << what;
  }
  EXPECT_FALSE(fs::exists(log));
  // A second call fails the same way rather than crashing.
  EXPECT_THROW(ports.Inp32(0x388), RuntimeError);
}

TEST_F(PortBindingTest, MissingFunctionIsAClearErrorAndTouchesNoPort) {
  PortLibrary ports(PORTLOG_NOINP_LIBRARY);
  ports.Out32(0x388, 0x01);
  try {
    ports.Inp32(0x388);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("Inp32"), std::string::npos) << what;
    EXPECT_NE(what.find("undefined symbol"), std::string::npos) << what;
  }
  EXPECT_EQ(Log(), "O 0388 0001\n") << "no read reached the library";
}

}  // namespace
}  // namespace klangvik
