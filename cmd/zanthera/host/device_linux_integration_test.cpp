// The Linux tunnel hooks against the real kernel and real programs: socket
// marks read back with getsockopt and ss, wireguard-go devices configured
// with wg in namespaces the test creates (their control sockets in a
// private decoy of /run/wireguard), and nft in a namespace of its own.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/device_linux.h"
#include "core/json.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteAll;

// Runs argv in the test's own network namespace. A tool that hangs is cut off after 10 s and comes
// back as an error result, so callers check the result. cancel() follows the finished command, so
// it cannot cut it short.
core::Result<std::string> RunTool(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
  auto out = core::RunCommand(ctx, core::Command{.argv = std::move(argv), .stdin_data = std::move(input)});
  cancel();
  return out;
}

// wg prints a key followed by a newline. KeyPair compares and passes keys without it, and adds one
// back where a tool or file wants a full line.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(DeviceLinuxIntegration, OuterSocketCarriesTheMark) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root (CAP_NET_ADMIN) to set SO_MARK";
  ScopedEnv env{{"ZANTHERA_OPENWRT", "1"}};
  // The variable set above makes this a non-empty function; the assertion stops the test before an
  // empty one could be called.
  auto protect = deviceOuterSocketProtect();
  ASSERT_TRUE(protect);
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(fd.fd, 0);
  ASSERT_TRUE(protect(fd.fd));
  // Port 0 lets the kernel pick a free port. getsockname then writes the chosen port back into
  // addr, where the ss filter below reads it.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // ss runs with -l and lists listening sockets, so a socket that is merely bound would not show
  // up.
  ASSERT_EQ(::listen(fd.fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int mark = 0;
  socklen_t mlen = sizeof mark;
  ASSERT_EQ(::getsockopt(fd.fd, SOL_SOCKET, SO_MARK, &mark, &mlen), 0);
  EXPECT_EQ(mark, 0x40);
  // The filter on the source port narrows the listing to this socket, so a marked socket of
  // another program cannot satisfy the check. The -e flag adds the fwmark field.
  auto ss = RunTool({"ss", "-tlne", fmt::format("sport = :{}", ntohs(addr.sin_port))});
  ASSERT_TRUE(ss) << ss.error().Message();
  EXPECT_NE(ss->find("fwmark:0x40"), std::string::npos) << *ss;

  // Unprotected sockets stay unmarked.
  core::UniqueFd plain(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // mark still holds 0x40 from the first read, so the 0 expected next has to come from this call.
  ASSERT_EQ(::getsockopt(plain.fd, SOL_SOCKET, SO_MARK, &mark, &mlen), 0);
  EXPECT_EQ(mark, 0);
}

class WireGuardGoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    if (core::LookPath("wireguard-go").empty() || core::LookPath("wg").empty()) {
      ZA_SKIP_MISSING() << "wireguard-go and wg are not installed";
    }
    // StartDevice polls under /var/run/wireguard, which leads to this mount where /var/run is the
    // usual link to /run. The mount must be in place before a device starts, since its socket is
    // created there.
    ASSERT_TRUE(netns::PrivateMounts({"/run/wireguard"}));
  }

  // wireguard-go for `dev` in `ns`, once its control socket answers.
  std::unique_ptr<netns::Process> StartDevice(const netns::Namespace& ns, const std::string& dev) {
    // With -f the program stays in the foreground, so the returned handle belongs to the process
    // that serves the device and not to a parent that exits early.
    auto p = ns.Start({"wireguard-go", "-f", dev}, logs_ / (dev + ".log"), {"LOG_LEVEL=error"});
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (!p) return nullptr;
    const std::string sock = "/var/run/wireguard/" + dev + ".sock";
    // Waits at most 100 × 50 ms = 5 s. A socket that never appears is recorded as a failure with
    // the log output, yet the process is still returned; null means that the start itself failed.
    for (int i = 0; i < 100 && !fs::exists(sock); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(sock)) << (*p)->Output();
    return std::move(*p);
  }

  std::pair<std::string, std::string> KeyPair() {
    std::string priv = Trimmed(RunTool({"wg", "genkey"}).value());
    // wg pubkey reads the private key from standard input and prints the matching public key.
    std::string pub = Trimmed(RunTool({"wg", "pubkey"}, priv + "\n").value());
    return {priv, pub};
  }

  // wg set takes the private key as a file path, not as text. The counter gives key1, key2 and so
  // on, so a later key does not overwrite an earlier one.
  std::string KeyFile(const std::string& priv) {
    std::string path = logs_ / fmt::format("key{}", ++keys_);
    WriteAll(path, priv + "\n");
    return path;
  }

  TempDir logs_;
  int keys_ = 0;
};

TEST_F(WireGuardGoTest, InspectTunnel) {
  auto a = netns::Namespace::Create();
  auto b = netns::Namespace::Create();
  ASSERT_TRUE(a && b);
  // These addresses form the outer path for the encrypted packets and serve as the WireGuard
  // endpoints below. The 10.9.x.x addresses exist inside the tunnel.
  ASSERT_TRUE(netns::ConnectVeth(**a, "192.168.241.1/24", **b, "192.168.241.2/24"));

  auto missing = inspectTunnel("za9");
  EXPECT_EQ(missing.first.status, kCheckFail);
  EXPECT_EQ(missing.first.detail, "interface za9 does not exist");

  auto dev_a = StartDevice(**a, "za0");
  auto dev_b = StartDevice(**b, "zb0");
  ASSERT_TRUE(dev_a && dev_b);
  // The device answers on its socket but has not been configured yet, which gives a warning and
  // not a failure.
  auto empty = inspectTunnel("za0");
  EXPECT_EQ(empty.first, (doctorCheck{"tunnel", kCheckWarn, "za0 is up with no peers",
                                      "the workspace may have no workers yet; `zanthera devices` shows what is "
                                      "registered"}));
  EXPECT_TRUE(empty.second.empty());

  auto [priv_a, pub_a] = KeyPair();
  auto [priv_b, pub_b] = KeyPair();
  // Of this pair only the public key is used. No device holds the private half, and the peer gets
  // no endpoint, so it cannot complete a handshake.
  auto [priv_c, pub_c] = KeyPair();
  // za0 has two peers: zb0, and one that never answers.
  ASSERT_TRUE((*a)->Run({"wg", "set", "za0", "private-key", KeyFile(priv_a), "listen-port", "51820", "peer", pub_b,
                         "endpoint", "192.168.241.2:51821", "allowed-ips", "10.9.0.2/32,10.9.0.0/16,fd00::1/128",
                         "peer", pub_c, "allowed-ips", "10.9.1.7/32"}));
  auto unshaken = inspectTunnel("za0");
  EXPECT_EQ(unshaken.first.status, kCheckWarn);
  EXPECT_EQ(unshaken.first.detail, "za0 is up, 2 peer(s), no handshake yet");
  // The control socket lists peers in no fixed order.
  std::sort(unshaken.second.begin(), unshaken.second.end());
  EXPECT_EQ(unshaken.second, (std::vector<std::string>{"10.9.0.2", "10.9.1.7"}));

  // A real handshake over the veth pair.
  ASSERT_TRUE((*b)->Run({"wg", "set", "zb0", "private-key", KeyFile(priv_b), "listen-port", "51821", "peer", pub_a,
                         "endpoint", "192.168.241.1:51820", "allowed-ips", "10.9.0.1/32"}));
  // The /24 gives each side a route to the other's tunnel address. Both links must be up before
  // the ping, since the reply comes back through the second device.
  for (const auto& [ns, dev, cidr] : {std::tuple{a->get(), "za0", "10.9.0.1/24"}, {b->get(), "zb0", "10.9.0.2/24"}}) {
    ASSERT_TRUE(ns->Run({"ip", "addr", "add", cidr, "dev", dev}));
    ASSERT_TRUE(ns->Run({"ip", "link", "set", dev, "up"}));
  }
  // WireGuard starts a handshake when there is data to send, so this one packet triggers it. A
  // reply shows that the handshake has completed before the next inspection.
  ASSERT_TRUE((*a)->Run({"ping", "-c", "1", "-W", "5", "10.9.0.2"}));
  auto up = inspectTunnel("za0");
  EXPECT_EQ(up.first.status, kCheckOK) << up.first.detail;
  EXPECT_TRUE(up.first.detail.starts_with("za0 is up, 2 peer(s), last handshake ")) << up.first.detail;
  // The age is in whole seconds, and a second may tick over between the ping and the inspection,
  // so two values are accepted.
  EXPECT_TRUE(up.first.detail == "za0 is up, 2 peer(s), last handshake 0s ago" ||
              up.first.detail == "za0 is up, 2 peer(s), last handshake 1s ago")
      << up.first.detail;
  EXPECT_EQ(up.first.hint, "");
  std::sort(up.second.begin(), up.second.end());
  EXPECT_EQ(up.second, (std::vector<std::string>{"10.9.0.2", "10.9.1.7"}));
}

// Gives the test a namespace of its own, so that listing or flushing the whole ruleset does not
// reach the host's tables.
class NftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    if (core::LookPath("nft").empty()) ZA_SKIP_MISSING() << "nft is not installed";
    auto ns = netns::Namespace::Create();
    ASSERT_TRUE(ns);
    ns_ = std::move(*ns);
  }
  // Puts the namespace prefix in front of the nft arguments. The input goes to standard input,
  // which nft reads when called with -f -.
  core::Result<std::string> Nft(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns_->Name(), "nft"});
    return RunTool(std::move(args), std::move(input));
  }
  std::unique_ptr<netns::Namespace> ns_;
};

// Every rule, set and chain of the ruleset as its JSON text, keyed by kind,
// family, table and handle.
std::map<std::string, std::string> Items(const std::string& ruleset_json) {
  std::map<std::string, std::string> out;
  auto j = core::ParseJSON(ruleset_json);
  EXPECT_TRUE(j);
  // An unparsable listing has already been recorded as a failure; the empty map lets the caller
  // carry on without dereferencing an error.
  if (!j) return out;
  for (const auto& item : (*j)["nftables"]) {
    for (const auto& [kind, v] : item.items()) {
      if (kind == "metainfo") continue;
      // A table object has a name but no table field, so its name fills that place in the key. The
      // value is the whole object, so a change in content shows up as well as a removal.
      out[fmt::format("{} {} {} {}", kind, v.value("family", ""), v.value("table", v.value("name", "")),
                      v.value("handle", -1))] = v.dump();
    }
  }
  return out;
}

TEST_F(NftTest, RetiresOnlyWhatCarriesTheComment) {
  // Each neighbour of our rule and set misses one condition: a foreign comment, our comment on a
  // rule that does not use our set, no comment at all, or our set name in another table.
  ASSERT_TRUE(Nft({"-f", "-"}, R"(table inet v2raya {
  set zanthera_bypass4 { type ipv4_addr; comment "zanthera-managed"; elements = { 10.0.0.1 }; }
  set foreign4 { type ipv4_addr; comment "v2raya"; }
  chain tp_rule {
    ip daddr @foreign4 return comment "v2raya"
    ip daddr @zanthera_bypass4 return comment "zanthera-managed"
    meta mark 0x40 return comment "zanthera-managed"
    ip daddr 192.168.0.0/16 return
  }
}
table inet other {
  set zanthera_bypass4 { type ipv4_addr; comment "zanthera-managed"; }
}
)"));
  auto before = Nft({"-j", "list", "ruleset"});
  ASSERT_TRUE(before);
  auto items = Items(*before);
  // Handles follow creation order within the table: the first set got 2 and the second rule 5.
  // Reordering the ruleset above shifts these numbers. What stays in items is what must survive.
  ASSERT_EQ(items.erase("rule inet v2raya 5"), 1u);  // ours: returns on our set with our comment
  ASSERT_EQ(items.erase("set inet v2raya 2"), 1u);   // ours: our set with our comment

  std::vector<std::string> calls;
  core::ScopedOverride openwrt(deviceIsOpenWrt, [] { return true; });
  // Sends the real nft calls into the test's namespace and records the arguments. The program path
  // is left out of the record, as it depends on the machine.
  core::ScopedOverride run(
      runCommand, [&](const core::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
        calls.push_back(fmt::format("{}", fmt::join(args, " ")));
        core::Command c{.argv = {"ip", "netns", "exec", ns_->Name(), program}};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        return core::RunCommand(ctx, c);
      });
  ASSERT_TRUE(retireExternalProxyBypass());
  // The rule goes before the set because nft refuses to delete a set that a rule still refers to.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "-a list chain inet v2raya tp_rule", "delete rule inet v2raya tp_rule handle 5",
                       "-a list set inet v2raya zanthera_bypass4", "delete set inet v2raya zanthera_bypass4"}));
  auto after = Nft({"-j", "list", "ruleset"});
  ASSERT_TRUE(after);
  EXPECT_EQ(Items(*after), items);

  // Nothing left: the next poll changes nothing.
  calls.clear();
  ASSERT_TRUE(retireExternalProxyBypass());
  EXPECT_EQ(calls, (std::vector<std::string>{"-a list chain inet v2raya tp_rule",
                                             "-a list set inet v2raya zanthera_bypass4"}));
  EXPECT_EQ(Items(Nft({"-j", "list", "ruleset"}).value()), items);

  // Without v2rayA's table at all.
  ASSERT_TRUE(Nft({"flush", "ruleset"}));
  calls.clear();
  ASSERT_TRUE(retireExternalProxyBypass());
  // With the table gone the chain listing fails. That counts as nothing to retire and ends the run
  // before the set is asked for.
  EXPECT_EQ(calls, std::vector<std::string>{"-a list chain inet v2raya tp_rule"});
}

TEST(NftLimit, EveryCallEndsWithinTwoSeconds) {
  TempDir dir;
  const std::string hung = dir / "nft";
  WriteAll(hung, "#!/bin/sh\nsleep 30\n");
  // Without the execute bit the call would fail at once and miss the lower time bound.
  ASSERT_EQ(::chmod(hung.c_str(), 0755), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(removeExternalProxyBypass(hung));  // the listing is cut off: nothing to retire
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the script really ran until the limit. The upper one shows that a
  // single call was made, as a second one timing out would bring the total to 4 s.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace zanthera::cmd
