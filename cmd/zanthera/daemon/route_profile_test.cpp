/*
 * Tests the routing profile's revisions, the record of the applied policy and the one path that
 * changes the profile, against real files in a temporary state directory. Expected digests come
 * from protoc and sha256sum, so the code is not checked against itself. The fixture captures the
 * printed output, fixes the host's IPv6 verdict and clears the variable that names the managing
 * program, which keeps results independent of the machine. The tests of a change compare three
 * effects: the stored profile, the receipt and the message. The lock test lets a second process
 * hold the lock and measures the wait.
 */
#include "cmd/zanthera/daemon/route_profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/host/daemon_stand_in_test.h"
#include "core/format.h"
#include "core/process.h"
#include "foundations/domain/error.h"
#include "foundations/domain/id.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

// What a shell pipeline prints on standard output.
std::string Shell(const std::string& script) {
  // A pipeline's status is that of its last command, so a failing protoc or printf goes unnoticed
  // here. The callers therefore check the length of the digest they get back.
  auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = {"/bin/sh", "-c", script}});
  EXPECT_TRUE(r) << script;
  return r ? std::string(core::TrimSpace(*r)) : "";
}

struct RouteProfile : ::testing::Test {
  testsupport::TempDir tmp;
  std::string state = tmp / "state";
  std::string out;
  // Appends, so a test that makes several changes clears `out` between them.
  core::Output capture = [this](std::string_view b) -> core::Result<void> {
    out.append(b);
    return core::Ok();
  };
  // Stops the fixture's tests from asking the real network. Tests that need another verdict
  // override it again in an inner scope.
  core::ScopedOverride<bool()> v6{DefaultInterfaceHasPublicIPv6, [] { return false; }};
  // Removes the variable for the test's duration, so receipts say "cli" even when the test run
  // itself is managed.
  testsupport::ScopedEnv env{{kManagedByEnv, std::nullopt}};

  RouteProfile() {
    // Created with mode 0700, as a private state directory; the mode is set separately because the
    // umask affects what create_directory gives.
    std::filesystem::create_directory(state);
    ::chmod(state.c_str(), 0700);
  }
  std::string Read(const std::string& name) { return testsupport::ReadAll(state + "/" + name); }

  static core::Result<void> SetGlobal(v1::RoutingProfile& p) {
    p.set_mode(v1::ROUTING_MODE_GLOBAL);
    return core::Ok();
  }
};

TEST_F(RouteProfile, ProfileRevisionIsTheDeterministicEncodingsDigest) {
  // Uses nested messages, repeated fields and a boolean, so the digest depends on more than one
  // plain enum value.
  testsupport::WriteAll(state + "/route-profile.json",
                        R"({"mode":"ROUTING_MODE_GLOBAL","takeover":"TAKEOVER_MODE_TUN","userRules":[)"
                        R"({"match":{"domainSuffixes":["example.com"],"ports":[443,8443],"invert":true},)"
                        R"("action":"ROUTE_ACTION_DIRECT"},)"
                        R"({"match":{"cidrs":["10.0.0.0/8"]},"action":"ROUTE_ACTION_BLOCK"}]})");
  auto loaded = routeProfileStore(state).Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // The same profile in protobuf text form, encoded by protoc.
  testsupport::WriteAll(tmp / "profile.txt",
                        "mode: ROUTING_MODE_GLOBAL\n"
                        "user_rules { match { domain_suffixes: \"example.com\" ports: 443 ports: 8443 invert: true }"
                        " action: ROUTE_ACTION_DIRECT }\n"
                        "user_rules { match { cidrs: \"10.0.0.0/8\" } action: ROUTE_ACTION_BLOCK }\n"
                        "takeover: TAKEOVER_MODE_TUN\n");
  // The revision is the first 32 hex digits, that is 128 bits, of the SHA-256 over the binary
  // encoding.
  const std::string want = Shell(std::string("protoc -I") + ZANTHERA_PROTO_DIR +
                                 " --encode=zanthera.v1.RoutingProfile "
                                 "zanthera/v1/network.proto < " +
                                 tmp / "profile.txt" + " | sha256sum | cut -c1-32");
  // Guards the comparison below: had the pipeline printed nothing, the failure would show here as
  // a tool problem and not as a wrong revision.
  ASSERT_EQ(want.size(), 32u);
  EXPECT_EQ(profileRevision(loaded->get()), want);

  // A null profile is accepted and gives a fixed digest, not an error.
  EXPECT_EQ(profileRevision(nullptr), "e3b0c44298fc1c149afbf4c8996fb924");
  // A copy, so the loaded profile stays as it was; changing one field has to be enough for a new
  // revision.
  v1::RoutingProfile other = **loaded;
  other.set_takeover(v1::TAKEOVER_MODE_OFF);
  EXPECT_NE(profileRevision(&other), want);
}

// The hashed text is the capture state and the IPv6 state, each ended by a zero byte, and then the
// portal URL with no end mark. Unlike the profile revision, all 64 hex digits are kept.
TEST_F(RouteProfile, RuntimeRevisionHashesItsInputs) {
  struct Case {
    const char* portal;
    bool suspended;
    bool v6;
    // This text is printf's format string, where \0 starts an octal escape and % a conversion. A
    // new case therefore must not have a digit from 0 to 7 right after \0, nor a bare % in the
    // URL.
    const char* printf_arg;
  } cases[] = {
      {"", false, false, R"(capture-active\0no-v6\0)"},
      {"", true, false, R"(capture-suspended\0no-v6\0)"},
      {"http://portal.test/login?a=1", false, true, R"(capture-active\0v6\0http://portal.test/login?a=1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printf_arg);
    const std::string want = Shell(std::string("printf '") + c.printf_arg + "' | sha256sum | cut -d' ' -f1");
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(routeRuntimeRevisionFor(c.portal, c.suspended, c.v6), want);
    // With the host's verdict set to the case's value, the variant that asks the host must give
    // the same digest as the one that is told.
    core::ScopedOverride<bool()> host{DefaultInterfaceHasPublicIPv6, [v6 = c.v6] { return v6; }};
    EXPECT_EQ(routeRuntimeRevision(c.portal, c.suspended), want);
  }
}

// A reader takes the IPv6 verdict the daemon published; only a snapshot
// without one makes it judge the host.
TEST_F(RouteProfile, DesiredRecordUsesThePublishedIPv6Verdict) {
  // `published` and `host` disagree in the first two cases, so each shows which of them was used;
  // in the third nothing is published and the host decides.
  struct Case {
    const char* name;
    std::optional<bool> published;
    bool host;
    bool used;
  } cases[] = {
      {"published v6, host says no", true, false, true},
      {"published no-v6, host says v6", false, true, false},
      {"older daemon, host says v6", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScopedOverride<bool()> host{DefaultInterfaceHasPublicIPv6, [v = c.host] { return v; }};
    clientstate::Snapshot s;
    s.captive_portal_url = "http://portal.test/";
    s.route_public_ipv6 = c.published;
    // Suspension stays at the snapshot's default, which is why the expected revision below is
    // computed with false.
    auto desired = desiredRoutePolicyFor(state, s);
    ASSERT_TRUE(desired) << desired.error().Message();
    EXPECT_EQ(desired->runtimeRevision, routeRuntimeRevisionFor("http://portal.test/", false, c.used));
    EXPECT_EQ(desired->strategy, "cn_split");
    EXPECT_EQ(desired->policyID, "");
    // No profile was written, so the store hands out the default profile and the revision is that
    // of the default.
    EXPECT_EQ(desired->profileRevision, profileRevision(clientrouting::DefaultProfile().get()));
  }
}

TEST_F(RouteProfile, DesiredRecordTakesTheCachedSmartPolicy) {
  testsupport::WriteAll(
      state + "/smart-policy.json",
      R"({"policy_id":"smart-standard-v1","revision":2,"access_region":"US",)"
      R"("strategy":"standard","selection_reason":"pinned","refresh_after_unix":0,"updated_unix":1})");
  // The verdict is passed explicitly, so the result does not depend on the host.
  auto desired = readDesiredRoutePolicy(state, "", false, false);
  ASSERT_TRUE(desired) << desired.error().Message();
  EXPECT_EQ(desired->policyID, "smart-standard-v1");
  EXPECT_EQ(desired->policyRevision, 2u);
  EXPECT_EQ(desired->strategy, "standard");
  // State and time describe what an engine did, so a desired record leaves them empty.
  EXPECT_EQ(desired->state, "");
  EXPECT_EQ(desired->applied, core::WallTime{});

  // The smart policy on disk is still good, so the failure can only come from the profile, whose
  // error is returned where a bad cache would be skipped.
  testsupport::WriteAll(state + "/route-profile.json", "{not json");
  auto broken = readDesiredRoutePolicy(state, "", false, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(domain::CodeOf(broken.error()), 2);
}

TEST(RoutePolicy, ConfirmsOnlyANormalRecordOfTheSameIdentity) {
  // Has no state: Confirms compares the identity with this record but takes the state from the
  // published one.
  const appliedRoutePolicy desired{
      .profileRevision = "p", .runtimeRevision = "r", .policyID = "id", .policyRevision = 3, .strategy = "standard"};
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*change)(appliedRoutePolicy&);
    bool confirms;
  } cases[] = {
      {"same identity", [](appliedRoutePolicy&) {}, true},
      {"fail_closed", [](appliedRoutePolicy& p) { p.state = kRouteFailClosed; }, false},
      {"empty state", [](appliedRoutePolicy& p) { p.state = ""; }, false},
      {"profile", [](appliedRoutePolicy& p) { p.profileRevision = "P"; }, false},
      {"runtime", [](appliedRoutePolicy& p) { p.runtimeRevision = "r2"; }, false},
      {"policy id", [](appliedRoutePolicy& p) { p.policyID = ""; }, false},
      {"policy revision", [](appliedRoutePolicy& p) { p.policyRevision = 2; }, false},
      {"strategy", [](appliedRoutePolicy& p) { p.strategy = "cn_split"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    appliedRoutePolicy published = desired;
    // The state is set before `change` runs, so a case can replace it. The time is a whole second,
    // because the snapshot stores seconds and a fraction would be lost on the way back.
    published.state = kRouteNormal;
    published.applied = core::FromUnixSeconds(1'700'000'000);
    c.change(published);
    // Through the snapshot and back, as a reader sees it.
    clientstate::Snapshot s;
    publishRoutePolicy(s, published, true);
    auto text = clientstate::MarshalSnapshot(s);
    auto back = clientstate::UnmarshalSnapshot(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->route_public_ipv6, std::optional<bool>(true));
    auto read = appliedRouteFromSnapshot(&*back);
    // Full equality shows that the snapshot carries each field compared by Confirms, including an
    // empty state or policy id.
    EXPECT_EQ(read, published);
    EXPECT_EQ(read.Confirms(desired), c.confirms);
  }
  EXPECT_EQ(appliedRouteFromSnapshot(nullptr), appliedRoutePolicy{});
}

TEST_F(RouteProfile, ChangeSavesRecordsAndSaysWhenItApplies) {
  ASSERT_TRUE(withProfileIn(state, "routing", SetGlobal, capture));
  // The message names the connect command, because no daemon runs for this directory yet.
  EXPECT_EQ(out, "saved — takes effect when you connect (`sudo zanthera connect`)\n");
  auto stored = routeProfileStore(state).Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->mode(), v1::ROUTING_MODE_GLOBAL);
  const std::string revision = profileRevision(stored->get());

  const std::string first_text = Read(kRouteProfileChangeFile);
  ASSERT_FALSE(first_text.empty());
  EXPECT_EQ(first_text.back(), '\n');
  // The first line break is also the last character, so the file holds exactly one line.
  EXPECT_EQ(first_text.find('\n'), first_text.size() - 1);
  auto first = loadProfileChange(state, revision);
  ASSERT_TRUE(first);
  // Encoding the loaded receipt again has to give the file's bytes, which covers the key order as
  // well as the values.
  EXPECT_EQ(first_text, encodeProfileChange(*first) + "\n");
  EXPECT_TRUE(domain::ParseID(first->operation_id));
  EXPECT_EQ(first->operation_id.rfind("op_", 0), 0u);
  EXPECT_EQ(first->source, "cli");
  EXPECT_EQ(first->kind, "routing");
  // Allows a minute between writing the receipt and this check, so a slow machine does not fail
  // the test.
  EXPECT_NEAR(static_cast<double>(first->changed_at_unix_ms), static_cast<double>(core::UnixMillis(core::WallNow())),
              60'000.0);
  struct stat st {};
  ASSERT_EQ(::stat((state + "/" + kRouteProfileChangeFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same mode again: a new receipt for the same revision.
  testutil::DaemonStandIn daemon(state);
  // From here on a daemon is found for the directory, which changes only the message, not how the
  // profile is saved.
  daemon.Start();
  out.clear();
  // The value is arbitrary on purpose: any non-empty text makes the source "desktop".
  testsupport::ScopedEnv desktop{{kManagedByEnv, "anything"}};
  ASSERT_TRUE(withProfileIn(state, "network", SetGlobal, capture));
  EXPECT_EQ(out, "saved — the running tunnel applies it within ~30s\n");
  auto second = loadProfileChange(state, revision);
  ASSERT_TRUE(second);
  // The profile did not change, so the revision is the same; the new operation id is what tells
  // the two receipts apart.
  EXPECT_NE(second->operation_id, first->operation_id);
  EXPECT_EQ(second->source, "desktop");
  EXPECT_EQ(second->kind, "network");

  // Found only by the process scan: a stray daemon.
  std::filesystem::remove(state + "/wg.pid");
  out.clear();
  ASSERT_TRUE(withProfileIn(state, "rule", SetGlobal, capture));
  EXPECT_EQ(out,
            "saved — a stray tunnel daemon is running and should apply it within ~30s (`sudo zanthera connect` "
            "re-adopts it)\n");
}

TEST_F(RouteProfile, FailedChangeSavesAndRecordsNothing) {
  // Writes a profile and a receipt first, so the checks below compare with real contents and not
  // with two missing files.
  ASSERT_TRUE(withProfileIn(state, "routing", SetGlobal, capture));
  const std::string profile = Read("route-profile.json");
  const std::string receipt = Read(kRouteProfileChangeFile);
  out.clear();
  auto refused = withProfileIn(
      state, "rule",
      [](v1::RoutingProfile& p) -> core::Result<void> {
        // Changes the profile before failing, which shows that a half-made change is dropped and
        // not saved.
        p.set_mode(v1::ROUTING_MODE_DIRECT);
        return core::Fail(domain::New(domain::kCodeUser, "rule already exists"));
      },
      capture);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "rule already exists");
  EXPECT_EQ(Read("route-profile.json"), profile);
  EXPECT_EQ(Read(kRouteProfileChangeFile), receipt);
  // Neither the note nor the "saved" line may appear, since both come after a successful save.
  EXPECT_EQ(out, "");

  // A malformed stored profile stops the change with the store's error.
  testsupport::WriteAll(state + "/route-profile.json", "{");
  auto malformed = withProfileIn(state, "routing", SetGlobal, capture);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(domain::CodeOf(malformed.error()), 2);
  // The broken file is left as it was, not replaced by a default profile, so the user's text can
  // still be repaired.
  EXPECT_EQ(Read("route-profile.json"), "{");
  EXPECT_EQ(Read(kRouteProfileChangeFile), receipt);
}

TEST_F(RouteProfile, UnwritableReceiptOnlyPrintsANote) {
  // A directory where the receipt belongs makes its replacement fail.
  std::filesystem::create_directory(state + "/" + kRouteProfileChangeFile);
  // The inner directory keeps the obstacle from being empty, so it cannot simply be removed to
  // make room for the file.
  std::filesystem::create_directory(state + "/" + kRouteProfileChangeFile + "/x");
  ASSERT_TRUE(withProfileIn(state, "routing", SetGlobal, capture));
  // The note comes first and the "saved" line still follows, since the profile itself was stored
  // and the call succeeds.
  EXPECT_EQ(out.rfind("note: settings were saved, but the local change receipt could not be recorded: ", 0), 0u) << out;
  EXPECT_NE(out.find("\nsaved — takes effect when you connect"), std::string::npos) << out;
  auto stored = routeProfileStore(state).Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->mode(), v1::ROUTING_MODE_GLOBAL);
}

TEST_F(RouteProfile, ChangeWaitsForAnotherProcessHoldingTheLock) {
  const std::string lock = state + "/routing-profile.lock";
  core::SpawnSpec spec;
  spec.path = "/usr/bin/flock";
  // flock(1) keeps the exclusive lock while its command runs, so the file is locked for about 3 s.
  spec.argv = {"flock", "-x", lock, "sleep", "3"};
  auto holder = core::SpawnProcess(spec);
  ASSERT_TRUE(holder);
  // Ends and reaps the helper on every way out of the test, also when an ASSERT returns early.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{*holder};
  // Until flock(1) holds it, a non-blocking try succeeds.
  bool held = false;
  // Spawning returns before the lock is taken. Each try asks for the lock without blocking and
  // runs `true`; a non-zero exit means that the helper has it. With 200 tries and 10 ms pauses the
  // loop gives up after little more than 2 s.
  for (int i = 0; i < 200 && !held; ++i) {
    auto r = core::RunCombinedOutput(core::Background(),
                                     core::Command{.argv = {"/usr/bin/flock", "-n", "-x", lock, "true"}});
    held = !r;
    if (!held) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(held) << "flock never took the lock";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(withProfileIn(state, "routing", SetGlobal, capture));
  // The helper sleeps for 3 s, but some of that has passed when the clock starts. The limit of 2 s
  // leaves up to 1 s for noticing the lock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(RouteProfile, ReceiptIsShownOnlyForTheStoredRevisionAndAKnownSource) {
  // Has the 32 hex digits of a real revision; the function only compares text, so no matching
  // profile is needed.
  const std::string rev = "0123456789abcdef0123456789abcdef";
  // The "whole" case has no time field and is still shown, so a missing time is allowed, while a
  // time given as a string rejects the whole receipt.
  struct Case {
    const char* name;
    std::string text;
    bool shown;
  } cases[] = {
      {"whole", R"({"operation_id":"op_1","revision":")" + rev + R"(","source":"cli","kind":"rule"})", true},
      {"desktop", R"({"operation_id":"op_1","revision":")" + rev + R"(","source":"desktop","kind":"rule"})", true},
      {"other revision", R"({"operation_id":"op_1","revision":"ff","source":"cli","kind":"rule"})", false},
      {"unknown source", R"({"operation_id":"op_1","revision":")" + rev + R"(","source":"unknown"})", false},
      {"empty operation", R"({"operation_id":"","revision":")" + rev + R"(","source":"cli"})", false},
      {"wrong type", R"({"operation_id":"op_1","revision":")" + rev + R"(","source":"cli","changed_at_unix_ms":"1"})",
       false},
      {"not json", "op_1 " + rev, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the same file, which works because nothing is cached between calls.
    testsupport::WriteAll(state + "/" + kRouteProfileChangeFile, c.text + "\n");
    EXPECT_EQ(loadProfileChange(state, rev).has_value(), c.shown);
  }
  std::filesystem::remove(state + "/" + kRouteProfileChangeFile);
  EXPECT_FALSE(loadProfileChange(state, rev));
  testsupport::WriteAll(state + "/" + kRouteProfileChangeFile,
                        R"({"operation_id":"op_1","revision":"","source":"cli"})");
  // Stored and requested revision are both empty and thus equal, so only the explicit check for an
  // empty revision rejects this receipt.
  EXPECT_FALSE(loadProfileChange(state, ""));
}

}  // namespace
}  // namespace zanthera::cmd
