/*
 * Checks that InitLogger picks the logger type from the LOGGER_TYPE environment variable, falls
 * back to the hook logger, and refuses unknown names. The store, the configuration and the
 * environment are shared by the process, so the fixture resets them around each test.
 */
#include "log/log_factory.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/config_store.h"
#include "log_test_support.h"

namespace brev {
namespace {

using testing::ScopedConfig;

class LogFactoryTest : public ::testing::Test {
 protected:
  LogFactoryTest() {
    Store().Reset();
    Store().AutomaticEnv();
    // No log file and no terminal output: only the choice of type matters here.
    Config().Log.Path = "";
    Config().Setting.Silent = true;
  }
  ~LogFactoryTest() override {
    ::unsetenv("LOGGER_TYPE");
    Store().Reset();
  }
  ScopedConfig config_;
};

TEST_F(LogFactoryTest, DefaultTypeBuildsTheHookLogger) {
  auto logger = InitLogger();
  ASSERT_TRUE(logger) << logger.error().message();
  ASSERT_NE(*logger, nullptr);
  EXPECT_NE(dynamic_cast<hookLogger*>(logger->get()), nullptr);
  EXPECT_EQ(Store().GetString("logger_type"), "hook");
}

// Names are compared with case, so "HOOK" is refused. The store is not reset between cases, so
// each InitLogger call has to see the variable's current value.
TEST_F(LogFactoryTest, EnvironmentNamesTheType) {
  struct Case {
    std::string type;
    bool builds;
  };
  // Set but empty counts as unset: the built-in type.
  const Case cases[] = {{"hook", true}, {"json", false}, {"HOOK", false}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ::setenv("LOGGER_TYPE", c.type.c_str(), 1);
    auto logger = InitLogger();
    EXPECT_EQ(bool(logger), c.builds);
    if (!c.builds) {
      EXPECT_EQ(logger.error().message(), "unsupported log factory type");
    }
  }
}

}  // namespace
}  // namespace brev
