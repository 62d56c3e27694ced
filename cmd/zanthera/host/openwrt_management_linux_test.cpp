/*
 * Drives the install, rollback, refusal and removal of the management SSH service against an
 * in-memory procd, with the managed files kept in a temporary directory. The fixture swaps the
 * seams for lambdas that share one service state, so a test seeds that state, calls the real
 * functions and then checks the files, the enablement and the instances together. The remaining
 * tests need no fixture: they check the generated script text, the argument match, the port
 * reader, the session check and the procd polling, replacing just the seams they reach. One of
 * them runs a line of the generated script under a real shell.
 */
#include "cmd/zanthera/host/openwrt_management_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/fake_procd_test.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "core/env.h"
#include "core/os_error.h"
#include "core/process.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;

using testutil::ExitFailure;

// procd and the service's init script, in memory: actions change its state,
// the listing reports the running instance.
struct ServiceStandIn {
  // Actions in the order they arrived, including ones that then fail, because recording comes
  // before the failure lookup.
  std::vector<std::string> calls;
  bool enabled = false;
  std::vector<pid_t> running;
  // Starts well above the 600 and 601 the tests seed, so a freshly started instance cannot share a
  // pid with an old one.
  pid_t next_pid = 700;
  std::map<std::string, std::string> fail;  // action -> output; fails once

  // Plays the init script for one action. A planned failure returns before any state changes and
  // is used up, so a rollback that repeats the same action succeeds.
  core::Result<std::string> Action(const std::string& action) {
    calls.push_back(action);
    if (auto f = fail.find(action); f != fail.end()) {
      // Copied out first, since erasing the entry invalidates the iterator that the text is read
      // through.
      auto out = f->second;
      fail.erase(f);
      return core::Fail(ExitFailure(out));
    }
    // This action is a question answered by exit status: failure with no output means not enabled,
    // not that something broke.
    if (action == "enabled") return enabled ? core::Result<std::string>("") : core::Fail(ExitFailure(""));
    if (action == "enable") enabled = true;
    if (action == "disable") enabled = false;
    if (action == "stop") running.clear();
    // Starting a service that already runs keeps its pid. Two instances therefore exist only when
    // a test seeds them.
    if (action == "start" && running.empty()) running = {next_pid++};
    return std::string();
  }
  // Builds the JSON that ubus would print. With running = {600} the inner part is
  // "instance1":{"running":true,"pid":600}; with nothing running, instances is an empty object,
  // which still decodes.
  std::string Listing() const {
    std::vector<std::string> inst;
    for (size_t i = 0; i < running.size(); ++i) {
      inst.push_back(fmt::format(R"("instance{}":{{"running":true,"pid":{}}})", i + 1, running[i]));
    }
    // Doubled braces are fmt escapes for single ones; the one bare pair in the middle takes the
    // joined instances.
    return fmt::format(R"({{"dropbear-zanthera":{{"instances":{{{}}}}}}})", fmt::join(inst, ","));
  }
};

// Points the service's paths, init script, procd listing, file writes and overlay addresses at
// test state. The overrides capture this, so the state they use is declared above them and
// outlives them on destruction.
class ManagementSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "etc/init.d");
    fs::create_directories(tmp_ / "etc/hotplug.d/iface");
  }
  std::string Init() const { return tmp_ / "etc/init.d/dropbear-zanthera"; }
  std::string Hotplug() const { return tmp_ / "etc/hotplug.d/iface/95-dropbear-zanthera"; }

  testsupport::TempDir tmp_;
  ServiceStandIn svc_;
  // Compared with the full path including the temporary root, and cleared on the first match, so
  // one planned fault hits one write.
  std::string fail_write_;  // a path whose write fails
  core::ScopedOverride<std::string()> root_{detail::OpenWrtManagementRoot, [this] { return tmp_.Path(); }};
  core::ScopedOverride<core::Result<std::string>(const std::string&, const std::string&)> init_{
      runNamedInit, [this](const std::string& path, const std::string& action) {
        // The code under test must pass the path with the root prefix; a call for another script
        // fails here.
        EXPECT_EQ(path, Init());
        return svc_.Action(action);
      }};
  core::ScopedOverride<core::Result<std::string>(const std::string&)> ubus_{
      namedProcdServiceState, [this](const std::string& name) {
        EXPECT_EQ(name, "dropbear-zanthera");
        return core::Result<std::string>(svc_.Listing());
      }};
  core::ScopedOverride<core::Result<void>(const std::string&, std::string_view, mode_t)> write_{
      writeRootFile, [this](const std::string& path, std::string_view data, mode_t mode) -> core::Result<void> {
        // Only the chosen path fails, with ENOSPC; other writes really reach the temporary
        // directory, so file contents and modes can be checked afterwards.
        if (path == fail_write_) {
          fail_write_.clear();  // the rollback's own write goes through
          return core::Fail(core::ErrnoErr(ENOSPC, "write", path));
        }
        return securefile::AtomicWriteFile(path, data, mode);
      }};
  // By default za0 has no address, which makes verification succeed at once. Tests built on this
  // default need no process arguments or listener.
  core::ScopedOverride<core::Result<std::vector<std::string>>()> overlay_{
      overlayIPv4Addrs, [] { return core::Result<std::vector<std::string>>(std::vector<std::string>{}); }};
};

TEST_F(ManagementSSH, InstallOnABareRouterWithoutOverlayAddress) {
  ASSERT_TRUE(installOpenWrtManagementSSH(2222));
  EXPECT_EQ(ReadAll(Init()), openWrtManagementInit(2222));
  EXPECT_EQ(ReadAll(Hotplug()), openWrtManagementHotplug());
  // The mask keeps the nine permission bits. The script has to be executable because it is run by
  // path.
  EXPECT_EQ(fs::status(Init()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_TRUE(svc_.enabled);
  EXPECT_EQ(svc_.running.size(), 1u);
  EXPECT_EQ(openWrtInstalledManagementPort(), 2222);
  // Pins the order: the old enablement is read before it is changed, and the start comes last.
  // Nothing was running, so no stop is recorded.
  EXPECT_EQ(fmt::format("{}", fmt::join(svc_.calls, " ")), "enabled enable start");

  ASSERT_TRUE(removeOpenWrtManagementSSH());
  EXPECT_FALSE(fs::exists(Init()));
  EXPECT_FALSE(fs::exists(Hotplug()));
  EXPECT_FALSE(svc_.enabled);
  EXPECT_TRUE(svc_.running.empty());
  EXPECT_EQ(openWrtInstalledManagementPort(), 0);
}

// A fault at each step after the old instance was stopped: the old files,
// enablement and instance come back, and the step's error is reported.
TEST_F(ManagementSSH, AFailedStepRestoresThePreviousService) {
  // Both old texts must count as our own files, or the install would refuse before reaching the
  // step that is meant to fail. Port 2200 differs from the new 2222, so a leftover new script
  // would show up in the comparison.
  const std::string old_init = "# Managed by Zanthera.\n-p \"${ip}:2200\"\n";
  const std::string old_hotplug = "# dropbear-zanthera on za0\n";
  struct Case {
    const char* name;
    std::string fail_write;  // relative to the root
    std::map<std::string, std::string> fail;
    bool bad_argv;
    // May hold {init} or {hotplug}, replaced by the real temporary path before comparing, because
    // that path is not known when the table is written.
    std::string want;
  };
  const Case cases[] = {
      {"init script write", "/etc/init.d/dropbear-zanthera", {}, false, "write {init}: no space left on device"},
      {"hotplug write",
       "/etc/hotplug.d/iface/95-dropbear-zanthera",
       {},
       false,
       "write {hotplug}: no space left on device"},
      {"enable", "", {{"enable", "boom"}}, false, "enable management SSH: boom"},
      {"start", "", {{"start", "no dropbear"}}, false, "start management SSH: no dropbear"},
      {"verification",
       "",
       {},
       true,
       "management SSH did not establish one key-only Dropbear listener on za0:2222; previous service restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(Init(), old_init);
    WriteAll(Hotplug(), old_hotplug);
    svc_ = ServiceStandIn{};
    svc_.enabled = true;
    svc_.running = {600};
    svc_.fail = c.fail;
    fail_write_ = c.fail_write.empty() ? "" : tmp_.Path() + c.fail_write;
    // Dropbear runs on the overlay address but without -s.
    core::ScopedOverride overlay(overlayIPv4Addrs, [&] {
      // Only the verification case gets an address. Without one, verification would succeed before
      // looking at the arguments below.
      return core::Result<std::vector<std::string>>(c.bad_argv ? std::vector<std::string>{"10.77.0.2"}
                                                               : std::vector<std::string>{});
    });
    core::ScopedOverride argv(processArgv, [](pid_t) {
      return std::vector<std::string>{"/usr/sbin/dropbear", "-F", "-p", "10.77.0.2:2222", "-g"};
    });
    // The listener accepts, which leaves the argument vector as the sole reason for verification
    // to fail.
    core::ScopedOverride dial(
        dialTCPProbe, [](const std::string&, std::chrono::nanoseconds) -> core::Result<void> { return core::Ok(); });
    auto r = installOpenWrtManagementSSH(2222);
    ASSERT_FALSE(r);
    std::string want = c.want;
    // The counts 6 and 9 are the lengths of the two placeholders, braces included.
    if (auto at = want.find("{init}"); at != std::string::npos) want.replace(at, 6, Init());
    if (auto at = want.find("{hotplug}"); at != std::string::npos) want.replace(at, 9, Hotplug());
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_EQ(ReadAll(Init()), old_init);
    EXPECT_EQ(ReadAll(Hotplug()), old_hotplug);
    EXPECT_TRUE(svc_.enabled);
    // Checks the number of instances and not the pid: the old process 600 was stopped, so the
    // restored service runs under a new pid.
    EXPECT_EQ(svc_.running.size(), 1u);
  }
}

// When the rollback breaks as well, the message must carry the original error first and the
// rollback's error after it, so neither cause is lost.
TEST_F(ManagementSSH, ARollbackThatFailsTooReportsBoth) {
  svc_.fail = {{"start", "no dropbear"}};
  // The rollback's own stop fails once the start has failed.
  core::ScopedOverride init(runNamedInit, [&](const std::string&, const std::string& action) {
    // The planned start failure is erased once it fires, so its absence marks that the start has
    // already failed. A stop before that point would still succeed.
    if (action == "stop" && !svc_.fail.contains("start"))
      return core::Result<std::string>(core::Fail(ExitFailure("busy")));
    return svc_.Action(action);
  });
  auto r = installOpenWrtManagementSSH(22);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "start management SSH: no dropbear; rollback also failed: stop replacement management SSH during "
            "rollback: busy");
}

// A refusal has to come before the first write or state change, both for several running instances
// and for a script we cannot claim.
TEST_F(ManagementSSH, RefusalsChangeNothing) {
  // Several instances.
  svc_.running = {600, 601};
  auto several = installOpenWrtManagementSSH(22);
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().Message(),
            "refusing management SSH replacement while procd reports multiple instances: [600 601]");
  EXPECT_FALSE(fs::exists(Init()));
  // A hand-written script that mentions Dropbear but not the pid file.
  svc_.running.clear();
  WriteAll(Init(), "#!/bin/sh\n/usr/sbin/dropbear -p 10.0.0.1:22 # za0\n");
  // Both calls finish before the loop body runs, so the checks inside see two refusals, and the
  // file comparison after the loop covers install and remove together.
  for (auto r : {installOpenWrtManagementSSH(22), removeOpenWrtManagementSSH()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodeUser);
    EXPECT_EQ(r.error().Message(), "refusing to replace an unattributable OpenWrt management file: " + Init() +
                                       " (move or migrate the conflicting file explicitly, then retry)");
  }
  EXPECT_EQ(ReadAll(Init()), "#!/bin/sh\n/usr/sbin/dropbear -p 10.0.0.1:22 # za0\n");
  // Reading the enablement is harmless, so that one query is allowed; a stop, disable or start is
  // not.
  EXPECT_TRUE(svc_.calls.empty() || svc_.calls == std::vector<std::string>{"enabled"});
}

TEST(ManagementSSHText, Attribution) {
  struct Case {
    std::string text;
    bool init, hotplug;
  };
  // Our own service name is not enough for a hotplug script: "/etc/init.d/dropbear-zanthera
  // restart" is rejected, while the same path followed by za0 is accepted. An init script needs
  // the pid file, as the third and fourth rows show by differing in just that option.
  const Case cases[] = {
      {openWrtManagementInit(22), true, false},
      {openWrtManagementHotplug(), false, true},
      {"/usr/sbin/dropbear -P /var/run/dropbear.zanthera.pid -p za0", true, false},
      {"/usr/sbin/dropbear -p za0", false, false},
      {"dropbear-zanthera INTERFACE zanthera", false, true},
      {"/etc/init.d/dropbear-zanthera restart", false, false},
      {"/etc/init.d/dropbear-zanthera za0", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(openWrtManagementInitAttributed(c.text), c.init);
    EXPECT_EQ(openWrtManagementHotplugAttributed(c.text), c.hotplug);
  }
}

TEST(ManagementSSHText, ArgvMatches) {
  const std::vector<std::string> good = {"/usr/sbin/dropbear",
                                         "-F",
                                         "-P",
                                         "/var/run/dropbear.zanthera.pid",
                                         "-p",
                                         "10.77.0.2:22",
                                         "-s",
                                         "-g",
                                         "-K",
                                         "300"};
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool want;
  };
  // Drops one flag from the good vector. The flag must be present, since erasing the end iterator
  // is undefined.
  auto without = [&](const std::string& flag) {
    auto v = good;
    v.erase(std::find(v.begin(), v.end(), flag));
    return v;
  };
  // The bare name "dropbear" must not match; the program has to be given by its full path.
  auto other_first = good;
  other_first[0] = "dropbear";
  const Case cases[] = {
      {"the script's command line", good, true}, {"no -s", without("-s"), false},      {"no -g", without("-g"), false},
      {"no -F", without("-F"), false},           {"not the path", other_first, false}, {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openWrtManagementArgvMatches(c.argv, "10.77.0.2:22"), c.want);
  }
  EXPECT_FALSE(openWrtManagementArgvMatches(good, "10.77.0.3:22"));
}

// The script's address line as a shell runs it, against the output of
// `ip -4 addr show dev za0` from a stand-in.
TEST(ManagementSSHText, AddressLineRunsUnderSh) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp / "bin");
  WriteAll(
      tmp / "bin/ip",
      "#!/bin/sh\n"
      "echo '5: za0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc noqueue state UNKNOWN group default qlen 500'\n"
      "echo '    inet 10.77.0.2/24 scope global za0'\n"
      "echo '       valid_lft forever preferred_lft forever'\n"
      "echo '    inet 10.77.0.9/24 scope global secondary za0'\n");
  ASSERT_EQ(::chmod((tmp / "bin/ip").c_str(), 0755), 0);
  const std::string script = openWrtManagementInit(22);
  std::string line10;
  size_t at = 0;
  // Walks the script newline by newline and keeps the tenth line without its newline. The prefix
  // check that follows fails if an edit to the script moves the address line, so the count here
  // must change with it.
  for (int i = 1; i <= 10; ++i) {
    const size_t end = script.find('\n', at);
    if (i == 10) line10 = script.substr(at, end - at);
    at = end + 1;
  }
  ASSERT_TRUE(line10.starts_with("\tip=\"$(ip -4 addr show dev za0")) << line10;
  auto out = core::RunCombinedOutput(
      core::Background(), core::Command{.argv = {"/bin/sh", "-c", line10 + "\necho \"$ip\""},
                                        .env = std::vector<std::string>{"PATH=" + tmp / "bin" + ":/usr/bin:/bin"}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "10.77.0.2\n");
}

TEST(ManagementSSHText, InstalledPort) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp / "etc/init.d");
  core::ScopedOverride root(detail::OpenWrtManagementRoot, [&] { return tmp.Path(); });
  const std::string path = tmp / "etc/init.d/dropbear-zanthera";
  // The ends of the range, 1 and 65535, read back as written. Port 65536 does not fit, a missing
  // closing quote breaks the pattern, and a literal address in place of ${ip} is not our form, so
  // each of these gives 0.
  const std::pair<std::string, uint16_t> cases[] = {
      {openWrtManagementInit(1), 1}, {openWrtManagementInit(65535), 65535},
      {"-p \"${ip}:65536\"", 0},     {"-p \"${ip}:22", 0},
      {"-p 10.0.0.1:22", 0},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    WriteAll(path, text);
    EXPECT_EQ(openWrtInstalledManagementPort(), port);
  }
  fs::remove(path);
  EXPECT_EQ(openWrtInstalledManagementPort(), 0);
}

// What counts is the server's address, the third field. All four fields must be there and the
// address must parse; otherwise the session is not taken for one over za0.
TEST(ManagementSSHSession, OnlyTheOverlayServiceItselfIsRefused) {
  core::ScopedOverride overlay(
      overlayIPv4Addrs, [] { return core::Result<std::vector<std::string>>(std::vector<std::string>{"10.77.0.2"}); });
  struct Case {
    const char* name;
    std::optional<std::string> conn;
    bool refused;
  };
  const Case cases[] = {
      {"over za0", "10.77.0.1 50022 10.77.0.2 22", true},
      {"over the LAN", "192.168.1.20 50022 192.168.1.1 22", false},
      {"no SSH session", std::nullopt, false},
      {"three fields", "10.77.0.1 50022 10.77.0.2", false},
      {"unparsable address", "10.77.0.1 50022 za0 22", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env{{"SSH_CONNECTION", c.conn}};
    auto r = requireOpenWrtManagementSafeSession();
    EXPECT_EQ(!r, c.refused);
    if (!r) {
      EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodeUser);
      EXPECT_EQ(r.error().Message(),
                "refusing to replace management SSH from the same za0 session (run this command from the LAN SSH "
                "service or a local console so rollback remains observable)");
    }
  }
  // Unreadable overlay addresses: the command goes on.
  core::ScopedOverride broken(overlayIPv4Addrs,
                              [] { return core::Result<std::vector<std::string>>(core::Fail("no za0")); });
  // The same connection that was refused above now passes, so the difference comes from the
  // unreadable address list alone.
  testsupport::ScopedEnv env{{"SSH_CONNECTION", "10.77.0.1 50022 10.77.0.2 22"}};
  EXPECT_TRUE(requireOpenWrtManagementSafeSession());
}

TEST(ManagementSSHProcd, WaitReportsTheLastListing) {
  core::ScopedOverride ubus(namedProcdServiceState, [](const std::string&) {
    return core::Result<std::string>(R"({"dropbear-zanthera":{"instances":{"a":{"running":true,"pid":9}}}})");
  });
  // The listing reports pid 9 for as long as it is asked, so the wait must run into its deadline.
  // The last listing itself was readable, hence the nil error beside the pid.
  auto r = waitOpenWrtNamedServiceStopped("dropbear-zanthera", std::chrono::milliseconds(250));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "dropbear-zanthera stop returned but shutdown could not be confirmed: pids=[9] error=<nil>");
  core::ScopedOverride garbled(namedProcdServiceState,
                               [](const std::string&) { return core::Result<std::string>("Command failed"); });
  // Output that does not decode must be an error and not an empty list, because an empty list
  // would be taken as proof that the service has stopped.
  auto g = readProcdNamedServicePIDs("dropbear-zanthera");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "parse dropbear-zanthera procd service state");
}

}  // namespace
}  // namespace zanthera::cmd
