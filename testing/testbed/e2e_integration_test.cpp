// The user's story on the local workspace testbed (testing/testbed/testbed.sh):
//
//     device ─────────── edge ─────────── worker
//   10.77.0.2        control :8443        wireguard-go :51820
//   own /etc, /home  carrier servers      10.64.0.10: nginx :80, microsocks :1080
//   sudo, demo user  (no forwarding)
//
// Each test lays out a testbed of its own (named by the pid), plays its part
// through the real `zanthera` program as the demo user, and removes the
// testbed on every path. The carrier rows (each carrier published alone,
// with the device's network left alone or captured through TUN) need
// `zanthera connect`, `status`, `disconnect` and `network`; while this build
// lacks one of them, the resident daemon, or an edge server for the carrier,
// the row skips and names what is missing. With every carrier published,
// stopping the edge server of the carrier in use must move the tunnel on.
// A port of the device published to the Worker over the Worker's sshd is
// reached there, and pauses when the device disconnects.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/format.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/host_users.h"
#include "testing/support/temp_dir.h"
#include "testing/testbed/edge.h"

namespace zanthera::testbed {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const char* ScriptPath() { return ZTB_SCRIPT; }
const char* StoryPath() { return ZTB_STORY; }
const char* BuildPath() { return ZTB_BUILD; }
constexpr char kEmail[] = "demo@testbed.test";
constexpr char kWorkerIP[] = "10.64.0.10";
constexpr char kPage[] = "hello from the testbed Worker\n";
constexpr char kUnavailable[] = "is not available in this build";

struct Ran {
  int code = -1;
  std::string out;
};

Ran RunArgv(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), limit);
  core::Command cmd{.argv = argv};
  if (!env.empty()) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    cmd.env = all;
  }
  auto r = core::RunCombinedOutput(ctx, cmd);
  cancel();
  if (r) return {0, *r};
  if (const auto* f = r.error().Find<core::ProcessFailure>()) return {f->exit_code, f->output};
  return {-1, r.error().Message()};
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string StartTime(const std::string& pid) {
  std::string stat = Slurp("/proc/" + pid + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return field;
}

// The host's files that the testbed must never change.
std::map<std::string, std::string> HostFiles() {
  std::map<std::string, std::string> out;
  for (const char* f : {"/etc/hosts", "/etc/resolv.conf", "/etc/passwd", "/etc/group", "/etc/shadow",
                        "/etc/ssl/certs/ca-certificates.crt"}) {
    out[f] = Slurp(f);
  }
  std::string listing;
  for (const auto& e : fs::directory_iterator("/etc/sudoers.d")) listing += e.path().string() + "\n";
  out["/etc/sudoers.d/"] = listing;
  // Where a boot service would go.
  for (const char* d : {"/etc/systemd/system", "/etc/init.d"}) {
    std::string names;
    if (fs::exists(d)) {
      for (const auto& e : fs::recursive_directory_iterator(d, fs::directory_options::skip_permission_denied)) {
        names += e.path().string() + "\n";
      }
    }
    out[std::string(d) + "/"] = names;
  }
  out["/etc/zanthera"] = fs::exists("/etc/zanthera") ? "present" : "absent";
  return out;
}

std::string PidNamespaceOf(const std::string& pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + pid + "/ns/pid", ec).string();
}

// Processes whose command line mentions `needle`.
std::vector<std::string> ProcessesMentioning(const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    std::string cmdline = Slurp("/proc/" + pid + "/cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(needle) != std::string::npos) out.push_back(pid + ": " + cmdline);
  }
  return out;
}

class Testbed {
 public:
  explicit Testbed(std::string build = BuildPath()) : build_(std::move(build)) {
    // At most 8 characters, unique per test process and per testbed in it.
    static int serial = 0;
    char id[16];
    std::snprintf(id, sizeof id, "e%05d%02d", static_cast<int>(::getpid() % 100000), serial++ % 100);
    id_ = id;
    dir_ = "/tmp/zanthera-testbed-" + id_;
  }
  ~Testbed() { Down(); }
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  Ran Script(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(120)) {
    args.insert(args.begin(), ScriptPath());
    return RunArgv(args, {"ZTB_ID=" + id_, "ZTB_DIR=" + dir_, "ZTB_BUILD=" + build_}, limit);
  }
  Ran Up(const std::string& carriers) { return Script({"up", "--carriers", carriers}); }
  // The user's story (story.sh) played on this testbed.
  Ran Story(std::chrono::seconds limit = std::chrono::seconds(600)) {
    return RunArgv({StoryPath()}, {"ZTB_ID=" + id_, "ZTB_DIR=" + dir_, "ZTB_BUILD=" + build_}, limit);
  }
  Ran Down() { return Script({"down"}); }
  // A command line typed by the demo user on the device.
  Ran User(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return Script({"user", "bash", "-c", line}, limit);
  }
  Ran Device(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "device");
    return Script(argv);
  }
  std::string MailedCode() {
    Ran r = Script({"code", kEmail});
    EXPECT_EQ(r.code, 0) << r.out;
    std::string code = r.out.substr(0, r.out.find('\n'));
    return code;
  }
  // The demo user's state directory as the host sees it.
  std::string StateDir() const { return dir_ + "/device/home/ztbdemo/.zanthera"; }
  std::string DeviceNS() const { return "ztb-" + id_ + "-device"; }
  const std::string& ID() const { return id_; }
  const std::string& Dir() const { return dir_; }

  // Everything this testbed left behind: namespaces, links, its directory,
  // mounts of it in the host's namespace and processes that name it.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const char* role : {"edge", "worker", "device"}) {
      std::string ns = "/run/netns/ztb-" + id_ + "-" + role;
      if (fs::exists(ns)) out.push_back("namespace " + ns);
    }
    for (const char* prefix : {"tbd", "tbe", "tbw", "tbx", "tbwg"}) {
      if (fs::exists("/sys/class/net/" + std::string(prefix) + id_)) out.push_back("link " + std::string(prefix) + id_);
    }
    if (fs::exists(dir_)) out.push_back("directory " + dir_);
    if (Slurp("/proc/self/mountinfo").find(dir_) != std::string::npos) out.push_back("a mount of " + dir_);
    for (const auto& p : ProcessesMentioning(dir_)) out.push_back("process " + p);
    for (const auto& p : ProcessesMentioning("tbwg" + id_)) out.push_back("process " + p);
    return out;
  }

  // The recorded processes, pid and start time, while the testbed is up.
  std::vector<std::pair<std::string, std::string>> Recorded() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(Slurp(dir_ + "/pids"));
    std::string name, pid, started;
    while (in >> name >> pid >> started) out.emplace_back(pid, started);
    return out;
  }

 private:
  std::string build_;
  std::string id_;
  std::string dir_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

class TestbedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for network namespaces and mounts";
  }
};

TEST_F(TestbedTest, LayoutLoginAndDown) {
  const auto host_before = HostFiles();
  Testbed tb;
  Ran up = tb.Up("hy2-salamander-v1");
  ASSERT_EQ(up.code, 0) << up.out;

  // The device's only way out is the edge, which forwards nothing.
  Ran routes = tb.Device({"ip", "-4", "-j", "route", "show", "table", "main"});
  ASSERT_EQ(routes.code, 0) << routes.out;
  std::set<std::string> seen;
  for (const auto& r : json::parse(routes.out)) seen.insert(r.value("dst", "") + " via " + r.value("gateway", ""));
  EXPECT_EQ(seen, (std::set<std::string>{"default via 10.77.0.1", "10.77.0.0/24 via "}));
  EXPECT_NE(tb.Device({"ping", "-c1", "-W1", "10.78.0.2"}).code, 0) << "the device reaches the Worker's link directly";
  EXPECT_NE(tb.Device({"ping", "-c1", "-W1", kWorkerIP}).code, 0) << "the overlay is reachable before connect";

  // Its own names, trust store and users; the host keeps its own.
  EXPECT_NE(tb.Device({"cat", "/etc/hosts"}).out.find("10.77.0.1\tcontrol.testbed.test"), std::string::npos);
  Ran health = tb.Device({"curl", "-fsS", "--max-time", "5", "https://control.testbed.test:8443/healthz"});
  EXPECT_EQ(health.code, 0) << health.out;
  EXPECT_EQ(health.out, "ok");
  Ran who = tb.User("id -u && sudo -n id -u");
  EXPECT_EQ(who.out, "4242\n0\n") << "exit " << who.code;
  EXPECT_NE(RunArgv({"getent", "passwd", "ztbdemo"}).code, 0) << "the demo user was added to the host";
  EXPECT_EQ(HostFiles(), host_before);

  // The Worker serves its page and its egress SOCKS on the overlay address.
  const std::string worker_ns = "ztb-" + tb.ID() + "-worker";
  Ran page = RunArgv({"ip", "netns", "exec", worker_ns, "curl", "-fsS", "--max-time", "5", "--socks5-hostname",
                      std::string(kWorkerIP) + ":1080", std::string("http://") + kWorkerIP + "/"});
  EXPECT_EQ(page.out, kPage) << "exit " << page.code;

  // A wrong code fails with the user's exit code and leaves no session; the
  // mailed one signs in.
  Ran sent = tb.User(std::string("zanthera login --email ") + kEmail + " --send-code");
  ASSERT_EQ(sent.code, 0) << sent.out;
  const std::string code = tb.MailedCode();
  ASSERT_EQ(code.size(), 6u) << code;
  const std::string wrong = code == "123456" ? "654321" : "123456";
  Ran refused = tb.User(std::string("zanthera login --email ") + kEmail + " --code " + wrong);
  EXPECT_EQ(refused.code, 2) << refused.out;
  EXPECT_FALSE(fs::exists(tb.StateDir() + "/session.json")) << "a refused login left a session";
  Ran login = tb.User(std::string("zanthera login --email ") + kEmail + " --code " + code);
  ASSERT_EQ(login.code, 0) << login.out;
  auto session = json::parse(Slurp(tb.StateDir() + "/session.json"), nullptr, false);
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session.value("email", ""), kEmail);
  EXPECT_FALSE(session.value("access_token", "").empty());

  const auto recorded = tb.Recorded();
  ASSERT_GE(recorded.size(), 5u);
  Ran down = tb.Down();
  EXPECT_EQ(down.code, 0) << down.out;
  EXPECT_EQ(Joined(tb.Leftovers()), "");
  for (const auto& [pid, started] : recorded) {
    EXPECT_NE(StartTime(pid), started) << "recorded process " << pid << " survived down";
  }
  EXPECT_EQ(HostFiles(), host_before);
}

// A user the host adds or removes while the testbed is up (useradd and
// userdel replace passwd, group and shadow by rename) changes nothing in it:
// the device keeps its demo user and the Worker's sshd its "zanthera", each
// in a copy of /etc of its own. The host is this test's mount namespace,
// whose /etc is a decoy copy of the machine's.
TEST_F(TestbedTest, HostUserChangesLeaveTheDeviceAndTheWorkerAlone) {
  for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/bin/nsenter"}) {
    if (::access(tool, X_OK) != 0) ZA_SKIP_MISSING() << tool << " is not installed";
  }
  ASSERT_TRUE(netns::PrivateMounts({"/var/log", "/var/mail"}));
  testsupport::TempDir t;
  Ran decoy = RunArgv({"sh", ZA_PRIVATE_ETC, t / "host-etc"});
  ASSERT_EQ(decoy.code, 0) << decoy.out;
  Testbed tb;
  Ran up = tb.Up("hy2-salamander-v1");
  ASSERT_EQ(up.code, 0) << up.out;
  std::string sshd;
  for (const std::string& pid : [&] {
         std::vector<std::string> out;
         std::istringstream in(RunArgv({"ip", "netns", "pids", "ztb-" + tb.ID() + "-worker"}).out);
         for (std::string p; in >> p;) out.push_back(p);
         return out;
       }()) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + pid + "/exe", ec) == "/usr/sbin/sshd") sshd = pid;
  }
  ASSERT_FALSE(sshd.empty()) << "the Worker runs no sshd";
  const std::string user = fmt::format("zatb{}", ::getpid() % 100000);
  for (const auto& s : testsupport::HostUserChanges(user)) {
    SCOPED_TRACE(s.what);
    Ran r = RunArgv(s.argv);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(RunArgv({"getent", "passwd", user}).code == 0, s.listed) << "the decoy host's users did not change";
    Ran who = tb.User("id -un && id -u");
    EXPECT_EQ(who.out, "ztbdemo\n4242\n") << "exit " << who.code;
    EXPECT_NE(tb.Device({"getent", "passwd", user}).code, 0);
    EXPECT_EQ(RunArgv({"nsenter", "-m", "-t", sshd, "getent", "passwd", "zanthera"}).code, 0);
    EXPECT_NE(RunArgv({"nsenter", "-m", "-t", sshd, "getent", "passwd", user}).code, 0);
  }
  Ran down = tb.Down();
  EXPECT_EQ(down.code, 0) << down.out;
  EXPECT_EQ(Joined(tb.Leftovers()), "");
}

// A testbed whose control plane cannot start: `up` fails, and its trap
// leaves nothing behind.
TEST_F(TestbedTest, FailedUpRemovesWhatItMade) {
  testsupport::TempDir build;
  fs::create_directories(build / "cmd/zanthera");
  fs::create_directories(build / "testing/testbed");
  fs::create_directories(build / "testing/hysteria2");
  fs::create_symlink(std::string(BuildPath()) + "/cmd/zanthera/zanthera", build / "cmd/zanthera/zanthera");
  fs::create_symlink(std::string(BuildPath()) + "/testing/hysteria2/zanthera-hy2server",
                     build / "testing/hysteria2/zanthera-hy2server");
  testsupport::WriteAll(build / "testing/testbed/zanthera-testbed-control", "#!/bin/sh\necho refusing >&2\nexit 3\n");
  fs::permissions(build / "testing/testbed/zanthera-testbed-control", fs::perms::owner_all);

  Testbed tb(build.Path());
  Ran up = tb.Up("hy2-h3-v1");
  EXPECT_NE(up.code, 0) << up.out;
  EXPECT_NE(up.out.find("control exited"), std::string::npos) << up.out;
  EXPECT_EQ(Joined(tb.Leftovers()), "");
  // A second down finds nothing to do and succeeds.
  EXPECT_EQ(tb.Down().code, 0);
}

// ---- the carrier rows ----

struct Carrier {
  const char* profile;
  const char* transport;  // as status reports it
  bool stream;
};

// Test names and listings show the profile.
void PrintTo(const Carrier& c, std::ostream* os) { *os << c.profile; }

// The device's network state that connect may change and disconnect must
// restore.
std::map<std::string, std::string> DeviceState(Testbed& tb) {
  const std::vector<std::vector<std::string>> probes = {
      {"ip", "-j", "link", "show"},
      {"ip", "-j", "addr", "show"},
      {"ip", "-4", "-j", "route", "show", "table", "all"},
      {"ip", "-6", "-j", "route", "show", "table", "all"},
      {"ip", "-4", "-j", "rule", "show"},
      {"ip", "-6", "-j", "rule", "show"},
      {"nft", "-j", "list", "ruleset"},
      {"cat", "/etc/resolv.conf"},
      {"cat", "/etc/hosts"},
  };
  // A fresh link-local address is "tentative", without its local route, until
  // duplicate address detection ends: wait for that, so both readings see
  // settled addresses.
  for (int i = 0; i < 50 && tb.Device({"ip", "-j", "addr", "show"}).out.find("\"tentative\"") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::map<std::string, std::string> out;
  for (const auto& argv : probes) {
    Ran r = tb.Device(argv);
    std::string key;
    for (const auto& a : argv) key += a + " ";
    out[key] = std::to_string(r.code) + "\n" + r.out;
  }
  return out;
}

// The device's processes running the zanthera program.
std::vector<std::string> OurProcesses(Testbed& tb) {
  Ran pids = RunArgv({"ip", "netns", "pids", tb.DeviceNS()});
  std::istringstream in(pids.out);
  std::vector<std::string> out;
  std::string pid;
  while (in >> pid) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + pid + "/exe", ec);
    if (exe.filename() == "zanthera") out.push_back(pid);
  }
  return out;
}

// The host's pid of the device's process `device_pid` (the device numbers
// its processes in a pid namespace of its own, as wg.pid records them), or
// "" when none of ours has it.
std::string HostPid(Testbed& tb, const std::string& device_pid) {
  for (const auto& pid : OurProcesses(tb)) {
    std::istringstream status(Slurp("/proc/" + pid + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      if (line.substr(line.find_last_of(" \t") + 1) == device_pid) return pid;
    }
  }
  return "";
}

// After disconnect the device is as before connect: the network state, no
// program of ours left in it, the proxy port free and only the lasting
// records kept.
void ExpectAsBeforeConnect(Testbed& tb, const std::map<std::string, std::string>& before) {
  EXPECT_EQ(DeviceState(tb), before);
  for (const auto& pid : OurProcesses(tb)) ADD_FAILURE() << "process " << pid << " still runs in the device";
  Ran listening = tb.Device({"ss", "-Hltn", "sport = :9918"});
  EXPECT_EQ(listening.out, "") << "port 9918 is still taken";
  for (const char* gone : {"wg.pid", "wg.iface", "daemon-status.json"}) {
    EXPECT_FALSE(fs::exists(tb.StateDir() + "/" + gone)) << gone << " is left";
  }
  for (const auto& e : fs::directory_iterator(tb.StateDir())) {
    EXPECT_NE(e.path().extension(), ".request") << e.path() << " is left";
  }
  auto intent = json::parse(Slurp(tb.StateDir() + "/intent.json"), nullptr, false);
  ASSERT_TRUE(intent.is_object()) << "no intent.json";
  EXPECT_EQ(intent.value("connected", true), false);
}

void LogIn(Testbed& tb) {
  ASSERT_EQ(tb.User(std::string("zanthera login --email ") + kEmail + " --send-code").code, 0);
  Ran login = tb.User(std::string("zanthera login --email ") + kEmail + " --code " + tb.MailedCode());
  ASSERT_EQ(login.code, 0) << login.out;
}

// A carrier, and whether the device captures its traffic through a TUN
// interface (`zanthera network tun` before connect) or leaves the network
// alone (the default).
class CarrierStory : public TestbedTest, public ::testing::WithParamInterface<std::tuple<Carrier, bool>> {};

TEST_P(CarrierStory, ConnectReachTheWorkerAndDisconnectCleanly) {
  const Carrier& c = std::get<0>(GetParam());
  const bool tun = std::get<1>(GetParam());
  if (c.stream && !fs::exists(std::string(BuildPath()) + "/testing/testbed/zanthera-testbed-edge")) {
    ZA_SKIP_MISSING() << c.profile << " needs the edge program (zanthera-testbed-edge), which this build lacks";
  }
  Testbed tb;
  Ran up = tb.Up(c.profile);
  ASSERT_EQ(up.code, 0) << up.out;
  ASSERT_NO_FATAL_FAILURE(LogIn(tb));

  if (tun) {
    Ran network = tb.User("sudo zanthera network tun");
    if (network.out.find(kUnavailable) != std::string::npos) {
      ZA_SKIP_MISSING() << "`zanthera network` is not built yet: " << network.out;
    }
    ASSERT_EQ(network.code, 0) << network.out;
  }
  const auto before = DeviceState(tb);
  Ran connect = tb.User("sudo zanthera connect", std::chrono::seconds(180));
  if (connect.out.find(kUnavailable) != std::string::npos) {
    ZA_SKIP_MISSING() << "`zanthera connect` is not built yet: " << connect.out;
  }
  ASSERT_EQ(connect.code, 0) << connect.out;

  // The tunnel carries ping and HTTP to the Worker, directly and through the
  // local proxy port.
  Ran ping;
  for (int i = 0; i < 10 && ping.code != 0; ++i) ping = tb.User(std::string("ping -c 1 -W 2 ") + kWorkerIP);
  EXPECT_EQ(ping.code, 0) << ping.out;
  Ran direct = tb.User(std::string("curl -sS --max-time 10 http://") + kWorkerIP + "/");
  EXPECT_EQ(direct.out, kPage) << "exit " << direct.code;
  // Right after connect the daemon may still be settling its path, and the
  // local proxy can be between two engine starts: a refused connection is
  // tried again for ten seconds, as the ping above is.
  Ran proxied;
  for (int i = 0; i < 20; ++i) {
    proxied = tb.User(std::string("curl -sS --max-time 10 -x http://127.0.0.1:9918 http://") + kWorkerIP + "/");
    if (proxied.code != 7) break;  // curl's "could not connect"
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(proxied.out, kPage) << "exit " << proxied.code;

  // connect returns while the daemon still verifies the path: the status
  // settles on "connected" within a bounded wait.
  Ran status;
  json doc;
  for (int i = 0; i < 30; ++i) {
    status = tb.User("zanthera status --json");
    if (status.out.find(kUnavailable) != std::string::npos) break;
    doc = json::parse(status.out, nullptr, false);
    if (doc.is_object() && doc["data"].value("connection_state", "") == "connected" &&
        doc["data"].value("peers", 0) > 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (status.out.find(kUnavailable) != std::string::npos) {
    (void)tb.User("sudo zanthera disconnect");
    ZA_SKIP_MISSING() << "`zanthera status` is not built yet: " << status.out;
  }
  EXPECT_EQ(status.code, 0) << status.out;
  ASSERT_TRUE(doc.is_object()) << status.out;
  EXPECT_EQ(doc.value("schema", ""), "zanthera.cli.device-status/v1");
  const json data = doc.value("data", json::object());
  EXPECT_EQ(data.value("connection_state", ""), "connected") << status.out;
  EXPECT_EQ(data.value("peers", -1), 1) << status.out;
  const int64_t age = data.value("last_handshake_age_seconds", int64_t{-1});
  EXPECT_GE(age, 0) << status.out;
  EXPECT_LE(age, 180) << status.out;
  EXPECT_EQ(data.value("transport", ""), c.transport) << status.out;

  Ran disconnect = tb.User("sudo zanthera disconnect", std::chrono::seconds(120));
  if (disconnect.out.find(kUnavailable) != std::string::npos) {
    ZA_SKIP_MISSING() << "`zanthera disconnect` is not built yet: " << disconnect.out;
  }
  ASSERT_EQ(disconnect.code, 0) << disconnect.out;

  ExpectAsBeforeConnect(tb, before);
}

INSTANTIATE_TEST_SUITE_P(Carriers, CarrierStory,
                         ::testing::Combine(::testing::Values(Carrier{"stls-go-v1", "wg_tls", true},
                                                              Carrier{"anytls-v2", "wg_tls", true},
                                                              Carrier{"hy2-h3-v1", "wg_quic", false},
                                                              Carrier{"hy2-salamander-v1", "wg_quic", false}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).profile;
                           for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name + (std::get<1>(info.param) ? "_tun" : "");
                         });

// ---- carrier failover ----

// `zanthera status --json`'s data, or null when it is not a status document.
json StatusData(Testbed& tb) {
  Ran status = tb.User("zanthera status --json");
  json doc = json::parse(status.out, nullptr, false);
  if (!doc.is_object() || !doc["data"].is_object()) return nullptr;
  return doc["data"];
}

// The published carrier whose endpoint port ends the masked endpoint status
// shows ("*.*.*.1:8446"), from the testbed's workspace.
std::string CarrierAt(Testbed& tb, const std::string& endpoint) {
  auto workspace = json::parse(Slurp(tb.Dir() + "/workspace.json"), nullptr, false);
  if (!workspace.is_object()) return {};
  for (const auto& ep : workspace["endpoints"]) {
    if (ep.value("published", false) && endpoint.ends_with(":" + std::to_string(ep.value("port", 0)))) {
      return ep.value("profile_id", "");
    }
  }
  return {};
}

bool PingAnswers(Testbed& tb) { return tb.User(std::string("ping -c 1 -W 2 ") + kWorkerIP).code == 0; }

// ---- a daemon killed while it captures traffic ----

// Whether cond holds within limit, polled.
template <typename F>
bool WaitUpTo(F cond, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return cond();
}

// Services the device reaches without the tunnel, on a second address of
// the edge's link (the edge's own address carries the tunnel, so the capture
// lets it through): a DNS server with one name, which the device's
// resolv.conf names, and a TCP server that answers "served".
class EdgeServices {
 public:
  explicit EdgeServices(const Testbed& tb) : tb_(tb), ns_("ztb-" + tb.ID() + "-edge"), dir_(tb.Dir()) {}
  ~EdgeServices() {
    for (const char* pidfile : {"/dns.pid", "/tcp.pid"}) {
      const std::string pid = Slurp(dir_ + pidfile);
      if (!pid.empty()) (void)RunArgv({"kill", "-KILL", pid.substr(0, pid.find('\n'))});
    }
  }
  EdgeServices(const EdgeServices&) = delete;
  EdgeServices& operator=(const EdgeServices&) = delete;

  Ran Start() {
    Ran addr = RunArgv({"ip", "-n", ns_, "addr", "add", "10.77.0.3/24", "dev", "tbe" + tb_.ID()});
    if (addr.code != 0) return addr;
    // Written in place: the device sees the file through a bind mount.
    std::ofstream(dir_ + "/device/resolv.conf", std::ios::trunc)
        << "nameserver 10.77.0.3\noptions timeout:1 attempts:1\n";
    Ran dns = RunArgv({"ip", "netns", "exec", ns_, "dnsmasq", "--conf-file=/dev/null", "--listen-address=10.77.0.3",
                       "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/probe.testbed.test/10.78.0.9",
                       "--pid-file=" + dir_ + "/dns.pid", "--user=root"});
    if (dns.code != 0) return dns;
    return RunArgv({"sh", "-c",
                    "ip netns exec \"$1\" socat TCP-LISTEN:8099,bind=10.77.0.3,reuseaddr,fork 'SYSTEM:echo served' "
                    "</dev/null >/dev/null 2>&1 & echo $! >\"$2\"",
                    "sh", ns_, dir_ + "/tcp.pid"});
  }

 private:
  const Testbed& tb_;
  std::string ns_;
  std::string dir_;
};

// Whether the demo user resolves the edge's name and opens TCP to it.
std::string Reachability(Testbed& tb) {
  Ran dns = tb.User("getent hosts probe.testbed.test");
  Ran tcp = tb.User("socat -T2 STDIO TCP:10.77.0.3:8099,connect-timeout=2 </dev/null");
  return std::string("dns ") + (dns.out.find("10.78.0.9") != std::string::npos ? "ok" : "failed") + ", tcp " +
         (tcp.out.find("served") != std::string::npos ? "ok" : "failed");
}

struct KillMoment {
  const char* name;
  bool wait_connected;  // kill once status says connected, else as connect returns
  bool engine_too;      // kill every process of ours, else the daemon alone
};
void PrintTo(const KillMoment& m, std::ostream* os) { *os << m.name; }

class KilledTUNDaemon : public TestbedTest, public ::testing::WithParamInterface<KillMoment> {};

// A daemon killed while it captures traffic through TUN leaves the redirect
// table and its policy rules behind, which refuse every TCP connection;
// `disconnect` then removes exactly those, and name lookups and TCP work
// again while another program's table and rule stay as they were.
TEST_P(KilledTUNDaemon, DisconnectRemovesTheCaptureLeftAndNothingElse) {
  const KillMoment& m = GetParam();
  Testbed tb;
  Ran up = tb.Up("hy2-h3-v1");
  ASSERT_EQ(up.code, 0) << up.out;
  EdgeServices services(tb);
  Ran started = services.Start();
  ASSERT_EQ(started.code, 0) << started.out;
  ASSERT_NO_FATAL_FAILURE(LogIn(tb));
  ASSERT_EQ(tb.User("sudo zanthera network tun").code, 0);

  // Another program's table and rule, at a priority inside our range but of
  // another protocol.
  ASSERT_EQ(tb.Device({"nft", "add table inet other_fw"}).code, 0);
  ASSERT_EQ(
      tb.Device({"ip", "rule", "add", "priority", "9004", "to", "10.99.0.0/16", "lookup", "main", "protocol", "99"})
          .code,
      0);
  std::string reach;
  ASSERT_TRUE(WaitUpTo([&] { return (reach = Reachability(tb)) == "dns ok, tcp ok"; }, std::chrono::seconds(10)))
      << reach;
  const auto before = DeviceState(tb);

  Ran connect = tb.User("sudo zanthera connect", std::chrono::seconds(180));
  ASSERT_EQ(connect.code, 0) << connect.out;
  if (m.wait_connected) {
    json data;
    for (int i = 0; i < 30 && !(data.is_object() && data.value("connection_state", "") == "connected"); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      data = StatusData(tb);
    }
    ASSERT_TRUE(data.is_object() && data.value("connection_state", "") == "connected")
        << (data.is_object() ? data.dump() : "no status document");
  }
  // As connect returns the daemon may still be setting the capture up: the
  // kill then lands somewhere inside that.
  const bool captured = tb.Device({"nft", "list", "tables"}).out.find("zanthera_redirect") != std::string::npos;
  if (m.wait_connected) {
    ASSERT_TRUE(captured) << "TUN capture is in place once connected";
  }

  std::vector<std::string> victims;
  if (m.engine_too) {
    victims = OurProcesses(tb);
  } else {
    const std::string pid = Slurp(tb.StateDir() + "/wg.pid");
    victims.push_back(HostPid(tb, pid.substr(0, pid.find_first_of(" \n"))));
  }
  ASSERT_FALSE(victims.empty() || victims[0].empty()) << "no daemon to kill";
  for (const auto& pid : victims) ASSERT_EQ(RunArgv({"kill", "-KILL", pid}).code, 0) << pid;
  ASSERT_TRUE(WaitUpTo(
      [&] {
        for (const auto& pid : victims)
          if (fs::exists("/proc/" + pid)) return false;
        return true;
      },
      std::chrono::seconds(10)));
  // What the killed daemon left behind still captures: TCP is refused.
  if (captured) {
    EXPECT_NE(Reachability(tb), "dns ok, tcp ok") << "nothing was left to remove";
  }

  Ran disconnect = tb.User("sudo zanthera disconnect", std::chrono::seconds(120));
  ASSERT_EQ(disconnect.code, 0) << disconnect.out;
  if (captured) {
    EXPECT_NE(disconnect.out.find("removed leftover traffic capture: nftables table inet zanthera_redirect"),
              std::string::npos)
        << disconnect.out;
  }
  ASSERT_TRUE(WaitUpTo([&] { return (reach = Reachability(tb)) == "dns ok, tcp ok"; }, std::chrono::seconds(10)))
      << reach;
  EXPECT_EQ(DeviceState(tb), before);
  EXPECT_EQ(Joined(OurProcesses(tb)), "");
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledTUNDaemon,
                         ::testing::Values(KillMoment{"everything_as_connect_returns", false, true},
                                           KillMoment{"daemon_alone_once_connected", true, false},
                                           KillMoment{"everything_once_connected", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every carrier published, the daemon on the fast rehearsal loop: stopping
// the edge server of the carrier in use moves the tunnel to another carrier
// within a bounded wait and the Worker answers again, until the transport
// changes.
TEST_F(TestbedTest, StoppedCarrierMovesTheTunnelToAnother) {
  if (!fs::exists(std::string(BuildPath()) + "/testing/testbed/zanthera-testbed-edge")) {
    ZA_SKIP_MISSING() << "needs the edge program (zanthera-testbed-edge), which this build lacks";
  }
  Testbed tb;
  Ran up = tb.Up("stls-go-v1,anytls-v2,hy2-h3-v1,hy2-salamander-v1");
  ASSERT_EQ(up.code, 0) << up.out;
  ASSERT_NO_FATAL_FAILURE(LogIn(tb));
  const auto before = DeviceState(tb);

  // sudo resets the environment: the variable is set behind it, where
  // connect and the daemon it starts see it.
  Ran connect = tb.User("sudo env ZANTHERA_EDGE_REHEARSAL_FAST=1 zanthera connect", std::chrono::seconds(180));
  if (connect.out.find(kUnavailable) != std::string::npos) {
    ZA_SKIP_MISSING() << "`zanthera connect` is not built yet: " << connect.out;
  }
  ASSERT_EQ(connect.code, 0) << connect.out;
  const auto daemons = OurProcesses(tb);
  ASSERT_FALSE(daemons.empty()) << "no daemon runs after connect";
  for (const auto& pid : daemons) {
    std::string environ_text = Slurp("/proc/" + pid + "/environ");
    for (char& ch : environ_text) ch = ch == '\0' ? '\n' : ch;
    EXPECT_NE(("\n" + environ_text).find("\nZANTHERA_EDGE_REHEARSAL_FAST=1\n"), std::string::npos)
        << "daemon " << pid << " runs without the fast rehearsal loop";
  }

  json data;
  bool answered = false;
  for (int i = 0; i < 30; ++i) {
    data = StatusData(tb);
    if (data.is_object() && data.value("connection_state", "") == "connected" && !data.value("endpoint", "").empty() &&
        (answered = PingAnswers(tb))) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ASSERT_TRUE(data.is_object()) << "no status document";
  ASSERT_EQ(data.value("connection_state", ""), "connected") << data.dump();
  ASSERT_TRUE(answered) << "the Worker does not answer ping over " << data.dump();
  const std::string first_transport = data.value("transport", "");
  const std::string first_endpoint = data.value("endpoint", "");
  const std::string first = CarrierAt(tb, first_endpoint);
  ASSERT_FALSE(first.empty()) << "no published carrier at " << first_endpoint;

  // The daemon tries the other carriers of the transport in use before it
  // moves to another transport: each stop of the carrier in use moves the
  // tunnel to a carrier still running within a bounded wait and the Worker
  // answers over it, until a stop leaves the first transport with none.
  const std::string control = tb.Dir() + "/edge/control.sock";
  std::set<std::string> stopped;
  std::string carrier = first, transport = first_transport;
  while (transport == first_transport && stopped.size() < 4) {
    auto sent = SendControl(control, "stop " + carrier);
    ASSERT_TRUE(sent) << sent.error().Message();
    ASSERT_EQ(*sent, "ok") << carrier;
    stopped.insert(carrier);
    auto running = SendControl(control, "carriers");
    ASSERT_TRUE(running) << running.error().Message();
    EXPECT_EQ((" " + *running + " ").find(" " + carrier + " "), std::string::npos) << *running;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::string now_at;
    answered = false;
    while (std::chrono::steady_clock::now() < deadline) {
      data = StatusData(tb);
      now_at = data.is_object() ? CarrierAt(tb, data.value("endpoint", "")) : "";
      if (!now_at.empty() && !stopped.contains(now_at) && (answered = PingAnswers(tb))) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_TRUE(answered) << "no carrier answers within 90 s of stopping " << carrier << "; status "
                          << (data.is_object() ? data.dump() : "unreadable") << "\n"
                          << Slurp(tb.StateDir() + "/connect.log");
    carrier = now_at;
    transport = data.value("transport", "");
  }
  EXPECT_NE(transport, first_transport) << "stopped " << Joined({stopped.begin(), stopped.end()});
  // The daemon verifies the new path and settles on "connected" again.
  for (int i = 0; i < 30 && data.value("connection_state", "") != "connected"; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (json next = StatusData(tb); next.is_object()) data = next;
  }
  EXPECT_EQ(data.value("connection_state", ""), "connected") << data.dump();
  EXPECT_EQ(data.value("transport", ""), transport) << data.dump();

  Ran disconnect = tb.User("sudo zanthera disconnect", std::chrono::seconds(120));
  ASSERT_EQ(disconnect.code, 0) << disconnect.out;
  ExpectAsBeforeConnect(tb, before);
}

// A page served on the device's loopback, published with `zanthera share`:
// the Worker's loopback port carries it through the Worker's sshd (which the
// control plane opened to this device when it registered), and once the
// device disconnects the rule reads paused with the reason.
TEST_F(TestbedTest, SharedPortReachesTheWorkerAndPausesOnDisconnect) {
  constexpr char kSharedPage[] = "served by the device through its shared port\n";
  constexpr char kWorkerID[] = "wkr_01JTESTBED0000000000000000";
  Testbed tb;
  Ran up = tb.Up("hy2-h3-v1");
  ASSERT_EQ(up.code, 0) << up.out;
  ASSERT_TRUE(fs::exists(tb.Dir() + "/worker/sshd/ssh_host_ed25519_key.pub"))
      << "the testbed's Worker has no sshd (zanthera-worker-sshd): " << up.out;
  ASSERT_NO_FATAL_FAILURE(LogIn(tb));
  Ran connect = tb.User("sudo zanthera connect", std::chrono::seconds(180));
  ASSERT_EQ(connect.code, 0) << connect.out;
  // The device's registration put its API key in the Worker's sshd.
  EXPECT_NE(Slurp(tb.Dir() + "/worker/sshd/authorized_keys").find("ssh-ed25519 "), std::string::npos);

  // The page, on the device's loopback only, in the background of the
  // demo user's session (down ends it with the device).
  Ran served = tb.User(fmt::format(
      "mkdir -p ~/site && printf '%s' '{}' >~/site/index.html && "
      "(setsid python3 -m http.server --bind 127.0.0.1 --directory ~/site 18081 >~/site.log 2>&1 </dev/null &)",
      kSharedPage));
  ASSERT_EQ(served.code, 0) << served.out;
  Ran local;
  for (int i = 0; i < 50 && local.out != kSharedPage; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    local = tb.User("curl -sS --max-time 2 http://127.0.0.1:18081/");
  }
  ASSERT_EQ(local.out, kSharedPage) << "the device's page did not come up";

  // `share add` waits until the rule is published. Right after connect the
  // daemon may not have written its first status yet, and the rule is then
  // refused unsaved: tried again for ten seconds.
  const std::string add = fmt::format("zanthera share add web --local-port 18081 --port 18080 --worker {}", kWorkerID);
  Ran added = tb.User(add, std::chrono::seconds(90));
  for (int i = 0; i < 10 && added.out.find("connect this Device") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    added = tb.User(add, std::chrono::seconds(90));
  }
  ASSERT_EQ(added.code, 0) << added.out;
  EXPECT_NE(added.out.find("published"), std::string::npos) << added.out;

  const std::vector<std::string> in_worker = {"ip",  "netns",      "exec", "ztb-" + tb.ID() + "-worker", "curl",
                                              "-sS", "--max-time", "5",    "http://127.0.0.1:18080/"};
  Ran remote = RunArgv(in_worker);
  EXPECT_EQ(remote.out, kSharedPage) << "exit " << remote.code;

  Ran disconnect = tb.User("sudo zanthera disconnect", std::chrono::seconds(120));
  ASSERT_EQ(disconnect.code, 0) << disconnect.out;
  // The daemon's last word on the way out: paused, the device disconnected,
  // no session; `share` shows the rule waiting for the daemon again.
  auto last = json::parse(Slurp(tb.StateDir() + "/port-publishing-status.json"), nullptr, false);
  ASSERT_TRUE(last.is_object()) << "no port-publishing status";
  EXPECT_EQ(last.value("state", ""), "paused") << last.dump();
  EXPECT_EQ(last.value("reason", ""), "device disconnected") << last.dump();
  EXPECT_EQ(last.value("session_id", "?"), "") << last.dump();
  ASSERT_EQ(last["services"].size(), 1u) << last.dump();
  EXPECT_EQ(last["services"][0].value("reason_code", ""), "device_not_connected") << last.dump();
  Ran status = tb.User("zanthera share");
  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_EQ(status.out.find("published"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("web\tpending"), std::string::npos) << status.out;
  // The Worker's listener went with the publication.
  Ran after = RunArgv(in_worker);
  EXPECT_NE(after.out, kSharedPage) << "the Worker still serves the device's page after disconnect";
}

}  // namespace
}  // namespace zanthera::testbed

namespace zanthera::testbed {
namespace {

// The story scripts/demo plays, every step's own check passing in order,
// and nothing of it left on the host: the host's /etc as it was, every
// process the device ran in the device's pid namespace, and after `down`
// no namespace, link, mount, directory or process of the testbed.
TEST_F(TestbedTest, TheDemoStoryPlaysThroughAndLeavesTheHostAsItWas) {
  const auto host_before = HostFiles();
  Testbed tb;
  Ran up = tb.Up("stls-go-v1,anytls-v2,hy2-h3-v1,hy2-salamander-v1");
  ASSERT_EQ(up.code, 0) << up.out;
  Ran steps = RunArgv({StoryPath(), "--list"});
  ASSERT_EQ(steps.code, 0) << steps.out;

  Ran story = tb.Story();
  // Before down: what the device runs lives in its own pid namespace.
  const std::string host_pidns = PidNamespaceOf("self");
  // (Only the holder's unshare, the parent of the device's init, is in
  // both: the device's network namespace and the host's pid namespace.)
  std::set<std::string> holder;
  for (const auto& [pid, started] : tb.Recorded()) holder.insert(pid);
  Ran device_pids = RunArgv({"ip", "netns", "pids", tb.DeviceNS()});
  std::istringstream pids(device_pids.out);
  for (std::string pid; pids >> pid;) {
    if (holder.contains(pid)) continue;
    const std::string ns = PidNamespaceOf(pid);
    if (ns.empty()) continue;  // gone meanwhile
    EXPECT_NE(ns, host_pidns) << "process " << pid << " of the device runs in the host's pid namespace";
  }
  EXPECT_TRUE(fs::exists(tb.Dir() + "/worker-home.png")) << "no screenshot of Worker Home";

  // Each step passed, in the order of the list.
  std::istringstream names(steps.out);
  int n = 0;
  size_t at = 0;
  for (std::string name; std::getline(names, name);) {
    SCOPED_TRACE(name);
    const std::string ok = fmt::format("story: ok {} {}\n", ++n, name);
    const size_t found = story.out.find(ok, at);
    EXPECT_NE(found, std::string::npos) << story.out.substr(story.out.size() > 4000 ? story.out.size() - 4000 : 0);
    if (found != std::string::npos) at = found;
  }
  EXPECT_GE(n, 10);
  EXPECT_EQ(story.code, 0);
  EXPECT_NE(story.out.find("story: played through"), std::string::npos);
  EXPECT_EQ(HostFiles(), host_before);

  Ran down = tb.Down();
  EXPECT_EQ(down.code, 0) << down.out;
  EXPECT_EQ(Joined(tb.Leftovers()), "");
  EXPECT_EQ(HostFiles(), host_before);
}

// The doctor's egress checks go through the Worker: healthy while its exit
// runs, failed once it stops.
TEST_F(TestbedTest, DoctorFailsOnceTheWorkersExitStops) {
  Testbed tb;
  Ran up = tb.Up("stls-go-v1");
  ASSERT_EQ(up.code, 0) << up.out;
  ASSERT_NO_FATAL_FAILURE(LogIn(tb));
  Ran connect = tb.User("sudo zanthera connect", std::chrono::seconds(180));
  ASSERT_EQ(connect.code, 0) << connect.out;
  Ran doctor;
  for (int i = 0; i < 30 && (i == 0 || doctor.code != 0); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    doctor = tb.User("zanthera doctor");
  }
  ASSERT_EQ(doctor.code, 0) << doctor.out;

  std::string exit_pid;
  std::istringstream pids(Slurp(tb.Dir() + "/pids"));
  for (std::string name, pid, started; pids >> name >> pid >> started;) {
    if (name == "exit") exit_pid = pid;
  }
  ASSERT_FALSE(exit_pid.empty()) << "the Worker has no exit";
  ASSERT_EQ(RunArgv({"kill", "-TERM", exit_pid}).code, 0);
  for (int i = 0; i < 30 && doctor.code == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    doctor = tb.User("zanthera doctor");
  }
  EXPECT_NE(doctor.code, 0) << doctor.out;
  EXPECT_NE(doctor.out.find("FAIL connection"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("egress canary"), std::string::npos) << doctor.out;
  Ran disconnect = tb.User("sudo zanthera disconnect", std::chrono::seconds(120));
  EXPECT_EQ(disconnect.code, 0) << disconnect.out;
}

// The resident daemon's pid (the device's own numbering) that `doctor
// --json` reports, or "" without one.
std::string DaemonPid(Testbed& tb) {
  const std::string detail =
      tb.User("zanthera doctor --json 2>/dev/null | jq -r '.data.checks[] | select(.name == \"daemon\") | .detail'")
          .out;
  const size_t p = detail.find("(pid ");
  if (p == std::string::npos) return "";
  return detail.substr(p + 5, detail.find_first_not_of("0123456789", p + 5) - p - 5);
}

// Two workspaces side by side, a daemon in each: neither's device sees the
// other's processes, each `status` is its own, and one's `disconnect`
// leaves the other connected.
TEST_F(TestbedTest, TwoWorkspacesNeverSeeEachOthersDaemons) {
  Testbed a, b;
  for (Testbed* tb : {&a, &b}) {
    Ran up = tb->Up("hy2-h3-v1");
    ASSERT_EQ(up.code, 0) << up.out;
    Ran sent = tb->User(std::string("zanthera login --email ") + kEmail + " --send-code");
    ASSERT_EQ(sent.code, 0) << sent.out;
    Ran login = tb->User(std::string("zanthera login --email ") + kEmail + " --code " + tb->MailedCode());
    ASSERT_EQ(login.code, 0) << login.out;
    Ran connect = tb->User("sudo zanthera connect", std::chrono::seconds(180));
    ASSERT_EQ(connect.code, 0) << connect.out;
  }
  for (Testbed* tb : {&a, &b}) {
    Ran st;
    for (int i = 0; i < 60 && st.out.find("connection connected") == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      st = tb->User("zanthera status");
    }
    ASSERT_NE(st.out.find("connection connected"), std::string::npos) << tb->ID() << ":\n" << st.out;
  }
  auto daemons = [](Testbed& tb) {
    Ran ps = tb.Device({"ps", "-eo", "pid=,args="});
    std::vector<std::string> out;
    std::istringstream in(ps.out);
    for (std::string line; std::getline(in, line);) {
      if (line.find("zanthera connect") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  const auto in_a = daemons(a), in_b = daemons(b);
  EXPECT_EQ(in_a.size(), 1u) << Joined(in_a);
  EXPECT_EQ(in_b.size(), 1u) << Joined(in_b);
  // The daemon each doctor names is the one its own device runs.
  for (auto [tb, seen] : {std::pair{&a, in_a}, std::pair{&b, in_b}}) {
    const std::string pid = DaemonPid(*tb);
    ASSERT_FALSE(pid.empty()) << "no daemon pid in " << tb->ID() << "'s doctor:\n"
                              << tb->User("zanthera doctor --json 2>/dev/null").out;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(core::TrimSpace(seen[0]).substr(0, pid.size() + 1), pid + " ") << seen[0];
  }

  Ran down_a = a.User("sudo zanthera disconnect", std::chrono::seconds(120));
  ASSERT_EQ(down_a.code, 0) << down_a.out;
  EXPECT_EQ(daemons(a).size(), 0u) << Joined(daemons(a));
  EXPECT_EQ(daemons(b).size(), 1u) << "the other workspace's disconnect stopped this daemon";
  Ran status_b = b.User("zanthera status");
  EXPECT_NE(status_b.out.find("connection connected"), std::string::npos) << status_b.out;
  Ran status_a = a.User("zanthera status");
  EXPECT_EQ(status_a.out.find("connection connected"), std::string::npos) << status_a.out;
  Ran down_b = b.User("sudo zanthera disconnect", std::chrono::seconds(120));
  EXPECT_EQ(down_b.code, 0) << down_b.out;
}

}  // namespace
}  // namespace zanthera::testbed
