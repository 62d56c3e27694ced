/*
 * Checks that core::Getenv and core::Environ reflect the real environment, that ScopedEnv overlays
 * both without changing it, and that ScopedProcessEnv changes it and puts it back. Two tests
 * borrow environ[0] as a variable sure to exist, so they need a non-empty environment.
 */
#include "testing/support/scoped_env.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

extern char** environ;

namespace zanthera::testsupport {
namespace {

bool Has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(Env, SeamsReadTheProcessEnvironment) {
  ASSERT_NE(environ, nullptr);
  ASSERT_NE(environ[0], nullptr) << "the test needs a non-empty environment";
  std::string entry = environ[0];
  // The first '=' ends the name; a value may hold more of them.
  auto eq = entry.find('=');
  ASSERT_NE(eq, std::string::npos);
  EXPECT_EQ(core::Getenv(entry.substr(0, eq)), entry.substr(eq + 1));
  EXPECT_TRUE(Has(core::Environ(), entry));
  EXPECT_EQ(core::Getenv("ZANTHERA_SURELY_UNSET_VARIABLE"), std::nullopt);
}

TEST(ScopedEnv, LayersNestsAndRestoresWithoutTouchingTheProcess) {
  ASSERT_NE(environ[0], nullptr);
  std::string entry = environ[0];
  std::string name = entry.substr(0, entry.find('='));
  {
    ScopedEnv outer{{"ZTEST_A", "1"}, {name, std::nullopt}};
    EXPECT_EQ(core::Getenv("ZTEST_A"), "1");
    EXPECT_EQ(core::Getenv(name), std::nullopt);
    EXPECT_EQ(std::getenv("ZTEST_A"), nullptr);  // the process is unchanged
    EXPECT_NE(std::getenv(name.c_str()), nullptr);
    {
      ScopedEnv inner{{"ZTEST_A", "2"}, {"ZTEST_B", "x=y"}};
      EXPECT_EQ(core::Getenv("ZTEST_A"), "2");
      auto env = core::Environ();
      EXPECT_TRUE(Has(env, "ZTEST_A=2"));
      EXPECT_FALSE(Has(env, "ZTEST_A=1"));
      EXPECT_TRUE(Has(env, "ZTEST_B=x=y"));
      // The inner scope doesn't list this variable: its Environ filters the outer scope's result,
      // which has already dropped the entry.
      EXPECT_FALSE(Has(env, entry));
    }
    EXPECT_EQ(core::Getenv("ZTEST_A"), "1");
    EXPECT_EQ(core::Getenv("ZTEST_B"), std::nullopt);
    EXPECT_TRUE(Has(core::Environ(), "ZTEST_A=1"));
  }
  EXPECT_EQ(core::Getenv("ZTEST_A"), std::nullopt);
  EXPECT_EQ(core::Getenv(name), entry.substr(entry.find('=') + 1));
  EXPECT_TRUE(Has(core::Environ(), entry));
}

TEST(ScopedProcessEnv, ChangesAndRestoresTheProcess) {
  {
    ScopedProcessEnv env{{"ZTEST_P", "1"}};
    EXPECT_STREQ(std::getenv("ZTEST_P"), "1");
  }
  // Expects ZTEST_P to be unset beforehand: the saved nullopt then leads to unsetenv, not to an
  // empty value.
  EXPECT_EQ(std::getenv("ZTEST_P"), nullptr);
}

}  // namespace
}  // namespace zanthera::testsupport
