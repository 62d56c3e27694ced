// "zanthera-direct" against a real network: an origin whose direct path is
// dropped by nft or refused by an unreachable route, and a SOCKS server
// (microsocks) as the fallback that can reach it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "device/engine/engine_types.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::clientengine {
namespace {

using namespace std::chrono_literals;

// What one dial through the outbound gave: the first bytes of the origin,
// or the failure; and how long it took.
struct Outcome {
  // Starts as a failure, so an Outcome that no dial has filled in cannot pass for a reply.
  core::Result<std::string> reply = core::Fail("not run");
  std::chrono::milliseconds took{0};
};

// Takes dest by value, so the coroutine keeps its own copy for as long as it runs.
asio::awaitable<core::Result<std::string>> DialAndRead(engine::Outbound* o, engine::Socksaddr dest) {
  core::Context ctx = core::Background();
  engine::Metadata md;
  md.network = "tcp";
  auto conn = co_await o->DialContext(ctx, md, dest);
  if (!conn) co_return core::Fail(conn.error());
  std::array<std::byte, 64> buf;
  (*conn)->SetReadTimeout(3s);
  // One read is enough for the reply, "origin" and a newline, 7 bytes of the 64. The stream is
  // closed before the result is checked, so a failed read closes it as well.
  auto n = co_await (*conn)->ReadSome(buf);
  (*conn)->Close();
  if (!n) co_return core::Fail(n.error());
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

// The test process in namespace `a` (192.0.2.1), the origin (203.0.113.5
// and .6, port 80) and microsocks (192.0.2.2:1080) in `b`.
class DirectFallbackNet : public ::testing::Test {
 protected:
  // Builds the network first, then starts the servers, waits for them, moves this thread into `a`
  // and only then starts the engine. Each step relies on the one before it.
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    auto a = netns::Namespace::Create();
    ASSERT_TRUE(a) << a.error().Message();
    auto b = netns::Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(netns::ConnectVeth(*a_, "192.0.2.1/24", *b_, "192.0.2.2/24"));
    // Both origin addresses sit on b's end of the link, so microsocks, which runs in `b`, reaches
    // them locally, past the blocks set up in `a`.
    for (const char* o : {"203.0.113.5/32", "203.0.113.6/32"})
      ASSERT_TRUE(b_->Run({"ip", "addr", "add", o, "dev", "veth1"}));
    ASSERT_TRUE(a_->Run({"ip", "route", "add", "203.0.113.0/24", "via", "192.0.2.2"}));
    // The /32 is more specific than the /24 above, so it wins for .6: a connect from `a` fails at
    // once in the kernel, while .5 still follows the /24.
    ASSERT_TRUE(a_->Run({"ip", "route", "add", "unreachable", "203.0.113.6/32"}));
    ASSERT_TRUE(a_->Run({"nft", "add", "table", "ip", "dropper"}));
    ASSERT_TRUE(a_->Run(
        {"nft", "add", "chain", "ip", "dropper", "out", "{ type filter hook output priority 0; policy accept; }"}));
    ASSERT_TRUE(a_->Run(
        {"nft", "add", "rule", "ip", "dropper", "out", "ip", "daddr", "203.0.113.5", "tcp", "dport", "80", "drop"}));
    // Listens on every IPv4 address of `b`, so this one process is the origin for both .5 and .6;
    // fork lets it serve more than one connection.
    auto origin = b_->Start({"socat", "TCP4-LISTEN:80,fork,reuseaddr", "SYSTEM:echo origin"}, dir_ / "origin.log");
    ASSERT_TRUE(origin) << origin.error().Message();
    origin_ = std::move(*origin);
    auto socks = b_->Start({"microsocks", "-i", "192.0.2.2", "-p", "1080"}, dir_ / "microsocks.log");
    ASSERT_TRUE(socks) << socks.error().Message();
    socks_ = std::move(*socks);
    // With -H, ss prints no header, so two lines mean two listening sockets, one on port 80 and
    // one on 1080. Dialling earlier could meet a refusal that has nothing to do with the case
    // under test.
    ASSERT_TRUE(testsupport::WaitFor([&] {
      auto ss = b_->Run({"ss", "-Hltn", "( sport = :80 or sport = :1080 )"});
      return ss && std::count(ss->begin(), ss->end(), '\n') >= 2;
    }));
    // The engine's runtime threads start after this move and stay here.
    int fd = ::open(("/var/run/netns/" + a_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // setns moves the calling thread alone; threads created afterwards inherit its namespace,
    // which is why the order matters.
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(fd);

    engine::Registry reg = EngineRegistry();
    // The 800ms connect_timeout is what a dropped direct dial costs. The tests' limits depend on
    // it: at least 750ms when the time-out was waited for, less than 500ms or 750ms when it was
    // not.
    std::string json = fmt::format(R"({{"log": {{"output": "{0}/engine.log"}}, "outbounds": [
        {{"type": "zanthera-direct", "tag": "direct", "primary": "plain", "fallback": "worker",
          "memo_path": "{0}/state/direct-fallback.json"}},
        {{"type": "direct", "tag": "plain", "connect_timeout": "800ms"}},
        {{"type": "socks", "tag": "worker", "server": "192.0.2.2", "server_port": 1080}}]}})",
                                   dir_.Path());
    auto opts = engine::DecodeOptions(json, reg);
    ASSERT_TRUE(opts) << opts.error().Message();
    auto inst = engine::Instance::New(std::move(*opts), reg);
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = std::move(*inst);
    ASSERT_TRUE(inst_->Start());
  }
  void TearDown() override {
    // Null when SetUp skipped or stopped early. The tests close the instance themselves before
    // reading its files, so Close has to bear a second call.
    if (inst_) inst_->Close();
  }

  // Dials by bare address, so the memo key and the log show that address. Blocks the test thread
  // until the runtime has finished the coroutine, and the time taken includes the read of the
  // reply.
  Outcome Dial(const char* addr, uint16_t port) {
    auto start = std::chrono::steady_clock::now();
    engine::Socksaddr dest{"", *core::IPAddr::Parse(addr), port};
    Outcome o;
    o.reply = asio::co_spawn(net::Runtime::Process().Executor(), DialAndRead(inst_->FindOutbound("direct"), dest),
                             asio::use_future)
                  .get();
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return o;
  }

  int LogLines(std::string_view needle) {
    std::ifstream f(dir_ / "engine.log");
    int n = 0;
    // Counts matching lines, not matches; a log that cannot be opened gives 0.
    for (std::string line; std::getline(f, line);) n += line.find(needle) != std::string::npos;
    return n;
  }

  testsupport::TempDir dir_;
  // Members are destroyed from the last to the first: the engine goes before the servers, and the
  // servers before the namespaces they run in.
  std::unique_ptr<netns::Namespace> a_, b_;
  std::unique_ptr<netns::Process> origin_, socks_;
  std::unique_ptr<engine::Instance> inst_;
};

// The first dial waits out 800ms, falls back and learns the address. The second finds it in the
// memo and returns before the direct dial and the log line, which is why two dials leave one line.
TEST_F(DirectFallbackNet, ADroppedOriginFallsBackIsLearnedAndThenGoesToTheFallbackFirst) {
  Outcome first = Dial("203.0.113.5", 80);
  ASSERT_TRUE(first.reply) << first.reply.error().Message();
  EXPECT_EQ(*first.reply, "origin\n");
  EXPECT_GE(first.took, 750ms) << "the direct attempt timed out first";

  Outcome second = Dial("203.0.113.5", 80);
  ASSERT_TRUE(second.reply) << second.reply.error().Message();
  EXPECT_EQ(*second.reply, "origin\n");
  EXPECT_LT(second.took, 500ms) << "the learned host went to the fallback at once";

  inst_->Close();
  EXPECT_EQ(LogLines("direct egress could not reach 203.0.113.5 ("), 1);
  EXPECT_EQ(LogLines("); routed through the worker and remembered for this network"), 1);
  std::string memo = testsupport::ReadAll(dir_ / "state/direct-fallback.json");
  EXPECT_NE(memo.find("\"203.0.113.5\": "), std::string::npos) << memo;
}

// A route error counts as silent just as a time-out does, but it comes without a wait, so the
// whole dial stays below the 800ms limit.
TEST_F(DirectFallbackNet, AnUnreachableRouteFallsBackAtOnce) {
  Outcome o = Dial("203.0.113.6", 80);
  ASSERT_TRUE(o.reply) << o.reply.error().Message();
  EXPECT_EQ(*o.reply, "origin\n");
  EXPECT_LT(o.took, 750ms) << "no time-out to wait for";
  inst_->Close();
  EXPECT_EQ(LogLines("direct egress could not reach 203.0.113.6 ("), 1);
}

// Nothing listens on port 81 and the drop rule does not cover it, so `b` answers with a reset.
// That is an answer from the host: no fallback, no log line and nothing in the memo.
TEST_F(DirectFallbackNet, ARefusalIsReturnedAndNotLearned) {
  Outcome o = Dial("203.0.113.5", 81);
  ASSERT_FALSE(o.reply);
  EXPECT_TRUE(core::IsErrno(o.reply.error(), ECONNREFUSED)) << o.reply.error().Message();
  inst_->Close();
  EXPECT_EQ(LogLines("direct egress could not reach"), 0);
  EXPECT_EQ(testsupport::ReadAll(dir_ / "state/direct-fallback.json"), "");
}

}  // namespace
}  // namespace zanthera::clientengine
