/*
 * Checks the helpers through their results: accepted values, error codes and the exact wording
 * users see. The environment and log tests walk tables in which an empty error or a zero code
 * marks success. The log test works on real files in a temporary directory, and the service test
 * builds its list in memory.
 */
#include "worker/service/clientruntime.h"

#include <gtest/gtest.h>

#include "foundations/domain/error.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientruntime {
namespace {

// Rejected entries are compared by code and message, accepted ones by their names and values in
// input order. The hint is checked once at the end, because Msg is compared without it.
TEST(ParseEnvironment, Entries) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> entries;
    Vars want;          // when accepted
    std::string error;  // empty: accepted
  };
  // The NUL case passes its length, 5, because a plain literal would end at the NUL and become
  // "K=a". The duplicate case puts "B=2" between the two "A" entries, so a check of neighbours
  // alone would not pass.
  const Case cases[] = {
      {{"A=1", "_b2=x"}, {{"A", "1"}, {"_b2", "x"}}, ""},
      {{"EMPTY="}, {{"EMPTY", ""}}, ""},
      {{"A=b=c"}, {{"A", "b=c"}}, ""},
      {{"LIST=a,b"}, {{"LIST", "a,b"}}, ""},
      {{"a=1", "A=2"}, {{"a", "1"}, {"A", "2"}}, ""},
      {{"NOEQUALS"}, {}, "environment entry \"NOEQUALS\" must be KEY=VALUE"},
      {{"1A=x"}, {}, "environment entry \"1A=x\" must be KEY=VALUE"},
      {{"A-B=x"}, {}, "environment entry \"A-B=x\" must be KEY=VALUE"},
      {{"=x"}, {}, "environment entry \"=x\" must be KEY=VALUE"},
      {{std::string("K=a\0b", 5)}, {}, "environment variable \"K\" contains a NUL byte"},
      {{"A=1", "B=2", "A=3"}, {}, "environment variable \"A\" is specified more than once"},
  };
  for (const auto& c : cases) {
    // Reading back() needs at least one entry in each case, so an empty list cannot be added to
    // this table as it stands.
    SCOPED_TRACE(c.entries.back());
    auto r = ParseEnvironment(c.entries);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(domain::CodeOf(r.error()), 2);
      EXPECT_EQ(domain::Find(r.error())->Msg, c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    Vars got;
    for (const auto& v : *r) got.emplace_back(v.name(), v.value());
    EXPECT_EQ(got, c.want);
  }
  auto bad = ParseEnvironment({"9=x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(domain::Find(bad.error())->Hint, "use letters, digits and underscores for KEY, not starting with a digit");
}

TEST(WriteLog, CopiesTheFileOrSaysWhyNot) {
  testsupport::TempDir dir;
  const std::string bytes("line 1\r\n\0binary\xff no newline", 29);
  testsupport::WriteAll(dir / "svc.log", bytes);
  struct Case {
    std::string path;
    int code;  // 0: copied
    std::string text;
  };
  // The directory case gets past open, since a directory can be opened read-only, and fails in the
  // first read; that is why its text starts with "read" and its code is 5.
  const Case cases[] = {
      {dir / "svc.log", 0, ""},
      {"", 2, "there is no log for this yet"},
      {" \t", 2, "there is no log for this yet"},
      {dir / "missing.log", 2,
       "no log yet at " + dir / "missing.log" + " (the job or service may not have produced output yet)"},
      {dir.Path(), 5, "read " + dir.Path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string seen;
    auto r = WriteLog(core::StringOutput(&seen), c.path);
    if (c.code == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(seen, bytes);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(domain::CodeOf(r.error()), c.code);
    // Text() includes the hint in parentheses, as the missing.log case shows.
    EXPECT_EQ(domain::Find(r.error())->Text(), c.text);
    // These failures happen before any chunk is handed over, so nothing may have been written.
    EXPECT_EQ(seen, "");
  }
}

TEST(Services, LookupStateAndBindings) {
  agent::v1::ListServicesResponse list;
  // The pointers stay valid while more services are added, because a RepeatedPtrField keeps its
  // elements in place when it grows.
  auto* web = list.add_services();
  web->set_name("web");
  web->set_running(true);
  web->set_pid(4242);
  auto* Web = list.add_services();
  Web->set_name("Web");
  Web->set_enabled(true);
  auto* off = list.add_services();
  off->set_name("off");

  auto found = FindService(list.services(), "Web");
  ASSERT_TRUE(found.has_value());
  // Compares addresses, which shows that the lookup returns the list's own element and that "Web"
  // does not match the earlier "web".
  EXPECT_EQ(*found, Web);
  EXPECT_EQ(ServiceState(*web), "running(4242)");
  EXPECT_EQ(ServiceState(*Web), "stopped");
  EXPECT_EQ(ServiceState(*off), "disabled");

  auto none = FindService(list.services(), "we\"b");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(domain::CodeOf(none.error()), 2);
  EXPECT_EQ(domain::Find(none.error())->Text(), "no such service \"we\\\"b\" (run `za service list`)");

  // Has to run before the add_runtimes calls below, while web still has no bindings.
  EXPECT_EQ(RuntimeBindingText(web->runtimes()), "system / user-managed (not pinned by Zanthera)");
  web->add_runtimes("node@22.23.2");
  web->add_runtimes("python@3.13.15");
  EXPECT_EQ(RuntimeBindingText(web->runtimes()), "node@22.23.2, python@3.13.15 (fixed until explicitly changed)");
}

}  // namespace
}  // namespace zanthera::clientruntime
