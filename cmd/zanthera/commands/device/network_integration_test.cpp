// `network tun` against the interfaces of a network namespace of the
// test's own: the program runs inside it (ip netns exec) with a state
// directory of the case's own.
//
//   [ namespace za<pid>n<k> ]
//     lo
//     one case's interfaces: tun7 10.8.0.2/24 | lan5 198.18.5.4/24 (veth) |
//     wg<pid> under wireguard-go | za0, zanthera-tun and the recorded tun9
//
// The host's /run/wireguard is hidden behind a private tmpfs for
// wireguard-go's control socket.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Steps = std::vector<std::vector<std::string>>;

// The steps must run in this order, since the address and the link state can be set only once the
// device exists.
Steps TunDevice(const std::string& name, const std::string& cidr) {
  return {{"ip", "tuntap", "add", "dev", name, "mode", "tun"},
          {"ip", "addr", "add", cidr, "dev", name},
          {"ip", "link", "set", name, "up"}};
}

// Keeps the order of the parts and of the steps inside them, so one device is complete before the
// next is begun.
Steps Join(std::initializer_list<Steps> parts) {
  Steps all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The exit status and the output of one run; status -1 stands for a run that gave no exit code.
struct Outcome {
  int status = 0;
  std::string output;
};

// A non-zero exit arrives as an error carrying a ProcessFailure, which is unpacked into its code
// and output. An error without one, such as a program that could not be started, keeps its message
// as the output.
Outcome RunIn(const netns::Namespace& ns, const std::vector<std::string>& argv) {
  auto r = ns.Run(argv, 30s);
  if (r) return {0, *r};
  const auto* failure = r.error().Find<core::ProcessFailure>();
  if (failure == nullptr) return {-1, r.error().Message()};
  return {failure->exit_code, failure->output};
}

// Runs the built program once per case, each in a new namespace and state directory, and checks
// the exit code, the message and whether a profile was written.
TEST(NetworkTUNCheck, RefusesForeignTunnelsAndAddressSpace) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
  if (core::LookPath("wireguard-go").empty()) ZA_SKIP_MISSING() << "wireguard-go is not installed";
  // Static, so the mount is made once per process and a repeated run of the test reuses its
  // result.
  static const bool mounted = netns::PrivateMounts({"/run/wireguard"}).has_value();
  ASSERT_TRUE(mounted);

  // The remainder keeps the name short: pid 1234567 gives wg34567, seven characters, well within
  // the 15 that Linux allows for an interface name.
  const std::string wg = "wg" + std::to_string(::getpid() % 100000);
  struct Case {
    std::string name;
    Steps setup;
    bool wireguard = false;
    std::string recorded;  // wg.iface, "" for none
    int status;
    std::string text;  // in the output
  } cases[] = {
      {"another VPN's TUN", TunDevice("tun7", "10.8.0.2/24"), false, "", 5,
       "TUN safety check found another active tunnel \"tun7\"; stop that VPN/TUN first, or use `zanthera network "
       "proxy` so both can run"},
      {"the engine's address space on a LAN link",
       {{"ip", "link", "add", "lan5", "type", "veth", "peer", "name", "lan5p"},
        {"ip", "addr", "add", "198.18.5.4/24", "dev", "lan5"},
        {"ip", "link", "set", "lan5", "up"},
        {"ip", "link", "set", "lan5p", "up"}},
       false,
       "",
       5,
       "TUN safety check found interface \"lan5\" uses Zanthera's TUN/DNS address space"},
      {"wireguard-go", {}, true, "", 5, "TUN safety check found another active tunnel \"" + wg + "\""},
      {"only our own",
       Join({TunDevice("za0", "10.77.0.1/24"), TunDevice("zanthera-tun", "172.19.0.1/30"),
             TunDevice("tun9", "10.5.0.1/24")}),
       false, "tun9", 0, "saved — "},
      {"a tunnel only the daemon's record makes ours", TunDevice("tun9", "10.5.0.1/24"), false, "", 5,
       "another active tunnel \"tun9\""},
  };
  // The last two cases belong together: tun9 is accepted when wg.iface names it and refused when
  // the same device stands there without a record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ns = netns::Namespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    testsupport::TempDir state;
    ASSERT_EQ(::chmod(state.Path().c_str(), 0700), 0);
    // Has to be in place before the program runs, because the check takes the recorded name from
    // this file.
    if (!c.recorded.empty()) testsupport::WriteAll(state / "wg.iface", c.recorded + "\n");
    for (const auto& step : c.setup) {
      auto r = (*ns)->Run(step);
      ASSERT_TRUE(r) << step[0] << ": " << r.error().Message();
    }
    // Declared outside the block below so that the process is still running when the command looks
    // at the interfaces.
    std::unique_ptr<netns::Process> wg_go;
    if (c.wireguard) {
      auto started = (*ns)->Start({"wireguard-go", "-f", wg}, state / "wireguard-go.log");
      ASSERT_TRUE(started) << started.error().Message();
      wg_go = std::move(*started);
      bool up = false;
      // wireguard-go creates its interface some time after it starts, so poll up to 100 times with
      // 50 ms pauses, about 5 s, before giving it an address.
      for (int i = 0; i < 100 && !up; ++i) {
        up = (*ns)->Run({"ip", "link", "show", wg}).has_value();
        if (!up) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(up) << wg_go->Output();
      ASSERT_TRUE((*ns)->Run({"ip", "addr", "add", "10.9.0.1/24", "dev", wg}));
      ASSERT_TRUE((*ns)->Run({"ip", "link", "set", wg, "up"}));
    }

    auto out = RunIn(**ns, {ZANTHERA_BINARY, "network", "tun", "--state", state.Path()});
    EXPECT_EQ(out.status, c.status) << out.output;
    EXPECT_NE(out.output.find(c.text), std::string::npos) << out.output;
    // The file shows the order of the steps: a refused switch must end before anything is saved,
    // an accepted one must have stored the TUN mode.
    const std::string profile = state / "route-profile.json";
    if (c.status == 0) {
      ASSERT_TRUE(fs::exists(profile));
      EXPECT_NE(testsupport::ReadAll(profile).find("TAKEOVER_MODE_TUN"), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(profile)) << "a refused switch saved the profile";
    }
    if (wg_go) wg_go->Stop();
  }
}

}  // namespace
}  // namespace zanthera::cmd
