/*
 * Exercises the choice of tunnel applier, the marking of outer sockets, teardown, link removal,
 * tunnel inspection, bypass removal and resolver flushing, mostly with the system calls and
 * programs replaced by fakes. Scoped overrides swap global hooks such as makeApplier,
 * deleteTunnelLink and runCommand, and the fakes record what they receive, so a test can compare
 * calls, errors and log lines. In the table-driven tests the overrides live inside the loop and
 * end with their case. The parsers and the inspection of a device reply take their text directly
 * and need no device. Hooks are shared by the whole process, so an override must outlive the call
 * it serves.
 */
#include "cmd/zanthera/host/device_linux.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/services.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/process.h"
#include "device/networkpolicy/wireguard.h"
#include "device/statefile/statefile.h"
#include "device/tunnel/applier/applier.h"
#include "foundations/domain/error.h"
#include "testing/support/scoped_env.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

// Stands in for a built applier: it keeps the configuration it was made with and runs a callback
// on Detach, through which tests see or delay that step.
class FakeApplier final : public hostApplier {
 public:
  explicit FakeApplier(applierConfig c, std::function<void()> detach = {})
      : config_(std::move(c)), detach_(std::move(detach)) {}
  const applierConfig& Config() const override { return config_; }
  void Detach() override {
    // Calling an empty std::function throws, and the tests that care about the configuration alone
    // pass no callback.
    if (detach_) detach_();
  }

 private:
  applierConfig config_;
  std::function<void()> detach_;
};

// Collects log lines while in scope. The member order matters: saved installs the sink as it is
// initialised, so mu and lines must be declared before it. The destructor puts the old sink back
// before those members go away.
struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  core::LogSink saved = core::SetLogSink([this](std::string_view l) {
    // Lines may arrive from another thread. The tests read lines without the lock, after the call
    // under test has returned.
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  ~Logged() { core::SetLogSink(saved); }
};

TEST(Applier, ChoiceByEnvironment) {
  const std::string refusal =
      "OpenWrt requires the controlled userspace carrier; kernel WireGuard cannot prove the outer socket mark";
  // Only the exact value 1 switches a variable on; true, 01, 0 and the empty string all count as
  // off. OpenWrt is recognised by its variable or by the marker, and either one rules out kernel
  // WireGuard.
  struct Case {
    std::optional<std::string> kernel_wg, openwrt_env;
    bool marker;
    std::string want;  // "kernel", "userspace", "userspace+mark" or the error
  } cases[] = {
      {"1", std::nullopt, false, "kernel"},
      {"1", std::nullopt, true, refusal},
      {"1", "1", false, refusal},
      {"true", std::nullopt, false, "userspace"},
      {"01", std::nullopt, false, "userspace"},
      {"", std::nullopt, false, "userspace"},
      {std::nullopt, std::nullopt, false, "userspace"},
      {std::nullopt, "1", false, "userspace+mark"},
      {std::nullopt, "true", false, "userspace"},
      {"0", std::nullopt, true, "userspace+mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("kernel_wg={} openwrt={} marker={}", c.kernel_wg.value_or("<unset>"),
                             c.openwrt_env.value_or("<unset>"), c.marker));
    // An unset optional stands for a variable that is not in the environment, which the table
    // keeps apart from an empty one.
    ScopedEnv env{{"ZANTHERA_LINUX_KERNEL_WG", c.kernel_wg}, {"ZANTHERA_OPENWRT", c.openwrt_env}};
    core::ScopedOverride openwrt(IsOpenWrt, [&] { return c.marker; });
    // Starts each case at true, so a kernel case has to turn it off and a refused case has to
    // leave it alone.
    streamFallbackSupported = true;
    std::vector<applierConfig> built;
    // Records the configuration in place of building a real applier. An empty list after a refusal
    // proves that the refusal came before construction.
    core::ScopedOverride make(makeApplier, [&](const applierConfig& cfg) -> core::Result<std::shared_ptr<hostApplier>> {
      built.push_back(cfg);
      return std::make_shared<FakeApplier>(cfg);
    });
    Logged log;
    auto a = newApplier("za7");
    // A want that starts with neither mode name is the full text of the expected error.
    if (!c.want.starts_with("kernel") && !c.want.starts_with("userspace")) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.want);
      EXPECT_TRUE(built.empty());
      EXPECT_TRUE(streamFallbackSupported);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].Device, "za7");
    const bool kernel = c.want == "kernel";
    EXPECT_EQ(built[0].ForceUserspace, !kernel);
    // The protect function is set in the marked userspace mode alone. Plain userspace and kernel
    // appliers get an empty one.
    EXPECT_EQ(static_cast<bool>(built[0].protect), c.want == "userspace+mark");
    EXPECT_EQ(streamFallbackSupported.load(), !kernel);
    // The rollback mode announces itself with one log line; the userspace modes stay silent.
    EXPECT_EQ(log.lines, kernel ? std::vector<std::string>{"ZANTHERA_LINUX_KERNEL_WG=1: using rollback-only kernel "
                                                           "WireGuard mode"}
                                : std::vector<std::string>{});
  }
  // The flag is global and has no scoped guard here, so it is set back by hand for the tests that
  // follow.
  streamFallbackSupported = true;
}

// The applier the daemon gets by default: the transport's own types, the
// userspace one with the hybrid carrier bind (its first apply without a
// complete carrier endpoint fails with that bind's reason and touches
// nothing on the machine).
TEST(Applier, DefaultBuildsTheTransportsAppliers) {
  auto kernel = makeApplier(applierConfig{.Device = "za7"});
  ASSERT_TRUE(kernel) << kernel.error().Message();
  EXPECT_FALSE((*kernel)->Userspace());
  // The cast checks the concrete type behind the interface, which the configuration alone would
  // not prove.
  auto* wgctrl = dynamic_cast<zantheraclient::WgctrlApplier*>((*kernel)->Transport().get());
  ASSERT_NE(wgctrl, nullptr);
  EXPECT_EQ(wgctrl->Device, "za7");
  EXPECT_FALSE(wgctrl->ForceUserspace);
  (*kernel)->Detach();  // nothing to detach

  auto user = makeApplier(applierConfig{.Device = "za8", .ForceUserspace = true});
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_TRUE((*user)->Userspace());
  EXPECT_EQ((*user)->Config().Device, "za8");
  // linux_applier is a bare pointer taken from transport, so transport stays in a local variable
  // until the last check after Detach.
  auto transport = (*user)->Transport();
  auto* linux_applier = dynamic_cast<zantheraclient::LinuxUserspaceApplier*>(transport.get());
  ASSERT_NE(linux_applier, nullptr);
  EXPECT_EQ(linux_applier->Core().Device, "za8");
  EXPECT_TRUE(linux_applier->Core().ForceUserspace);
  networkpolicy::WGConfig cfg;
  cfg.Interface.PrivateKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  networkpolicy::WGPeer peer;
  peer.Endpoint = "tls://bm9kZS1i/ZXAx/192.0.2.7:443";
  // The map is keyed by the full endpoint string, so the key has to equal the peer's Endpoint for
  // the entry to be found.
  peer.WGTLSEndpoints[peer.Endpoint] = {.Server = "192.0.2.7:443"};  // no credentials yet
  cfg.Peers.push_back(peer);
  auto applied = transport->Apply(cfg);
  ASSERT_FALSE(applied);
  // The wghybrid prefix shows that the hybrid bind produced the error, and so that this applier
  // was wired to it.
  EXPECT_EQ(applied.error().Message(), "create transport bind: wghybrid: no Transport Gateway routes");
  (*user)->Detach();
  // Detaching after a failed Apply must be harmless and leave no device control handle behind.
  EXPECT_FALSE(linux_applier->UserspaceIPC());
}

TEST(Applier, OuterSocketMark) {
  ScopedEnv env{{"ZANTHERA_OPENWRT", "1"}};
  std::vector<std::pair<int, int>> marks;
  bool fail = false;
  // Notes the attempt before deciding its result, so a failed call is in the list too. As the hook
  // is replaced, 17 and 18 need not be open descriptors.
  core::ScopedOverride mark(setSocketMark, [&](int fd, int m) -> core::Result<void> {
    marks.emplace_back(fd, m);
    if (fail) return core::Fail(core::ErrnoErr(EPERM, "setsockopt"));
    return core::Ok();
  });
  auto protect = deviceOuterSocketProtect();
  ASSERT_TRUE(protect);
  EXPECT_TRUE(protect(17));
  fail = true;
  auto r = protect(18);
  ASSERT_FALSE(r);
  // The message runs from the outside in: what was attempted, which call failed, then the system's
  // text for EPERM.
  EXPECT_EQ(r.error().Message(), "set OpenWrt outer socket mark 0x40: setsockopt: operation not permitted");
  // The added context must not hide the error number, as callers can still test for it.
  EXPECT_TRUE(core::IsErrno(r.error(), EPERM));
  EXPECT_EQ(marks, (std::vector<std::pair<int, int>>{{17, 0x40}, {18, 0x40}}));
}

TEST(Teardown, DetachIsBoundedAndTheLinkGoes) {
  std::vector<std::string> removed;
  // Reports a link as deleted without touching the machine, and keeps the name for the checks
  // below.
  core::ScopedOverride del(deleteTunnelLink, [&](std::string_view name, std::string_view) -> core::Result<bool> {
    removed.emplace_back(name);
    return true;
  });
  // A detach that blocks well past the limit; its state outlives the test
  // body, since the overrunning task is left to finish on its own.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  // The callback holds its own reference to the gate. The detach is still running when
  // teardownTunnel gives up, so a capture by reference could dangle.
  auto blocking = std::make_shared<FakeApplier>(applierConfig{.Device = "za0", .ForceUserspace = true}, [gate] {
    std::unique_lock lock(gate->mu);
    // The 30 s bound lets the thread end even if the gate is never opened. The predicate makes a
    // spurious wake-up, or a gate opened before the wait, harmless.
    gate->cv.wait_for(lock, 30s, [&] { return gate->open; });
  });
  {
    Logged log;
    const auto start = std::chrono::steady_clock::now();
    teardownTunnel(blocking, "za0");
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the detach was given its full 3 s before the link was deleted
    // without it.
    EXPECT_GE(took, 3s);
    // Its limit, not the detach's 30 s (the margin is for a loaded machine).
    EXPECT_LT(took, 20s);
    EXPECT_EQ(removed, std::vector<std::string>{"za0"});
    EXPECT_EQ(log.lines, std::vector<std::string>{"tunnel close exceeded 3s; deleted za0 before process exit"});
  }
  {
    std::lock_guard lock(gate->mu);
    // Releases the abandoned detach now, so that its thread does not sit out the rest of the 30 s.
    // The flag is changed under the lock, so the wake-up cannot be missed.
    gate->open = true;
  }
  gate->cv.notify_all();

  // Kernel WireGuard: nothing to detach, no wait, the link still goes.
  removed.clear();
  bool detached = false;
  // ForceUserspace is left false, which marks this as a kernel applier. The callback must then
  // stay uncalled, although one is present.
  auto kernel = std::make_shared<FakeApplier>(applierConfig{.Device = "za1"}, [&] { detached = true; });
  Logged log;
  const auto start = std::chrono::steady_clock::now();
  teardownTunnel(kernel, "za1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "waited as for a detach";
  EXPECT_FALSE(detached);
  EXPECT_EQ(removed, std::vector<std::string>{"za1"});
  EXPECT_TRUE(log.lines.empty());

  // A prompt detach runs before the removal; a failing removal is absorbed.
  std::vector<std::string> order;
  // Calls the helper directly to see the order of its two steps. The result is true even though
  // the removal answers busy.
  EXPECT_TRUE(teardownLinuxTunnel([&] { order.push_back("detach"); },
                                  [&]() -> core::Result<void> {
                                    order.push_back("remove");
                                    return core::Fail("busy");
                                  },
                                  3s));
  EXPECT_EQ(order, (std::vector<std::string>{"detach", "remove"}));
}

TEST(RemoveInterface, Outcomes) {
  // A link that is already missing counts as success, even for a normal user. A foreign device
  // gives code 2 with its message unchanged. A permission error for a normal user gives code 3
  // with a reason and a hint, and the other failures give code 5.
  struct Case {
    std::string name;
    uid_t euid;
    // True means that a link was deleted and false that there was none; both lead to success.
    core::Result<bool> answer;
    int code;  // 0: success
    std::string msg, reason, hint;
  } cases[] = {
      {"missing", 1000, false, 0, "", "", ""},
      {"deleted", 0, true, 0, "", "", ""},
      {"foreign kind", 0,
       core::Fail(core::Err::WithPayload("interface eth0 exists and is not a WireGuard or TUN device", foreignLink{})),
       2, "interface eth0 exists and is not a WireGuard or TUN device", "", ""},
      {"not root", 1000, core::Fail(core::ErrnoErr(EPERM, "delete link")), 3, "removing eth0 needs root",
       "elevation-required", "re-run as `sudo zanthera disconnect` — nothing was changed"},
      {"root", 0, core::Fail(core::ErrnoErr(EBUSY, "delete link")), 5,
       "remove eth0: delete link: device or resource busy", "", ""},
      {"lookup failed", 1000, core::Fail(core::ErrnoErr(ENOBUFS, "look up link", "eth0")), 5,
       "look up eth0: look up link eth0: no buffer space available", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pretends to be the case's user, so the elevation branch can be tested whoever runs the
    // tests.
    core::ScopedOverride uid(clientstatefile::EffectiveUID, [&] { return c.euid; });
    core::ScopedOverride del(deleteTunnelLink, [&](std::string_view, std::string_view) { return c.answer; });
    auto r = removeWGInterface("eth0", "za0");
    if (c.code == 0) {
      // The message on the right is evaluated only if the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    // Finds the structured record inside the error, where the exit code, reason and hint live
    // apart from the message.
    const auto* rec = domain::Find(r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, c.code);
    EXPECT_EQ(rec->Msg, c.msg);
    EXPECT_EQ(rec->Reason, c.reason);
    EXPECT_EQ(rec->Hint, c.hint);
  }
}

TEST(InspectTunnel, Replies) {
  // The handshake in the first reply is at 1700000087.3 s, and 1700000100 - 1700000087.3 = 12.7,
  // reported as 12s: the age is cut, not rounded. Ignoring the nanoseconds would give 13s.
  const auto now = core::FromUnixSeconds(1'700'000'100);
  // Handshaken 12.7 s before now.
  const std::string two_peers =
      "private_key=aa\nlisten_port=51820\n"
      "public_key=01\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\nallowed_ip=10.1.0.5/32\n"
      "allowed_ip=10.1.0.0/16\nallowed_ip=fd00::1/128\n"
      "public_key=02\nlast_handshake_time_sec=1700000087\nlast_handshake_time_nsec=300000000\n"
      "allowed_ip=10.1.0.9/32\nallowed_ip=::ffff:10.1.0.10/32\n"
      "errno=0\n\n";
  // Two forms of no handshake: the first peer reports a time of zero, while the second has no
  // handshake lines at all.
  const std::string unshaken =
      "private_key=aa\npublic_key=01\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
      "allowed_ip=10.2.0.1/32\npublic_key=02\nallowed_ip=10.2.0.2/32\nerrno=0\n\n";
  struct Case {
    std::string name;
    // A device can also refuse inside a reply that arrived normally. In the last case errno=-5
    // becomes the text for error 5, input/output error.
    core::Result<std::string> reply;
    // Tells whether the interface itself is absent. It takes precedence over the dial error, which
    // is then left out of the detail.
    bool missing;
    // Decides how an unreadable device is judged: a normal user gets a warning and the advice to
    // use sudo, while root gets a failure, since more rights would not help.
    uid_t euid;
    doctorCheck want;
    std::vector<std::string> addrs;
  } cases[] = {
      {"handshaken",
       two_peers,
       false,
       0,
       {"tunnel", kCheckOK, "za0 is up, 2 peer(s), last handshake 12s ago", ""},
       {"10.1.0.5", "10.1.0.9", "10.1.0.10"}},
      {"no handshake yet",
       unshaken,
       false,
       0,
       {"tunnel", kCheckWarn, "za0 is up, 2 peer(s), no handshake yet",
        "a fresh connect can take ~30s; if it persists the daemon log has the rotation history"},
       {"10.2.0.1", "10.2.0.2"}},
      {"no peers",
       std::string("private_key=aa\nlisten_port=1\nerrno=0\n\n"),
       false,
       0,
       {"tunnel", kCheckWarn, "za0 is up with no peers",
        "the workspace may have no workers yet; `zanthera devices` shows what is registered"},
       {}},
      {"missing",
       core::Fail(core::ErrnoErr(ENOENT, "dial", "/var/run/wireguard/za0.sock")),
       true,
       0,
       {"tunnel", kCheckFail, "interface za0 does not exist", "`sudo zanthera connect` creates it"},
       {}},
      {"unreadable as a user",
       core::Fail(core::ErrnoErr(EACCES, "dial", "/s")),
       false,
       1000,
       {"tunnel", kCheckWarn, "cannot read za0: dial /s: permission denied",
        "re-run as `sudo zanthera doctor` to inspect the tunnel"},
       {}},
      {"unreadable as root",
       core::Fail(core::ErrnoErr(EACCES, "dial", "/s")),
       false,
       0,
       {"tunnel", kCheckFail, "cannot read za0: dial /s: permission denied", ""},
       {}},
      {"device error",
       std::string("errno=-5\n\n"),
       false,
       0,
       {"tunnel", kCheckFail, "cannot read za0: get: input/output error", ""},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScopedOverride uid(clientstatefile::EffectiveUID, [&] { return c.euid; });
    // The current time is passed in, which keeps the ages in the expected texts exact.
    auto [check, addrs] = detail::inspectReply("za0", c.reply, c.missing, now);
    EXPECT_EQ(check, c.want);
    EXPECT_EQ(addrs, c.addrs);
  }
}

TEST(ExternalBypass, ListingParsers) {
  // A rule as nft prints it with -a, where the handle follows a # at the end of the line. Deleting
  // a rule requires that handle.
  const std::string ours = "\t\tip daddr @zanthera_bypass4 return comment \"zanthera-managed\" # handle 17\n";
  struct Rule {
    std::string name, listing, want;
  } rules[] = {
      {"ours", "table inet v2raya {\n\tchain tp_rule {\n" + ours + "\t}\n}\n", "17"},
      {"another comment", "\t\tip daddr @zanthera_bypass4 return comment \"mine\" # handle 9\n", ""},
      {"no handle part", "\t\tip daddr @zanthera_bypass4 return comment \"zanthera-managed\"\n", ""},
      {"handle not a number", "ip daddr @zanthera_bypass4 return comment \"zanthera-managed\" # handle x1\n", ""},
      {"first of two", ours + "ip daddr @zanthera_bypass4 return comment \"zanthera-managed\" # handle 21\n", "17"},
      {"another set", "ip daddr @other return comment \"zanthera-managed\" # handle 4\n", ""},
      {"empty", "", ""},
  };
  for (const auto& r : rules) {
    SCOPED_TRACE(r.name);
    // One line must carry the set name, the comment and a numeric handle together. If several do,
    // the first wins, so 17 is returned and not 21. An empty result means that there is no rule to
    // delete.
    EXPECT_EQ(nftMarkedRuleHandle(r.listing, "zanthera_bypass4", "zanthera-managed"), r.want);
  }
  // The comment counts as the set's own when it stands at the start of a line after the
  // indentation, with or without quotes. The same words later in a line, as after the elements, do
  // not.
  struct Set {
    std::string name, listing;
    bool want;
  } sets[] = {
      {"ours", "table inet v2raya {\n\tset zanthera_bypass4 {\n\t\ttype ipv4_addr\n\t\tcomment \"zanthera-managed\"\n",
       true},
      {"unquoted", "\t\tcomment zanthera-managed\n", true},
      {"another comment", "\t\tcomment \"mine\"\n", false},
      {"comment alone", "\t\tcomment\n", false},
      {"mentioned elsewhere", "\t\telements = { 1.2.3.4 } # comment \"zanthera-managed\"\n", false},
  };
  for (const auto& s : sets) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(nftSetAttributed(s.listing, "zanthera-managed"), s.want);
  }
}

TEST(ExternalBypass, CallsAndFailures) {
  // A chain that cannot be listed ends the run as a success. A failed rule delete stops before the
  // set is looked at. A failed set delete is forgiven if nft says that the set no longer exists,
  // and is an error otherwise.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, core::Result<std::string>>> answers;  // by the joined arguments
    std::vector<std::string> calls;
    // Empty for success. In the failure cases the program's output is appended without its
    // surrounding blanks, so " Error: busy \n" ends the message as "Error: busy".
    std::string err;
  } cases[] = {
      {"no chain",
       {{"-a list chain inet v2raya tp_rule", core::Fail(core::Err("exit status 1"))}},
       {"-a list chain inet v2raya tp_rule"},
       ""},
      {"rule and set",
       {{"-a list chain inet v2raya tp_rule",
         std::string("ip daddr @zanthera_bypass4 return comment \"zanthera-managed\" # handle 5\n")},
        {"-a list set inet v2raya zanthera_bypass4", std::string("comment \"zanthera-managed\"\n")}},
       {"-a list chain inet v2raya tp_rule", "delete rule inet v2raya tp_rule handle 5",
        "-a list set inet v2raya zanthera_bypass4", "delete set inet v2raya zanthera_bypass4"},
       ""},
      {"foreign set",
       {{"-a list chain inet v2raya tp_rule", std::string("")},
        {"-a list set inet v2raya zanthera_bypass4", std::string("comment \"v2raya\"\n")}},
       {"-a list chain inet v2raya tp_rule", "-a list set inet v2raya zanthera_bypass4"},
       ""},
      {"set already gone",
       {{"-a list chain inet v2raya tp_rule", std::string("")},
        {"-a list set inet v2raya zanthera_bypass4", std::string("comment \"zanthera-managed\"\n")},
        {"delete set inet v2raya zanthera_bypass4",
         core::Fail(core::Err::WithPayload(
             "exit status 1", core::ProcessFailure{.exit_code = 1, .output = "Error: No Such File or directory\n"}))}},
       {"-a list chain inet v2raya tp_rule", "-a list set inet v2raya zanthera_bypass4",
        "delete set inet v2raya zanthera_bypass4"},
       ""},
      {"rule delete fails",
       {{"-a list chain inet v2raya tp_rule",
         std::string("ip daddr @zanthera_bypass4 return comment \"zanthera-managed\" # handle 5\n")},
        {"delete rule inet v2raya tp_rule handle 5",
         core::Fail(core::Err::WithPayload("exit status 1",
                                           core::ProcessFailure{.exit_code = 1, .output = " Error: busy \n"}))}},
       {"-a list chain inet v2raya tp_rule", "delete rule inet v2raya tp_rule handle 5"},
       "remove dedicated v2rayA bypass rule: exit status 1: Error: busy"},
      {"set delete fails",
       {{"-a list chain inet v2raya tp_rule", std::string("")},
        {"-a list set inet v2raya zanthera_bypass4", std::string("comment \"zanthera-managed\"\n")},
        {"delete set inet v2raya zanthera_bypass4",
         core::Fail(core::Err::WithPayload("exit status 1",
                                           core::ProcessFailure{.exit_code = 1, .output = "Error: in use\n"}))}},
       {"-a list chain inet v2raya tp_rule", "-a list set inet v2raya zanthera_bypass4",
        "delete set inet v2raya zanthera_bypass4"},
       "remove dedicated v2rayA bypass set: exit status 1: Error: in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    core::ScopedOverride run(runCommand,
                             [&](const core::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) -> core::Result<std::string> {
                               // The path has to be the one that lookPath returned, not a bare
                               // program name.
                               EXPECT_EQ(program, "/usr/sbin/nft");
                               // A call without a deadline could block for as long as nft hangs.
                               EXPECT_TRUE(ctx.Deadline());
                               std::string joined = fmt::format("{}", fmt::join(args, " "));
                               calls.push_back(joined);
                               for (const auto& [k, v] : c.answers) {
                                 if (k == joined) return v;
                               }
                               // Arguments without an entry succeed with no output, so the table
                               // lists the listings and the failing deletes but not the deletes
                               // that work.
                               return std::string();
                             });
    // Both conditions must hold before a command is run: the host is OpenWrt, and nft is found.
    core::ScopedOverride openwrt(deviceIsOpenWrt, [] { return true; });
    core::ScopedOverride look(lookPath,
                              [](const std::string&) -> core::Result<std::string> { return "/usr/sbin/nft"; });
    auto r = retireExternalProxyBypass();
    EXPECT_EQ(r ? "" : r.error().Message(), c.err);
    EXPECT_EQ(calls, c.calls);
  }
  // Off OpenWrt, or without nft, nothing runs.
  int runs = 0;
  // This counter stays in place for both blocks below, which switch off one condition each. Both
  // skips are successes, not errors.
  core::ScopedOverride run(
      runCommand,
      [&](const core::Context&, const std::string&, const std::vector<std::string>&) -> core::Result<std::string> {
        ++runs;
        return std::string();
      });
  {
    core::ScopedOverride openwrt(deviceIsOpenWrt, [] { return false; });
    EXPECT_TRUE(retireExternalProxyBypass());
  }
  {
    core::ScopedOverride openwrt(deviceIsOpenWrt, [] { return true; });
    core::ScopedOverride look(lookPath,
                              [](const std::string&) -> core::Result<std::string> { return core::Fail("not found"); });
    EXPECT_TRUE(retireExternalProxyBypass());
  }
  EXPECT_EQ(runs, 0);
}

TEST(ResolverFlush, Outcomes) {
  int flushes = 0;
  // The fake returns this variable by reference to the test's own copy, so assigning to it changes
  // the outcome of the next flush.
  core::Result<std::string> answer = std::string("");
  core::ScopedOverride flush(flushResolvedCaches, [&](const core::Context& ctx) {
    ++flushes;
    EXPECT_TRUE(ctx.Deadline());
    return answer;
  });
  {
    // Without systemd-resolved there is nothing to flush. The call succeeds with an empty name and
    // does not reach the flush hook.
    core::ScopedOverride avail(resolvedAvailable, [] { return false; });
    auto r = flushTUNExitCaches();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
    EXPECT_EQ(flushes, 0);
  }
  core::ScopedOverride avail(resolvedAvailable, [] { return true; });
  auto r = flushTUNExitCaches();
  ASSERT_TRUE(r);
  // On success the result names the cache that was flushed.
  EXPECT_EQ(*r, "systemd-resolved cache");
  // The output starts and ends with a newline; the message checked below contains neither.
  answer = core::Fail(core::Err::WithPayload(
      "exit status 1", core::ProcessFailure{.exit_code = 1, .output = "\nFailed to flush caches: Access denied\n"}));
  r = flushTUNExitCaches();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "flush systemd-resolved cache: exit status 1: Failed to flush caches: Access denied");
  // One flush for the success and one for the failure: a failed flush is not tried again.
  EXPECT_EQ(flushes, 2);
}

}  // namespace
}  // namespace zanthera::cmd
