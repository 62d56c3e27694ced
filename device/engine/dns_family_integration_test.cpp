// The DNS guards against real servers in a namespace of their own: dnsmasq
// (logging every query it is asked) with a host record and an HTTPS record,
// socat as a silent server, and dig as the reference client.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "device/engine/dns_fallback.h"
#include "device/engine/dns_family.h"
#include "device/engine/dns_services_test.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::clientengine {
namespace {

using namespace std::chrono_literals;
using testing::Ask;
using testing::CountLines;
using testing::TestServices;

// priority 1, target ".", alpn="h2", ipv6hint=2001:db8::80
constexpr const char* kHTTPSRecord = "000100000100030268320006001020010db8000000000000000000000080";

// Sets up two namespaces joined by a veth pair, with both servers on the loopback address of a_,
// and moves the test thread into a_. The guard under test therefore sees the links and addresses
// of a_ instead of the machine's own.
class DNSGuardNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    auto a = netns::Namespace::Create();
    ASSERT_TRUE(a) << a.error().Message();
    auto b = netns::Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(netns::ConnectVeth(*a_, "192.0.2.1/24", *b_, "192.0.2.2/24"));
    // A unique local address gives the link IPv6 without making it public, which is the state the
    // first test needs. With nodad the address is usable at once, without waiting for duplicate
    // address detection.
    ASSERT_TRUE(a_->Run({"ip", "-6", "addr", "add", "fd00:1::1/64", "dev", "veth0", "nodad"}));
    // Without resolv and hosts files, the answers come from the records given here. The query log
    // is what Queries counts, to show whether the upstream was asked.
    auto dnsmasq =
        a_->Start({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--port=5353", "--listen-address=127.0.0.1",
                   "--bind-interfaces", "--log-queries", "--log-facility=" + dir_ / "dnsmasq.log", "--user=root",
                   "--pid-file=" + dir_ / "d.pid", "--host-record=www.example.test,192.0.2.80,2001:db8::80",
                   std::string("--dns-rr=www.example.test,65,") + kHTTPSRecord},
                  dir_ / "dnsmasq.out");
    ASSERT_TRUE(dnsmasq) << dnsmasq.error().Message();
    dnsmasq_ = std::move(*dnsmasq);
    // Receives datagrams and never replies. Because the port is bound, the sender gets no port
    // unreachable message either, so to a client this is silence and not a refusal.
    auto silent = a_->Start({"socat", "-u", "UDP4-RECV:5354,bind=127.0.0.1", "/dev/null"}, dir_ / "socat.out");
    ASSERT_TRUE(silent) << silent.error().Message();
    silent_ = std::move(*silent);
    // A query sent before the sockets are bound would be refused and spoil the timings. The -H
    // option drops the header line, so two lines mean two bound sockets.
    ASSERT_TRUE(testsupport::WaitFor([&] {
      auto ss = a_->Run({"ss", "-Hlun", "( sport = :5353 or sport = :5354 )"});
      return ss && std::count(ss->begin(), ss->end(), '\n') >= 2;
    }));
    // setns moves only the calling thread; threads it starts later inherit the namespace, while
    // those already running stay where they are. The switch therefore comes before the services
    // and their transports are made. The descriptor can be closed afterwards, as the thread itself
    // keeps the namespace alive.
    int fd = ::open(("/var/run/netns/" + a_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(fd);
    s_ = std::make_unique<TestServices>(dir_ / "engine.log");
    ASSERT_TRUE(s_->AddUDP("plain", "127.0.0.1:5353"));
  }

  // If dig fails, its error text is returned in place of the output, so the caller's search for a
  // record fails on it.
  std::string Dig(const std::string& qtype) {
    auto r = a_->Run({"dig", "@127.0.0.1", "-p", "5353", "+norec", "www.example.test", qtype});
    return r ? *r : r.error().Message();
  }
  // Counts since the server started, including questions from dig, so a test has to compare the
  // value before and after.
  int Queries(const std::string& qtype) {
    return CountLines(dir_ / "dnsmasq.log", "query[" + qtype + "] www.example.test");
  }

  // Overwrites any upstream the caller set. The raw pointer is taken before ownership moves to s_
  // and stays valid until s_ goes or another transport is added under the tag "guard".
  engine::DNSTransport* Guard(DNSFamilyGuardOptions o) {
    o.upstream = "plain";
    auto g = NewDNSFamilyGuardTransport(*s_, "guard", o);
    EXPECT_TRUE(g);
    engine::DNSTransport* p = g->get();
    s_->Add(std::move(*g));
    EXPECT_TRUE(p->Start());
    return p;
  }

  // Members are destroyed in reverse order: the transports first, then the server processes, then
  // their namespaces, and last the directory holding the logs.
  testsupport::TempDir dir_;
  std::unique_ptr<netns::Namespace> a_, b_;
  std::unique_ptr<netns::Process> dnsmasq_, silent_;
  std::unique_ptr<TestServices> s_;
};

TEST_F(DNSGuardNet, WithIPv4AndUniqueLocalOnlyAAAAIsAnsweredEmptyAndHintsStripped) {
  // The reference: dnsmasq itself has both.
  EXPECT_NE(Dig("AAAA").find("2001:db8::80"), std::string::npos);
  std::string https = Dig("HTTPS");
  EXPECT_NE(https.find("alpn=\"h2\""), std::string::npos) << https;
  EXPECT_NE(https.find("ipv6hint=2001:db8::80"), std::string::npos) << https;

  engine::DNSTransport* guard = Guard({});
  // Taken after the dig calls, whose own AAAA question is already in the log.
  const int aaaa_before = Queries("AAAA");
  auto aaaa = Ask(guard, "www.example.test", dns::kTypeAAAA);
  ASSERT_TRUE(aaaa) << aaaa.error().Message();
  EXPECT_TRUE(aaaa->IsResponse());
  EXPECT_EQ(aaaa->Rcode(), dns::kRcodeNoError);
  EXPECT_EQ(aaaa->AnswerCount() + aaaa->AuthorityCount() + aaaa->AdditionalCount(), 0u);
  EXPECT_EQ(aaaa->QuestionName(), "www.example.test");
  EXPECT_EQ(aaaa->QuestionType(), dns::kTypeAAAA);
  EXPECT_EQ(Queries("AAAA"), aaaa_before) << "the upstream was not asked";

  auto h = Ask(guard, "www.example.test", dns::kTypeHTTPS);
  ASSERT_TRUE(h) << h.error().Message();
  std::string text = h->String();
  EXPECT_NE(text.find("alpn"), std::string::npos) << text;
  EXPECT_NE(text.find("h2"), std::string::npos) << text;
  EXPECT_EQ(text.find("ipv6hint"), std::string::npos) << text;
  // The record itself must survive; only its hint parameter is gone.
  EXPECT_EQ(h->AnswerCount(), 1u);

  auto a = Ask(guard, "www.example.test", dns::kTypeA);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->Addresses().size(), 1u);
  EXPECT_EQ(a->Addresses()[0].String(), "192.0.2.80");
  // The warning belongs to Start, so three questions still leave one line.
  EXPECT_EQ(CountLines(dir_ / "engine.log", "dns family guard: no interface monitor; falling back to the link list"),
            1);
}

TEST_F(DNSGuardNet, APublicIPv6AddressOnAnyLinkLetsAAAAThrough) {
  // Without a monitor, having the address is enough: no probe is made, and AAAA passes although
  // this namespace leads nowhere over IPv6.
  ASSERT_TRUE(a_->Run({"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "veth0", "nodad"}));
  engine::DNSTransport* guard = Guard({});
  auto aaaa = Ask(guard, "www.example.test", dns::kTypeAAAA);
  ASSERT_TRUE(aaaa) << aaaa.error().Message();
  ASSERT_EQ(aaaa->Addresses().size(), 1u);
  EXPECT_EQ(aaaa->Addresses()[0].String(), "2001:db8::80");
  auto h = Ask(guard, "www.example.test", dns::kTypeHTTPS);
  ASSERT_TRUE(h);
  EXPECT_NE(h->String().find("ipv6hint"), std::string::npos);
}

// The default interface, as a watcher would report it.
class FixedMonitor final : public DefaultInterfaceMonitor {
 public:
  explicit FixedMonitor(ProbeInterface i) : i_(std::move(i)) {}
  // Only reads i_, so concurrent questions can call it together.
  std::optional<ProbeInterface> DefaultInterface() override { return i_; }

 private:
  ProbeInterface i_;
};

// A plain function instead of a coroutine lambda: its parameter is copied into the coroutine
// frame, so the flag stays alive however long the dial is suspended.
asio::awaitable<core::Result<void>> Outcome(std::shared_ptr<std::atomic<bool>> alive) {
  if (*alive) co_return core::Ok();
  co_return core::Fail(core::ErrnoErr(ENETUNREACH, "dial"));
}

// Drives the prober with a scripted dial and a scripted clock, from dead to alive, with a burst of
// concurrent questions in each state.
TEST_F(DNSGuardNet, APathJudgedDeadWithholdsAAAAAndEachTransitionIsLoggedOnce) {
  auto alive = std::make_shared<std::atomic<bool>>(false);
  core::MonoTime now = core::MonoTime(std::chrono::hours(1000));
  IPv6PathProber::Options po;
  po.dial = [alive](core::Context, ProbeTarget, ProbeInterface) { return Outcome(alive); };
  // Captured by reference, so changing now moves the prober's clock; now is declared before the
  // prober and so outlives it.
  po.now = [&now] { return now; };
  po.logf = [](std::string_view) {};
  IPv6PathProber prober(po);
  ProbeInterface eth{"eth0", 2, {*core::IPPrefix::Parse("192.0.2.1/24"), *core::IPPrefix::Parse("2001:db8:1::1/64")}};
  FixedMonitor monitor(eth);
  // Guard replaces the empty upstream. The monitor and the prober are locals of this test that the
  // guard only borrows, so it must not be asked once the body has returned.
  engine::DNSTransport* guard = Guard({.upstream = "", .monitor = &monitor, .links = {}, .prober = &prober});
  EXPECT_EQ(
      CountLines(dir_ / "engine.log", "dns family guard: scoped to the default interface (eth0 with 2 address(es))"),
      1);

  // Asks from 32 threads at once, as each Ask blocks its own, and returns how many answers carried
  // exactly one address. Concurrency is what puts the log-once rule to the test.
  auto burst = [&] {
    std::vector<std::future<core::Result<dns::Message>>> all;
    for (int i = 0; i < 32; ++i) {
      all.push_back(std::async(std::launch::async, [&] { return Ask(guard, "www.example.test", dns::kTypeAAAA); }));
    }
    int with_address = 0;
    for (auto& f : all) {
      auto r = f.get();
      EXPECT_TRUE(r) << r.error().Message();
      if (r) with_address += r->Addresses().size() == 1;
    }
    return with_address;
  };
  const std::string dead_line =
      "dns family guard: eth0 carries a public IPv6 address but the path is dead (probe, #986); withholding AAAA "
      "while IPv4 works";
  const std::string back_line = "dns family guard: IPv6 path on eth0 is reachable again; AAAA restored";

  ASSERT_EQ(prober.Verdict(true, eth), IPv6PathVerdict::kDead);
  const int before = Queries("AAAA");
  EXPECT_EQ(burst(), 0);
  EXPECT_EQ(Queries("AAAA"), before);
  EXPECT_EQ(CountLines(dir_ / "engine.log", dead_line), 1);

  // Moves the prober's clock on by 46 s without a real wait.
  now += 46s;
  *alive = true;
  ASSERT_EQ(prober.Verdict(true, eth), IPv6PathVerdict::kAlive);
  EXPECT_EQ(burst(), 32);
  EXPECT_EQ(CountLines(dir_ / "engine.log", back_line), 1);
  // Still one after both bursts: the recovery must not write the dead line again.
  EXPECT_EQ(CountLines(dir_ / "engine.log", dead_line), 1);
}

// Covers two ways for a primary to be down. Port 5354 is bound but mute, so the fallback waits out
// the 250 ms delay; nothing listens on 5399, so the kernel refuses the datagram and the fallback
// starts at once.
TEST_F(DNSGuardNet, ASilentPrimaryIsOvertakenAndAClosedPortAtOnce) {
  ASSERT_TRUE(s_->AddUDP("silent", "127.0.0.1:5354"));
  ASSERT_TRUE(s_->AddUDP("closed", "127.0.0.1:5399"));
  ASSERT_TRUE(s_->AddUDP("closed2", "127.0.0.1:5398"));
  struct Case {
    const char* name;
    std::string primary, fallback;
    bool ok;
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {"a silent primary", "silent", "plain", true, 240ms, 900ms},
      {"a closed port", "closed", "plain", true, 0ms, 200ms},
      {"the primary answering", "plain", "silent", true, 0ms, 200ms},
      {"both failing", "closed", "closed2", false, 0ms, 900ms},
  };
  for (const Case& c : cases) {
    auto t = NewDNSFallbackTransport(*s_, "fb", {c.primary, c.fallback, ""});
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Start());
    auto start = std::chrono::steady_clock::now();
    auto r = Ask(t->get(), "www.example.test", dns::kTypeA);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      ASSERT_EQ(r->Addresses().size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The joined error keeps both failures as causes, one to a line in its text.
      EXPECT_EQ(r.error().Causes().size(), 2u) << r.error().Message();
      EXPECT_NE(r.error().Message().find('\n'), std::string::npos) << r.error().Message();
    }
  }
  // The log is shared by all four cases. The silent and the closed primary account for the two
  // lines; the case the primary wins and the one where both fail add none.
  EXPECT_EQ(CountLines(dir_ / "engine.log", "plain DNS was slow or unavailable; used the secure fallback"), 2);
}

}  // namespace
}  // namespace zanthera::clientengine
