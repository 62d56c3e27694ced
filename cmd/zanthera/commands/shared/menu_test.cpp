// The menu's lists and header, built in this process from a state directory
// of the test's own (ZANTHERA_STATE_DIR); a running daemon is a
// DaemonStandIn, a stray one the same without wg.pid.

#include "cmd/zanthera/commands/shared/menu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "cmd/zanthera/host/daemon_stand_in_test.h"
#include "cmd/zanthera/host/program_identity.h"
#include "core/seam.h"
#include "device/routing/profile_store.h"
#include "device/session/session.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

// Each row as "label", "label ›" for a submenu, "label [root]" for a root
// entry, with its command line after " = ".
std::vector<std::string> Rows(const std::vector<item>& list) {
  // The markers are appended in a fixed order: label, submenu arrow, root tag, command line,
  // prompt. A row with args {"devices", "revoke"} and a prompt reads "Revoke a device = devices
  // revoke ? device id to revoke".
  std::vector<std::string> out;
  for (const auto& i : list) {
    std::string row = i.label;
    // Only checks that a submenu function is set and does not call it, so a nested list needs its
    // own Rows call on sub().
    if (i.sub) row += " ›";
    if (i.needsRoot) row += " [root]";
    if (!i.args.empty()) {
      row += " =";
      // Arguments are joined by single spaces, so one argument that itself contains a space would
      // look the same as two.
      for (const auto& a : i.args) row += " " + a;
    }
    if (!i.prompt.empty()) row += " ? " + i.prompt;
    out.push_back(row);
  }
  return out;
}

std::vector<std::string> Labels(const std::vector<item>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.label);
  return out;
}

// Returns the first row whose label starts with the prefix, as a reference into the caller's list.
// The list must outlive its use: a temporary such as routingMenu() lasts only to the end of the
// full expression, which is why Submenus keeps deviceMenu() in a variable.
const item& Find(const std::vector<item>& list, std::string_view prefix) {
  for (const auto& i : list) {
    if (i.label.starts_with(prefix)) return i;
  }
  // Static so that the reference returned on a miss stays valid. ADD_FAILURE marks the test failed
  // without stopping it, so the caller goes on with this empty row.
  static const item none;
  ADD_FAILURE() << "no row " << prefix;
  return none;
}

// Gives each test a fresh state directory and pins the menu to the device side. The helpers write
// the files the menu reads, so a test sets its state first and builds the list afterwards.
class Menu : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0); }
  // Writes only the control URL, email and access token. The email is what the header shows for a
  // logged-in device.
  void LogIn() {
    clientsession::Session s{.ControlURL = "https://cp.example", .Email = "ann@example.com", .AccessToken = "a"};
    testsupport::WriteAll(dir_ + "/session.json", clientsession::EncodeSession(s));
  }
  void Profile(v1::RoutingMode mode, v1::TakeoverMode takeover) {
    v1::RoutingProfile p;
    p.set_mode(mode);
    p.set_takeover(takeover);
    // A failed ASSERT in a helper returns from the helper only, so the calling test would carry on
    // with no stored profile.
    ASSERT_TRUE((clientrouting::ProfileStore{dir_, nullptr, nullptr, nullptr}.Save(p)));
  }

  // Declaration order matters here. dir_ is read from tmp_, and env_ is built from dir_; on
  // destruction the environment is put back before the directory object goes away.
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.Path();
  testsupport::ScopedProcessEnv env_{{"ZANTHERA_STATE_DIR", dir_}};
  // Makes the lists independent of the machine the tests run on. WorkerList puts a second override
  // on top of this one.
  core::ScopedOverride<bool()> side_{OnWorker, [] { return false; }};
};

// Runs login state against daemon state and compares the whole list, order included. Without a
// session the list stays at "Log in" plus the common tail even while a daemon runs; only the
// header then tells of the tunnel.
TEST_F(Menu, DeviceMainListFollowsSessionAndDaemon) {
  const std::vector<std::string> running = {
      "Status = status",
      "SSH into my worker — show the command = ssh",
      "Move a local project to my worker — preview first = push ? local project directory",
      "Network — how traffic is captured ›",
      "Routing — where traffic goes ›",
      "Disconnect [root] = disconnect",
  };
  const std::vector<std::string> logged_in = {
      "Diagnose problems = doctor",
      "Collect a support bundle — one shareable file, secrets redacted = doctor --bundle",
      "My worker = worker",
      "Devices ›",
      "Start at boot ›",
      "Log out = logout",
  };
  const std::vector<std::string> always = {"Check for updates = update --check", "Quit"};
  // Concatenates row groups in the order given. With a session and a running daemon that makes 6 +
  // 6 + 2 = 14 rows; with no daemon, 2 + 6 + 2 = 10.
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    bool logged_in;
    int daemon;  // 0 none, 1 in wg.pid, 2 stray
    std::vector<std::string> want;
    std::string status;  // the header's middle part
  };
  const std::vector<Case> cases = {
      {"not logged in", false, 0, join({{"Log in = login"}, always}), "not connected"},
      {"not logged in, a daemon runs", false, 1, join({{"Log in = login"}, always}), "tunnel running"},
      {"logged in, no daemon", true, 0,
       join({{"Connect — bring up the tunnel to your worker [root] = connect", "Status = status"}, logged_in, always}),
       "not connected"},
      {"logged in, a daemon runs", true, 1, join({running, logged_in, always}), "tunnel running"},
      {"logged in, a stray daemon", true, 2,
       join({{"Connect — re-adopt the stray tunnel daemon [root] = connect"}, running, logged_in, always}),
       "tunnel running (stray — Connect re-adopts it)"},
  };
  for (const auto& c : cases) {
    // The cases share one state directory, so the session file of the previous case is removed
    // before LogIn may write a new one.
    SCOPED_TRACE(c.name);
    ::unlink((dir_ + "/session.json").c_str());
    if (c.logged_in) LogIn();
    testutil::DaemonStandIn daemon(dir_);
    if (c.daemon > 0) daemon.Start();
    // The pid file has to go after Start and before rootMenu(), so that the list is built while
    // the daemon's other traces are still there.
    if (c.daemon == 2) ::unlink((dir_ + "/wg.pid").c_str());
    auto list = rootMenu();
    EXPECT_EQ(Rows(list), c.want);
    EXPECT_TRUE(list.back().quit);
    if (c.daemon == 2) {
      // One Connect row, 6 running rows, 6 logged-in rows and the 2 common ones: 1 + 6 + 6 + 2 =
      // 15.
      EXPECT_EQ(list.size(), 15u);
    }
    auto [title, subtitle] = menuHeader();
    EXPECT_EQ(title, "Zanthera");
    // No profile is stored in this test, so the tail is the default one throughout. The second
    // case gives "not logged in — start with Log in  ·  tunnel running  ·  network: off · routing:
    // smart".
    EXPECT_EQ(subtitle, std::string(c.logged_in ? "ann@example.com" : "not logged in — start with Log in") + "  ·  " +
                            c.status + "  ·  network: off · routing: smart");
  }
}

// Checks that the "(current)" marks and the header agree on the stored profile. A missing file and
// an unreadable one differ: the missing one marks Off and names the default in the header, while
// the unreadable one marks System proxy and leaves the network and routing part out.
TEST_F(Menu, MarksFollowTheStoredProfile) {
  struct Case {
    const char* name;
    std::string profile;  // "": no file; "broken": unreadable
    // Mode and takeover are used only when profile is "set"; in the other rows they are mere
    // fillers.
    v1::RoutingMode mode;
    v1::TakeoverMode takeover;
    std::string network_current, routing_current, header_tail;
  };
  using enum v1::RoutingMode;
  using enum v1::TakeoverMode;
  const std::vector<Case> cases = {
      {"no profile: the default one", "", ROUTING_MODE_REGION_SMART, TAKEOVER_MODE_OFF, "Off", "Smart",
       "network: off · routing: smart"},
      {"global over TUN", "set", ROUTING_MODE_GLOBAL, TAKEOVER_MODE_TUN, "TUN", "Global",
       "network: tun · routing: global"},
      {"direct over the system proxy", "set", ROUTING_MODE_DIRECT, TAKEOVER_MODE_SYSTEM_PROXY, "System proxy", "Direct",
       "network: proxy · routing: direct"},
      {"unreadable profile", "broken", ROUTING_MODE_DIRECT, TAKEOVER_MODE_OFF, "System proxy", "Smart", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ + "/route-profile.json").c_str());
    if (c.profile == "set") Profile(c.mode, c.takeover);
    // Truncated JSON, so the file exists but cannot be parsed, unlike the first case where there
    // is no file.
    if (c.profile == "broken") testsupport::WriteAll(dir_ + "/route-profile.json", "{not json");
    std::vector<std::string> current;
    // The network list comes first, so its mark is the first element compared below. A missing or
    // an extra mark changes the vector and fails the comparison.
    for (const auto& list : {networkMenu(), routingMenu()}) {
      for (const auto& i : list) {
        // Cuts the label at its first " —", so "Off — no auto capture; ... (current)" is collected
        // as "Off".
        if (i.label.ends_with(" (current)")) current.push_back(i.label.substr(0, i.label.find(" —")));
      }
    }
    EXPECT_EQ(current, (std::vector<std::string>{c.network_current, c.routing_current}));
    auto [title, subtitle] = menuHeader();
    // An empty tail means the subtitle must stop after the connection state, so the whole string
    // is compared rather than its end.
    if (c.header_tail.empty()) {
      EXPECT_EQ(subtitle, "not logged in — start with Log in  ·  not connected");
    } else {
      EXPECT_TRUE(subtitle.ends_with("  ·  " + c.header_tail)) << subtitle;
    }
  }
}

// The wording of the Smart row depends on the revision as well as the id: smart-standard-v1 at
// revision 2 gets the managed-services text, while revision 1 gets the same text as having no
// policy file.
TEST_F(Menu, SmartTextComesFromTheAcceptedPolicy) {
  struct Case {
    std::string id;
    uint64_t revision;
    std::string strategy;
    std::string want;
  };
  const Case cases[] = {
      {"smart-standard-v1", 2, "standard",
       "Smart — LAN and ordinary Internet direct; managed services and your rules via your worker"},
      {"smart-standard-v1", 1, "standard", "Smart — local networks direct, the rest via your worker"},
      {"smart-cn-v1", 1, "cn_split", "Smart — local networks direct, the rest via your worker"},
      {"", 0, "", "Smart — local networks direct, the rest via your worker"},
  };
  for (const auto& c : cases) {
    // Removes the policy of the previous case; the last case has an empty id and relies on finding
    // no file.
    SCOPED_TRACE(c.id + " r" + std::to_string(c.revision));
    ::unlink((dir_ + "/smart-policy.json").c_str());
    if (!c.id.empty()) testfx::WriteSmartPolicy(dir_, c.id, c.revision, c.strategy);
    // Global is stored so that Smart is not the current mode. Otherwise its label would end in "
    // (current)" and the exact comparison would fail.
    Profile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_TUN);
    EXPECT_EQ(Find(routingMenu(), "Smart").label, c.want);
  }
}

TEST_F(Menu, Submenus) {
  // Puts the marks on Global and Off, which is where the expected rows below carry "(current)",
  // before the command line.
  Profile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_OFF);
  EXPECT_EQ(Rows(routingMenu()),
            (std::vector<std::string>{
                "Show how traffic is split now = routing",
                "Where would a site go? (explains why) = routing test ? domain or IP",
                "Direct — everything direct, your rules are the only exceptions = routing direct",
                "Smart — local networks direct, the rest via your worker = routing smart",
                "Global — everything through the worker (current) = routing global",
                "Send a site through the Worker = routing rule add --via worker ? domain or IP, e.g. example.com",
                "Keep a site direct = routing rule add --via direct ? domain or IP",
                "Block a site = routing rule add --via block ? domain",
                "Remove one of your rules = routing rule rm ? rule number (see \"Show how traffic is split now\")",
                "Back",
            }));
  EXPECT_EQ(Rows(networkMenu()),
            (std::vector<std::string>{
                "Off — no auto capture; manual proxy stays on 127.0.0.1:9918 (current) = network off",
                "System proxy — apps that follow it (HTTP/HTTPS); services & CLI tools bypass; no admin rights = "
                "network proxy",
                "TUN — full capture, UDP + protected DNS; needs admin/root = network tun",
                "Terminal tools — send codex, npm, git through Zanthera ›",
                "Back",
            }));
  EXPECT_EQ(Rows(shellProxyMenu()), (std::vector<std::string>{"Show what a new terminal gets = shell-proxy",
                                                              "On — set up this shell's startup file = shell-proxy on",
                                                              "Off — remove it = shell-proxy off", "Back"}));
  // The Devices and Start at boot rows are listed only with a session, so the login has to come
  // before deviceMenu().
  LogIn();
  auto main = deviceMenu();
  EXPECT_EQ(Rows(Find(main, "Devices").sub()),
            (std::vector<std::string>{"List devices = devices",
                                      "Revoke a device = devices revoke ? device id to revoke", "Back"}));
  EXPECT_EQ(
      Rows(Find(main, "Start at boot").sub()),
      (std::vector<std::string>{"Is it set to start at boot? = autostart status", "Turn it on [root] = autostart on",
                                "Turn it off [root] = autostart off", "Back"}));
}

TEST_F(Menu, WorkerList) {
  // Shadows the fixture's device-side override for this test. As a local it is destroyed before
  // side_, so the two are undone in reverse order.
  core::ScopedOverride worker(OnWorker, [] { return true; });
  auto list = rootMenu();
  EXPECT_EQ(Labels(list), (std::vector<std::string>{"Connect your own website domain", "Build and publish a website",
                                                    "Keep an app or agent running", "Run a cloud scheduled task",
                                                    "Give one workload a secret", "Use the built-in AI workbench",
                                                    "Understand or diagnose this Worker", "Quit"}));
  EXPECT_EQ(Rows(list[0].sub()), (std::vector<std::string>{
                                     "Domain availability, status and next step = web domain status",
                                     "Show domain setup guide = web domain",
                                     "Add a domain and get DNS records = web domain add ? subdomain (e.g. blog)",
                                     "Verify DNS and activate the domain = web domain verify ? subdomain",
                                     "Remove a domain binding = web domain remove ? subdomain to unbind",
                                     "Back",
                                 }));
  // Index 6 is "Understand or diagnose this Worker", the last entry before Quit; the label check
  // above pins the positions used here.
  EXPECT_EQ(Rows(list[6].sub()), (std::vector<std::string>{
                                     "Status — is this Worker connected and converged? = status",
                                     "Capabilities — what is actually available? = capabilities",
                                     "Environment contract (for AI tools) = context",
                                     "Recent outbound traffic = traffic",
                                     "Diagnose problems = doctor",
                                     "Show the welcome guide again = welcome",
                                     "Back",
                                 }));
  for (const auto& entry : list) {
    // Quit has no submenu, so there is no function to call for it.
    if (!entry.sub) continue;
    for (const auto& row : entry.sub()) EXPECT_FALSE(row.needsRoot) << row.label;
  }
  // On a Worker the subtitle is empty: no account, tunnel or routing state is shown.
  EXPECT_EQ(menuHeader(), (std::pair<std::string, std::string>{"Zanthera (worker)", ""}));
}

TEST_F(Menu, UnresolvableStateDirectoryGivesTheReducedMenu) {
  // With both variables removed there is nothing to derive a state directory from. This override
  // lies over env_ and ends first, which brings the fixture's value back.
  testsupport::ScopedProcessEnv no_home{{"ZANTHERA_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}};
  EXPECT_EQ(Labels(rootMenu()), (std::vector<std::string>{"Log in", "Check for updates", "Quit"}));
  EXPECT_EQ(menuHeader(), (std::pair<std::string, std::string>{"Zanthera", ""}));
  // With no directory the marks fall where they do for an unreadable profile, on Smart and System
  // proxy, not on the Off that a missing file gives.
  EXPECT_EQ(Find(routingMenu(), "Smart").label.ends_with(" (current)"), true);
  EXPECT_EQ(Find(networkMenu(), "System proxy").label.ends_with(" (current)"), true);
}

}  // namespace
}  // namespace zanthera::cmd
