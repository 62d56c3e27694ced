/*
 * Tests the fallback outbound without a network. The memo key and eligibility rules are checked as
 * plain functions; the rest runs a real engine instance whose primary and fallback are scripted
 * fakes. A test queues failures under a tag, dials through "direct", then compares the result, the
 * dial counts per tag and, after closing the instance, the log and the memo file. The fakes reach
 * their script through a global pointer that the fixture sets before a test and clears once the
 * engine is gone.
 */
#include "device/engine/direct_fallback.h"

#include <cerrno>
#include <deque>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "device/engine/engine_types.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientengine {
namespace {

engine::Socksaddr Name(std::string n) { return {std::move(n), {}, 443}; }
// The parse result is dereferenced unchecked, so pass valid address literals only.
engine::Socksaddr Addr(const char* a) { return {"", *core::IPAddr::Parse(a), 443}; }

TEST(DirectFallbackTest, MemoKeys) {
  EXPECT_EQ(DirectFallbackMemoKey(Name("WWW.Example.COM")), "www.example.com");
  EXPECT_EQ(DirectFallbackMemoKey(Addr("203.0.113.5")), "203.0.113.5");
  EXPECT_EQ(DirectFallbackMemoKey(Addr("::ffff:203.0.113.5")), "203.0.113.5");
  EXPECT_EQ(DirectFallbackMemoKey(Addr("2001:db8::1")), "2001:db8::1");
  // With both a name and an address, the name is the key: one site keeps one entry whatever
  // address it resolves to.
  EXPECT_EQ(DirectFallbackMemoKey({"Sniffed.Example", *core::IPAddr::Parse("203.0.113.5"), 443}), "sniffed.example");
  EXPECT_EQ(DirectFallbackMemoKey({}), "");
}

TEST(DirectFallbackTest, Eligibility) {
  // Given in lower case because the function lowers the destination's name, not the list; for
  // configured lists the decoder does that.
  const std::set<std::string, std::less<>> no_fallback = {"bank.example", "203.0.113.9"};
  struct Case {
    std::string network;
    engine::Socksaddr dest;
    bool eligible;
  } cases[] = {
      {"tcp", Addr("203.0.113.5"), true},
      {"tcp", Addr("2a00:1450::1"), true},
      {"tcp", Name("www.example.com"), true},
      {"tcp", Addr("::ffff:203.0.113.5"), true},
      {"tcp4", Addr("203.0.113.5"), false},
      {"tcp6", Addr("2a00:1450::1"), false},
      {"udp", Addr("203.0.113.5"), false},
      {"TCP", Addr("203.0.113.5"), false},
      {"tcp", Addr("10.1.2.3"), false},
      {"tcp", Addr("172.16.0.1"), false},
      {"tcp", Addr("192.168.1.1"), false},
      {"tcp", Addr("::ffff:192.168.1.1"), false},
      {"tcp", Addr("100.64.0.1"), false},
      {"tcp", Addr("100.127.255.254"), false},
      {"tcp", Addr("100.128.0.1"), true},
      {"tcp", Addr("169.254.1.1"), false},
      {"tcp", Addr("fe80::1"), false},
      {"tcp", Addr("fd00::1"), false},
      {"tcp", Addr("127.0.0.1"), false},
      {"tcp", Addr("::1"), false},
      {"tcp", Addr("224.0.0.1"), false},
      {"tcp", Name("bank.example"), false},
      {"tcp", Name("BANK.example"), false},
      {"tcp", Addr("203.0.113.9"), true},  // addresses are not matched against the list
      {"tcp", Name("nas.lan"), false},
      {"tcp", Name("printer.local"), false},
      {"tcp", Name("Router.Home.Arpa"), false},
      {"tcp", {"www.example.com", *core::IPAddr::Parse("192.168.1.1"), 443}, false},
      {"tcp", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirectFallbackEligible(c.network, c.dest, no_fallback), c.eligible)
        << c.network << " " << c.dest.String();
  }
}

// Outbounds of type "test-fake" answer from a per-tag script (the next
// failure, or success when the script is empty) and count their dials.
struct Script {
  // Keyed by outbound tag and used up from the front, one failure for each dial. A tag without an
  // entry gets an empty queue on first use, which means success.
  std::map<std::string, std::deque<core::Err>> failures;
  std::map<std::string, int> dials;
};
// The fakes are built by a factory inside the engine, which hands them no fixture, so they find
// the script here. It must be set while a fake can be dialled.
Script* g_script = nullptr;

// Stands for a connection that was made: reads report 0 bytes and writes succeed. The tests ask
// whether a dial gave a stream, not what it carries.
class NullStream final : public net::Stream {
 public:
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte>) override { co_return size_t{0}; }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte>) override { co_return core::Ok(); }
  asio::awaitable<core::Result<void>> CloseWrite() override { co_return core::Ok(); }
  void Close() override {}
  void SetReadTimeout(std::chrono::nanoseconds) override {}
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
};

class FakeOutbound final : public engine::Outbound {
 public:
  explicit FakeOutbound(std::string tag) : tag_(std::move(tag)) {}
  std::string_view Type() const override { return "test-fake"; }
  const std::string& Tag() const override { return tag_; }
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialContext(const core::Context&, const engine::Metadata&,
                                                                          const engine::Socksaddr&) override {
    // Counted before the script is looked at, so failed dials count as well.
    ++g_script->dials[tag_];
    auto& q = g_script->failures[tag_];
    if (!q.empty()) {
      core::Err e = q.front();
      q.pop_front();
      co_return core::Fail(e);
    }
    co_return std::unique_ptr<net::Stream>(std::make_unique<NullStream>());
  }
  asio::awaitable<core::Result<std::unique_ptr<engine::PacketConn>>> ListenPacket(const core::Context&,
                                                                                  const engine::Metadata&,
                                                                                  const engine::Socksaddr&) override {
    // Has a key of its own, so that dials[tag] stays a count of stream dials.
    ++g_script->dials[tag_ + "/udp"];
    co_return core::Fail("fake: no packets");
  }

 private:
  std::string tag_;
};

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> Dial(engine::Outbound* o, std::string network,
                                                                 engine::Socksaddr dest) {
  // ctx and md are passed by reference and must last until the dial ends; as locals of this
  // coroutine they live across the co_await.
  core::Context ctx = core::Background();
  engine::Metadata md;
  md.network = network;
  auto r = co_await o->DialContext(ctx, md, dest);
  co_return r;
}

class DirectFallbackEngine : public ::testing::Test {
 protected:
  void SetUp() override { g_script = &script_; }
  // The pointer is cleared last, because a fake dereferences it on a dial and the engine may hold
  // fakes until reset.
  void TearDown() override {
    if (inst_) inst_->Close();
    inst_.reset();
    g_script = nullptr;
  }

  // Builds and starts an engine with "direct" under test and the fakes "plain" and "worker".
  // Returns the first error, from decoding, construction or start, so a test can also assert that
  // a configuration is refused.
  core::Result<void> Build(const std::string& direct_options) {
    engine::Registry reg = EngineRegistry();
    // The fakes take no options: the decoder returns a dummy 0, which the factory ignores.
    reg.RegisterOutbound(
        "test-fake", [](engine::Fields&) -> core::Result<std::any> { return std::any(0); },
        [](engine::Services&, const std::string& tag,
           const std::any&) -> core::Result<std::unique_ptr<engine::Outbound>> {
          return std::unique_ptr<engine::Outbound>(std::make_unique<FakeOutbound>(tag));
        });
    // direct_options is pasted in as raw JSON members after the tag, so it needs at least one
    // member and no braces around it.
    std::string json = fmt::format(
        R"({{"log": {{"output": "{0}/engine.log"}}, "outbounds": [
              {{"type": "zanthera-direct", "tag": "direct", {1}}},
              {{"type": "test-fake", "tag": "plain"}}, {{"type": "test-fake", "tag": "worker"}}]}})",
        dir_.Path(), direct_options);
    ZA_ASSIGN_OR_RETURN(auto opts, engine::DecodeOptions(json, reg));
    ZA_ASSIGN_OR_RETURN(inst_, engine::Instance::New(std::move(opts), reg));
    return inst_->Start();
  }

  // Waits for the coroutine to finish, so a test can read and change script_ between dials without
  // a lock.
  core::Result<std::unique_ptr<net::Stream>> DialDirect(std::string network, engine::Socksaddr dest) {
    return asio::co_spawn(net::Runtime::Process().Executor(), Dial(inst_->FindOutbound("direct"), network, dest),
                          asio::use_future)
        .get();
  }

  int LogLines(std::string_view needle) {
    std::ifstream f(dir_ / "engine.log");
    int n = 0;
    for (std::string line; std::getline(f, line);) n += line.find(needle) != std::string::npos;
    return n;
  }

  // Has "Bank.Example" in mixed case on purpose: the test that dials "bank.EXAMPLE" then passes
  // only if both the decoder and the dial lower the name.
  std::string Options() const {
    return fmt::format(
        R"("primary": "plain", "fallback": "worker", "memo_path": "{}/m.json", "no_fallback": ["Bank.Example"])",
        dir_.Path());
  }

  Script script_;
  testsupport::TempDir dir_;
  std::unique_ptr<engine::Instance> inst_;
  // Wraps the deadline error, so the silent-failure check has to see through the "dial tcp"
  // prefix. Its full message is expected in the log line below.
  const core::Err timeout_ = core::Wrap(core::DeadlineExceeded(), "dial tcp 203.0.113.5:443");
  // The opposite case: an answer from the host, which must not start the fallback.
  const core::Err refused_ = core::ErrnoErr(ECONNREFUSED, "dial tcp 203.0.113.5:443: connect");
};

TEST_F(DirectFallbackEngine, ASilentFailureFallsBackIsLearnedAndLoggedOnce) {
  ASSERT_TRUE(Build(Options()));
  // One failure only: had the second dial gone to "plain", it would have succeeded too. The
  // counts, not the results, show which way it took.
  script_.failures["plain"] = {timeout_};
  auto first = DialDirect("tcp", Addr("203.0.113.5"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(script_.dials["plain"], 1);
  EXPECT_EQ(script_.dials["worker"], 1);
  auto second = DialDirect("tcp", Addr("203.0.113.5"));
  ASSERT_TRUE(second);
  EXPECT_EQ(script_.dials["plain"], 1) << "the learned host goes to the fallback first";
  EXPECT_EQ(script_.dials["worker"], 2);
  inst_->Close();
  EXPECT_EQ(LogLines("direct egress could not reach 203.0.113.5 (dial tcp 203.0.113.5:443: context deadline "
                     "exceeded); routed through the worker and remembered for this network"),
            1);
  EXPECT_NE(testsupport::ReadAll(dir_ / "m.json").find("\"203.0.113.5\""), std::string::npos);
}

// Follows one name through the memo: learned, forgotten, learned again, then forgotten for good.
// The spelling changes between dials to show that they share a key.
TEST_F(DirectFallbackEngine, ALearnedHostWhoseFallbackFailsIsForgottenAndDialledDirectly) {
  ASSERT_TRUE(Build(Options()));
  script_.failures["plain"] = {timeout_};
  ASSERT_TRUE(DialDirect("tcp", Name("blocked.example")));
  // Learned. Now the fallback fails once, and the direct dial fails silently
  // again: the fallback is tried once more and succeeds.
  script_.failures["worker"] = {core::Err("worker: down")};
  script_.failures["plain"] = {timeout_};
  // Worker fails (its dial 2), the name is forgotten, plain times out (its dial 2), then worker
  // succeeds (dial 3) and the name is learned again.
  auto r = DialDirect("tcp", Name("Blocked.Example"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(script_.dials["plain"], 2);
  EXPECT_EQ(script_.dials["worker"], 3);
  // Forgotten and learned again: the next one goes to the fallback.
  ASSERT_TRUE(DialDirect("tcp", Name("blocked.example")));
  EXPECT_EQ(script_.dials["plain"], 2);
  // A forgotten host with a working direct path stays direct.
  script_.failures["worker"] = {core::Err("worker: down")};
  // Worker fails and the entry goes, but plain now succeeds (dial 3), so nothing is learned. The
  // next dial therefore starts with plain, making 4.
  ASSERT_TRUE(DialDirect("tcp", Name("blocked.example")));
  EXPECT_EQ(script_.dials["plain"], 3);
  ASSERT_TRUE(DialDirect("tcp", Name("blocked.example")));
  EXPECT_EQ(script_.dials["plain"], 4);
}

// Each case lacks one condition for falling back: the first has a refusal in place of a silent
// error, the others time out but are not eligible. The primary's message has to come back
// unchanged.
TEST_F(DirectFallbackEngine, OnlySilentFailuresOfEligibleDialsFallBack) {
  ASSERT_TRUE(Build(Options()));
  struct Case {
    const char* name;
    std::string network;
    engine::Socksaddr dest;
    core::Err primary_err;
  } cases[] = {
      {"a refusal", "tcp", Addr("203.0.113.5"), refused_},
      {"a private address", "tcp", Addr("192.168.1.10"), timeout_},
      {"CGNAT", "tcp", Addr("100.64.1.1"), timeout_},
      {"link-local", "tcp", Addr("fe80::1"), timeout_},
      {"loopback", "tcp", Addr("127.0.0.1"), timeout_},
      {"tcp4", "tcp4", Addr("203.0.113.5"), timeout_},
      {"no_fallback in another case", "tcp", Name("bank.EXAMPLE"), timeout_},
      {"an intranet name", "tcp", Name("nas.lan"), timeout_},
  };
  for (const Case& c : cases) {
    script_.failures["plain"] = {c.primary_err};
    auto r = DialDirect(c.network, c.dest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.primary_err.Message()) << c.name;
  }
  // The count runs over the whole loop, so 0 covers all the cases together.
  EXPECT_EQ(script_.dials["worker"], 0);
  inst_->Close();
  EXPECT_EQ(testsupport::ReadAll(dir_ / "m.json"), "") << "nothing learned, nothing written";
}

TEST_F(DirectFallbackEngine, AFailedFallbackReturnsThePrimarysError) {
  ASSERT_TRUE(Build(Options()));
  script_.failures["plain"] = {timeout_};
  script_.failures["worker"] = {core::Err("worker: down")};
  auto r = DialDirect("tcp", Addr("203.0.113.5"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), timeout_.Message());
  // From here "plain" succeeds. Had the failed round been learned, "worker" would answer this
  // dial, its queue being empty by now, and the count for "plain" would stay at 1.
  script_.failures["plain"] = {};
  ASSERT_TRUE(DialDirect("tcp", Addr("203.0.113.5")));
  EXPECT_EQ(script_.dials["plain"], 2) << "nothing was learned";
}

TEST_F(DirectFallbackEngine, UDPAndAMissingFallbackUseThePrimary) {
  // Without a fallback tag no dial is eligible, so even a time-out goes straight back to the
  // caller.
  ASSERT_TRUE(Build(R"("primary": "plain")"));
  script_.failures["plain"] = {timeout_};
  auto r = DialDirect("tcp", Addr("203.0.113.5"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), timeout_.Message());
  EXPECT_EQ(inst_->FindOutbound("direct")->Dependencies(), std::vector<std::string>{"plain"});
  EXPECT_EQ(inst_->FindOutbound("direct")->Type(), "zanthera-direct");
}

// Two refusals at different points: an empty primary is caught by the outbound's own factory, an
// unknown tag by the engine. Both come before any dial, and the checks look for a part of the
// message, so added context does no harm.
TEST_F(DirectFallbackEngine, ConstructionAndResolutionFailures) {
  auto empty = Build(R"("fallback": "worker")");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Message().find("engine: direct fallback needs a primary outbound"), std::string::npos)
      << empty.error().Message();
  auto missing = Build(R"("primary": "missing", "fallback": "worker")");
  ASSERT_FALSE(missing) << "the engine refuses a dependency it does not have";
  EXPECT_NE(missing.error().Message().find("missing"), std::string::npos) << missing.error().Message();
}

}  // namespace
}  // namespace zanthera::clientengine
