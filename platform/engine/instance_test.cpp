// Instance::Start against rule-set files a user could plant: only a regular
// file is read, and nothing makes the start wait for a writer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "platform/engine/config.h"
#include "platform/engine/engine.h"
#include "testing/support/temp_dir.h"

namespace zanthera::engine {
namespace {

using namespace std::chrono_literals;

// Stands in as the matcher the reader must return. The test looks at which bytes reached the
// reader, so the answer to a match does not matter.
class MatchNothing final : public RuleSetMatcher {
 public:
  bool Match(const Metadata&) const override { return false; }
};

// The default registry with a "probe" format that records what it was given.
Registry ProbeRegistry(std::string* seen) {
  Registry reg = Registry::Default();
  // The reader keeps the bare pointer, so the string must outlive any registry or instance that
  // can still call it. The test declares `seen` before both for that reason.
  reg.RegisterRuleSetFormat("probe",
                            [seen](std::string_view file) -> core::Result<std::shared_ptr<const RuleSetMatcher>> {
                              *seen = std::string(file);
                              return std::make_shared<MatchNothing>();
                            });
  return reg;
}

// Doubled braces come out as single ones, and {:?} writes the path as a quoted, escaped string.
// The tag "planted" is what the rule refers to and what the expected error text names.
std::string ConfigWithRuleSet(const std::string& path) {
  return fmt::format(R"({{
  "log": {{"level": "warn"}},
  "outbounds": [{{"type": "direct", "tag": "direct"}}],
  "route": {{
    "rule_set": [{{"tag": "planted", "type": "local", "format": "probe", "path": {:?}}}],
    "rules": [{{"rule_set": ["planted"], "outbound": "direct"}}],
    "final": "direct"
  }}
}})",
                     path);
}

TEST(InstanceStart, ReadsOnlyARegularRuleSetFile) {
  testsupport::TempDir tmp;
  const std::string target = tmp / "real.srs";
  testsupport::WriteAll(target, "rule bytes");
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string want_error;  // empty: the start succeeds and reads "rule bytes"
    int want_errno = 0;
  };
  // The FIFO and the directory must be refused for their kind. The links must already fail at the
  // open with ELOOP, even when the target is a regular file.
  const Case cases[] = {
      {"regular file", [&](const std::string& p) { testsupport::WriteAll(p, "rule bytes"); }, ""},
      {"FIFO without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "not a regular file"},
      {"link to a regular file", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       "open ", ELOOP},
      {"link to a device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, "open ",
       ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's place in the array, giving set-0 to set-4, so `c` has to
    // stay a reference and not a copy.
    const std::string path = tmp / (std::string("set-") + std::to_string(&c - cases));
    c.plant(path);
    std::string seen;
    Registry reg = ProbeRegistry(&seen);
    auto o = DecodeOptions(ConfigWithRuleSet(path), reg);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    auto inst = Instance::New(std::move(*o), reg);
    ASSERT_TRUE(inst.has_value()) << inst.error().Message();
    // The start runs on its own thread so that the wait for it can be bounded. The future's
    // destructor joins that thread, so a start that hangs must be released before the loop moves
    // on.
    auto started = std::async(std::launch::async, [&] { return (*inst)->Start(); });
    if (started.wait_for(2s) != std::future_status::ready) {
      // Let a start blocked on the FIFO go, so the test can end.
      int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "the start waited for a writer";
      started.wait();
      continue;
    }
    auto r = started.get();
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(seen, "rule bytes");
      (*inst)->Close();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The message has to name the rule set by its tag, so a user with several can tell which one
    // failed.
    EXPECT_NE(r.error().Message().find("rule-set[planted]: "), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.want_error), std::string::npos) << r.error().Message();
    if (c.want_errno != 0) {
      EXPECT_TRUE(core::IsErrno(r.error(), c.want_errno)) << r.error().Message();
    }
    // `seen` starts empty and is written only by the probe reader, so any content here means bytes
    // got through before the refusal.
    EXPECT_EQ(seen, "") << "the reader was given bytes of a file that is not a regular one";
  }
}

}  // namespace
}  // namespace zanthera::engine
