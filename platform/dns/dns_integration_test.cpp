// The transports and the router against real servers, all on loopback:
//
//   test ──udp/tcp──> dnsmasq A (127.0.0.1:pA)  a.test, shared.test=192.0.2.1, big.test TXT
//        ──udp/tcp──> dnsmasq B (127.0.0.1:pB)  shared.test=192.0.2.2
//        ──https────> dnsdist DoH (127.0.0.1:pD, a CA the test makes) ──> dnsmasq A
//   dig ───udp────> the test's UDP front (the router) ──> the servers above
//
// "local" binds port 53 on a loopback address of its own (127.a.b.c), as
// resolv.conf has no port; that test needs root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "core/process.h"
#include "platform/dns/router.h"
#include "platform/dns/test_util.h"
#include "platform/dns/transport.h"
#include "platform/net/errors.h"
#include "platform/net/packet.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::dns {
namespace {

using testutil::Await;

// Checks the DNS code from outside: each test starts the servers it needs, builds transports over
// Env's dialers, and compares the answers with what the servers logged. Dnsmasq adds a
// configuration, a readiness wait and a query count to Peer, which owns the process. Env holds the
// runtime, the scratch directory and the dial counter, and goes first in a test so that servers,
// transports and routers made later are destroyed before it. Queries go straight to a transport
// through Env::Ask, through a router with Await, or from dig through Front, whose coroutine feeds
// the router. The logged counts show what an address can't: whether a server was asked at all.
bool HaveProgram(const char* name) { return !core::LookPath(name).empty(); }

// A port free for both UDP and TCP on 127.0.0.1 right now.
uint16_t FreePort() {
  // Port zero in the UDP bind lets the kernel choose, and getsockname writes its choice back into
  // sa for the TCP bind. If another TCP socket holds that number, the round is dropped and the
  // next one starts from a new UDP port.
  for (int i = 0; i < 50; ++i) {
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(u, reinterpret_cast<sockaddr*>(&sa), &len);
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The UDP socket is still open here, so success means that both protocols could hold the
    // number at the same moment.
    bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(t);
    ::close(u);
    if (ok) return ntohs(sa.sin_port);
  }
  // Zero means that none of the 50 rounds found a number free for both protocols.
  return 0;
}

// Serves as a readiness probe: connect succeeds as soon as the kernel has a listening socket
// there, and on loopback it is refused at once while there is none. No data is sent.
bool TcpOpen(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A program started by the test, killed with its process group and reaped
// when the value ends; it also dies with the test process when a run is
// killed.
class Peer {
 public:
  // Runs the program under setpriv, which sets the parent-death signal and then execs the program
  // in its own place, so the pid stays that of the program. Returns null, with a test failure
  // recorded, when the spawn fails.
  static std::unique_ptr<Peer> Start(const std::vector<std::string>& program, const std::string& log) {
    // Append mode makes stdout and stderr, which share this file, add to its end instead of
    // overwriting each other. Close-on-exec keeps the original descriptor out of other programs
    // started meanwhile.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL", "--"};
    argv.insert(argv.end(), program.begin(), program.end());
    core::SpawnSpec spec;
    spec.path = core::LookPath(argv[0]);
    spec.argv = argv;
    spec.stdout_fd = fd;
    spec.stderr_fd = fd;
    auto pid = core::SpawnProcess(spec);
    ::close(fd);
    if (!pid) {
      ADD_FAILURE() << pid.error().Message();
      return nullptr;
    }
    return std::unique_ptr<Peer>(new Peer(*pid));
  }
  // A negative pid addresses the process group with that ID, so helpers the program forked are
  // reached too. waitpid returns only once the program has ended, so it has stopped writing its
  // log before an Env declared earlier is destroyed.
  ~Peer() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  explicit Peer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// dnsmasq answering from its own records only, logging every query.
struct Dnsmasq {
  std::string ip;
  uint16_t port = 0;
  // The query log that Queries counts in. The program's stdout and stderr go to a separate ".out"
  // file, which is shown when the start fails.
  std::string log;
  std::unique_ptr<Peer> peer;

  // Returns a server that already accepts connections, or null with a test failure recorded, so
  // callers assert on the pointer before they use it.
  static std::unique_ptr<Dnsmasq> Start(const testsupport::TempDir& dir, const std::string& name,
                                        const std::vector<std::string>& records, std::string ip = "127.0.0.1",
                                        uint16_t port = 0) {
    auto d = std::make_unique<Dnsmasq>();
    d->ip = ip;
    // Zero asks for a free port; the test of the local transport passes 53 instead.
    d->port = port ? port : FreePort();
    d->log = dir / (name + ".log");
    // The empty configuration, --no-resolv and --no-hosts keep the machine's own DNS setup out of
    // the answers. --bind-interfaces binds just the given address and not the wildcard, so
    // instances on other addresses can use the same port. Staying in the foreground keeps the pid
    // the one Peer kills. The local TTL of 60 is the number the cache and rewrite tests reckon
    // with.
    std::vector<std::string> argv = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--listen-address=" + ip,
                                     "--port=" + std::to_string(d->port),
                                     "--log-queries",
                                     "--log-facility=" + d->log,
                                     "--pid-file=" + dir / (name + ".pid"),
                                     "--user=root",
                                     "--group=root",
                                     "--local-ttl=60"};
    argv.insert(argv.end(), records.begin(), records.end());
    d->peer = Peer::Start(argv, dir / (name + ".out"));
    // A first UDP query sent before the server is up would fail, so the start waits for its TCP
    // port. On failure the return destroys d, and with it a process that did start.
    if (!d->peer || !testsupport::WaitFor([&] { return TcpOpen(ip, d->port); })) {
      ADD_FAILURE() << "dnsmasq did not start: " << testsupport::ReadAll(dir / (name + ".out"));
      return nullptr;
    }
    return d;
  }

  std::string Addr() const { return ip + ":" + std::to_string(port); }

  // How many queries of this kind it logged ("query[A] a.test ").
  int Queries(const std::string& type, const std::string& name) const {
    // Reads the whole log again on each call, so the count covers the time since the server
    // started. The bracket after the type keeps "A" from counting AAAA queries, and the space
    // after the name keeps "a.test" from matching a longer name that begins with it.
    std::string text = testsupport::ReadAll(log);
    std::string needle = "query[" + type + "] " + name + " ";
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

// shared.test has another address here than in kRecordsB, so the answer tells which server gave
// it. An --address entry without an address makes nx.test NXDOMAIN. The TXT data takes 5 * (1 +
// 200) = 1005 bytes, which would still fit the 1232 bytes that Ask offers by default, so the
// truncation test has to turn EDNS off.
const std::vector<std::string> kRecordsA = {
    "--host-record=a.test,192.0.2.1",
    "--host-record=shared.test,192.0.2.1",
    "--address=/nx.test/",
    // Five strings of 200 bytes: more than 512 bytes, so truncated over UDP without EDNS.
    "--txt-record=big.test," + std::string(200, 'x') + "," + std::string(200, 'y') + "," + std::string(200, 'z') + "," +
        std::string(200, 'w') + "," + std::string(200, 'v'),
};
const std::vector<std::string> kRecordsB = {"--host-record=shared.test,192.0.2.2"};

struct Env {
  testsupport::TempDir dir;
  net::Runtime rt{2};
  // Number of times the dial hook ran. Atomic because the hook and the test body need not run on
  // the same thread.
  std::atomic<int> hooked{0};
  Dialers dialers;

  // The hook counts the call and returns Ok, which lets the dial go on. It captures this, so an
  // Env must stay at the address where it was built.
  Env() {
    dialers = DialersFor(net::Dialer(rt.Executor(),
                                     [this](int) -> core::Result<void> {
                                       ++hooked;
                                       return core::Ok();
                                     }),
                         rt.Executor());
  }

  std::shared_ptr<Transport> UDP(const std::string& tag, const std::string& server) {
    auto t = NewUDPTransport(tag, UDPServerOptions{.server = server}, dialers);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return *t;
  }

  // Asks one transport with no router between, so neither rules nor the router's cache affect the
  // result. An edns of zero sends the query without EDNS.
  core::Result<Message> Ask(Transport& t, const std::string& name, uint16_t qtype, uint16_t edns = 1232,
                            core::Context ctx = core::Background()) {
    return Await(rt, t.Exchange(ctx, *Message::Query(name, qtype, edns)));
  }
};

// Stands first in a test, before any server is started. Programs are checked before the user ID,
// so a missing program is reported even to a user who is not root.
#define REQUIRE_PEERS(...)                                                                             \
  do {                                                                                                 \
    for (const char* p : {__VA_ARGS__}) {                                                              \
      if (!HaveProgram(p)) ZA_SKIP_MISSING() << p << " is not installed (scripts/packages.d/dns.txt)"; \
    }                                                                                                  \
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root: the servers run as root";                  \
  } while (0)

// A UDP front over the router that dig can ask; answers one query per
// coroutine. Owner: the test; Close ends its loop.
class Front {
 public:
  // Port 0 lets the system choose, and Port() reads the choice back for dig.
  Front(net::Runtime& rt, std::shared_ptr<Router> router) : router_(std::move(router)) {
    auto pc = net::ListenPacket(rt.Executor(), "udp", "127.0.0.1:0");
    EXPECT_TRUE(pc.has_value());
    pc_ = std::shared_ptr<net::PacketConn>(std::move(*pc));
    // Loop is static and gets its own shared pointers, so the coroutine never reaches into the
    // Front object and can outlive it.
    asio::co_spawn(rt.Executor(), Loop(pc_, router_, done_), asio::detached);
  }
  // Closing the socket makes the pending ReadFrom fail, which ends the loop; the wait then lets
  // the coroutine finish before the test tears down what the router uses.
  ~Front() {
    pc_->Close();
    testsupport::WaitFor([&] { return done_->load(); });
  }
  uint16_t Port() const { return pc_->LocalAddr().port; }

  // dig's output for one question.
  std::string Dig(const std::string& name, const std::string& type, std::vector<std::string> extra = {}) {
    // A single try keeps dig from repeating a query, which would spoil the counts in the server
    // logs. Extra options come last, after the question.
    std::vector<std::string> argv = {"dig", "@127.0.0.1", "-p",       std::to_string(Port()),
                                     name,  type,         "+tries=1", "+time=5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // dig gives up by itself after its five seconds; the 20 seconds bound the process should it
    // hang for another reason.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(20));
    auto out = core::RunCombinedOutput(ctx, core::Command{.argv = argv});
    cancel();
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
    // A failed run is recorded above and yields an empty string, so the caller's text checks fail
    // without reading a missing value.
    return out ? *out : "";
  }

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<net::PacketConn> pc, std::shared_ptr<Router> router,
                                    std::shared_ptr<std::atomic<bool>> done) {
    // One buffer is enough because datagrams are taken one at a time: the next read starts only
    // after this reply has been written or dropped.
    std::vector<std::byte> buf(net::kMaxDatagram);
    for (;;) {
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
      auto q = Message::Parse(std::span(buf).first(d->n));
      // A datagram that does not parse gets no reply, and the loop goes on with the next one.
      if (!q) continue;
      auto r = co_await router->Exchange(core::Background(), *q);
      // An error from the router becomes SERVFAIL, so dig sees a status at once instead of waiting
      // out its timeout.
      Message reply = r ? *r : q->Reply(kRcodeServFail);
      auto wire = reply.WireForUDP(*q);
      if (wire) (void)co_await pc->WriteTo(*wire, d->from);
    }
    *done = true;
  }

  std::shared_ptr<Router> router_;
  std::shared_ptr<net::PacketConn> pc_;
  // Shared with the coroutine, which sets it as its last step, possibly after the destructor's
  // wait has run out and the Front is gone.
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

std::function<bool(std::string_view)> Suffix(std::string suffix) {
  return [suffix](std::string_view name) {
    return name == suffix || (name.size() > suffix.size() && name.ends_with("." + suffix));
  };
}

// The fields of dig's first answer line ("a.test." "60" "IN" "A" "192.0.2.1").
std::vector<std::string> AnswerFields(const std::string& out) {
  std::vector<std::string> fields;
  size_t end = out.find('\n');
  std::string line = out.substr(0, end);
  // dig lines its columns up with runs of tabs or spaces. A run gives next == at for each
  // separator after the first, and such empty pieces are skipped.
  for (size_t at = 0; at < line.size();) {
    size_t next = line.find_first_of(" \t", at);
    if (next == std::string::npos) next = line.size();
    if (next > at) fields.push_back(line.substr(at, next - at));
    at = next + 1;
  }
  return fields;
}

// A failed exchange and a reply without addresses both give an empty string, so a comparison with
// the wanted address fails as a plain mismatch.
std::string First(const core::Result<Message>& r) {
  if (!r || r->Addresses().empty()) return "";
  return r->Addresses()[0].String();
}

TEST(DnsPeers, RulesPickTheServer) {
  REQUIRE_PEERS("dnsmasq");
  Env env;
  auto a = Dnsmasq::Start(env.dir, "a", kRecordsA);
  auto b = Dnsmasq::Start(env.dir, "b", kRecordsB);
  ASSERT_TRUE(a && b);
  RuleOptions to_b;
  to_b.domain = {"shared.test"};
  to_b.match_name = [](std::string_view n) { return n == "shared.test"; };
  to_b.server = "dns-b";
  RouterOptions o;
  o.rules = {to_b};
  o.final = "dns-a";
  auto router = Router::New(o, {env.UDP("dns-a", a->Addr()), env.UDP("dns-b", b->Addr())});
  ASSERT_TRUE(router.has_value());

  struct Case {
    const char* name;
    const char* want;
    int a_queries, b_queries;  // after the lookup
  };
  // The counts are per name, so one row's lookup does not change what the next row expects.
  // kIPv4Only keeps each lookup to A queries.
  const Case cases[] = {
      {"shared.test", "192.0.2.2", 0, 1},  // the rule
      {"a.test", "192.0.2.1", 1, 0},       // the final server
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Await(env.rt, (*router)->Lookup(core::Background(), c.name, Strategy::kIPv4Only));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->at(0).String(), c.want);
    EXPECT_EQ(a->Queries("A", c.name), c.a_queries);
    EXPECT_EQ(b->Queries("A", c.name), c.b_queries);
  }
  // Lookup reports NXDOMAIN as an error that carries the response code, whereas a transport's
  // Exchange returns it as an ordinary message, as the HTTPS test shows.
  auto nx = Await(env.rt, (*router)->Lookup(core::Background(), "nx.test", Strategy::kIPv4Only));
  ASSERT_FALSE(nx.has_value());
  EXPECT_EQ(RcodeOf(nx.error()), kRcodeNXDomain);
  EXPECT_GT(env.hooked, 0);  // every socket went through the engine's hook
}

TEST(DnsPeers, CacheHidesARepeatUntilTheTtlPasses) {
  REQUIRE_PEERS("dnsmasq");
  Env env;
  auto a = Dnsmasq::Start(env.dir, "a", kRecordsA);
  ASSERT_TRUE(a);
  // Advanced by 59 seconds and then by one, in place of waiting a real minute.
  core::FakeClock clock;
  auto router = Router::New(RouterOptions{}, {env.UDP("dns-a", a->Addr())});
  ASSERT_TRUE(router.has_value());
  // Goes through the router, where the cache is; env.Ask would query the server each time. With no
  // rules and no final server named, the only transport given is used.
  auto ask = [&] { return Await(env.rt, (*router)->Exchange(core::Background(), *Message::Query("a.test", kTypeA))); };

  auto first = ask();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->MinTTL(), 60u);
  // The cached answer is 59 seconds old, so 60 - 59 = 1 second of its TTL is left. It still
  // carries the address, and the server's log still shows a single query.
  clock.Advance(std::chrono::seconds(59));
  auto second = ask();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(First(second), "192.0.2.1");
  EXPECT_EQ(second->MinTTL(), 1u);
  EXPECT_EQ(a->Queries("A", "a.test"), 1);
  // The age is now exactly 60 seconds. An entry with no time left must not be served, so this ask
  // has to reach the server as its second query.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(ask().has_value());
  EXPECT_TRUE(testsupport::WaitFor([&] { return a->Queries("A", "a.test") == 2; }));
}

TEST(DnsPeers, TruncatedAnswersAreAskedAgainOverTcp) {
  REQUIRE_PEERS("dnsmasq");
  Env env;
  auto a = Dnsmasq::Start(env.dir, "a", kRecordsA);
  ASSERT_TRUE(a);
  auto udp = env.UDP("dns-a", a->Addr());
  auto r = env.Ask(*udp, "big.test", 16, /*edns=*/0);  // TXT, no EDNS: 512 bytes over UDP
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->Truncated());
  EXPECT_EQ(r->AnswerCount(), 1u);
  std::string text = r->String();
  // 'v' fills the last of the five strings, so finding it shows that the tail of the record
  // arrived. The two logged queries for one Ask show that the transport itself made the repeat.
  EXPECT_NE(text.find(std::string(200, 'v')), std::string::npos) << text;
  EXPECT_TRUE(testsupport::WaitFor([&] { return a->Queries("TXT", "big.test") == 2; }));  // UDP, then TCP
}

TEST(DnsPeers, FakeAddressesRoundTripThroughDig) {
  REQUIRE_PEERS("dig");
  Env env;
  // The /15 covers 198.18 and 198.19, but offsets below 65536 stay within 198.18, so the few names
  // asked here can be checked by that prefix.
  auto store = *FakeIPStore::New("198.18.0.0/15", "fc00::/18");
  RuleOptions fake;
  fake.domain_suffix = {"fake.test"};
  fake.match_name = Suffix("fake.test");
  fake.server = "dns-fakeip";
  fake.rewrite_ttl = 1;
  RouterOptions o;
  o.rules = {fake};
  auto router = Router::New(o, {NewFakeIPTransport("dns-fakeip", store)});
  ASSERT_TRUE(router.has_value());
  Front front(env.rt, *router);
  struct Case {
    const char* name;
    const char* type;
    const char* prefix;
  };
  for (const auto& c : {Case{"www.fake.test", "A", "198.18."}, Case{"www.fake.test", "AAAA", "fc00::"},
                        Case{"other.fake.test", "A", "198.18."}}) {
    SCOPED_TRACE(std::string(c.name) + " " + c.type);
    std::string out = front.Dig(c.name, c.type, {"+short"});
    ASSERT_TRUE(out.starts_with(c.prefix)) << out;
    // With +short dig prints just the answer data, one per line, so the text before the first
    // newline is the address.
    auto addr = core::IPAddr::Parse(out.substr(0, out.find('\n')));
    ASSERT_TRUE(addr.has_value()) << out;
    EXPECT_EQ(store->NameOf(*addr), c.name);
  }
  // A name keeps its address when it is asked for again; a new one each time would make the two
  // outputs differ.
  EXPECT_EQ(front.Dig("www.fake.test", "A", {"+short"}), front.Dig("www.fake.test", "A", {"+short"}));
}

TEST(DnsPeers, PredefinedAndRewriteTtlAsDigSeesThem) {
  REQUIRE_PEERS("dnsmasq", "dig");
  Env env;
  auto a = Dnsmasq::Start(env.dir, "a", kRecordsA);
  ASSERT_TRUE(a);
  // Stands first in the rule list, since an HTTPS query for a.test would match the second rule as
  // well. With no code or records given, the reply is NOERROR with an empty answer section.
  RuleOptions predefined;
  predefined.query_type = {"HTTPS", "SVCB"};
  predefined.action = "predefined";
  RuleOptions rewrite;
  rewrite.domain = {"a.test"};
  rewrite.match_name = [](std::string_view n) { return n == "a.test"; };
  rewrite.server = "dns-a";
  rewrite.rewrite_ttl = 1;
  RouterOptions o;
  o.rules = {predefined, rewrite};
  o.final = "dns-a";
  auto router = Router::New(o, {env.UDP("dns-a", a->Addr())});
  ASSERT_TRUE(router.has_value());
  Front front(env.rt, *router);

  std::string https = front.Dig("a.test", "HTTPS");
  EXPECT_NE(https.find("status: NOERROR"), std::string::npos) << https;
  EXPECT_NE(https.find("ANSWER: 0,"), std::string::npos) << https;
  EXPECT_NE(https.find("flags: qr rd;"), std::string::npos) << https;  // no RA: nobody recursed
  // The server would have logged the query had it been passed on, so zero shows that the rule
  // answered by itself.
  EXPECT_EQ(a->Queries("HTTPS", "a.test"), 0);

  // +noall +answer leaves just the answer section, so the first line is the record that
  // AnswerFields splits. dnsmasq gives both names a TTL of 60: the rule turns it into 1 for
  // a.test, while shared.test goes to the final server and keeps 60.
  std::string rewritten = front.Dig("a.test", "A", {"+noall", "+answer"});
  EXPECT_EQ(AnswerFields(rewritten), (std::vector<std::string>{"a.test.", "1", "IN", "A", "192.0.2.1"})) << rewritten;
  std::string untouched = front.Dig("shared.test", "A", {"+noall", "+answer"});
  EXPECT_EQ(AnswerFields(untouched), (std::vector<std::string>{"shared.test.", "60", "IN", "A", "192.0.2.1"}))
      << untouched;
}

// A CA, and a server certificate for 127.0.0.1 signed by it.
bool MakeCertificates(const testsupport::TempDir& dir) {
  // An address is verified against the subject alternative names and not the common name, which is
  // just "doh" here. The extension is supplied in a file because the signing step takes it from
  // -extfile.
  testsupport::WriteAll(dir / "ext", "subjectAltName=IP:127.0.0.1\n");
  // The order matters: signing needs the CA's key and certificate from the first step and the
  // request from the second. -nodes leaves the keys unencrypted, so that dnsdist can load its key
  // without a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir / "ca.key", "-out", dir / "ca.pem", "-days", "1", "-subj", "/CN=dns test ca"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir / "srv.key",
       "-out", dir / "srv.csr", "-subj", "/CN=doh"},
      {"openssl", "x509", "-req", "-in", dir / "srv.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
       "-CAcreateserial", "-out", dir / "srv.pem", "-days", "1", "-extfile", dir / "ext"},
  };
  for (const auto& argv : steps) {
    // Each step gets its own 30 seconds, and the first one that fails ends the sequence.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(30));
    auto r = core::RunCombinedOutput(ctx, core::Command{.argv = argv});
    cancel();
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return false;
    }
  }
  return true;
}

TEST(DnsPeers, HttpsThroughADohFrontend) {
  REQUIRE_PEERS("dnsmasq", "dnsdist", "openssl");
  Env env;
  auto a = Dnsmasq::Start(env.dir, "a", kRecordsA);
  ASSERT_TRUE(a);
  ASSERT_TRUE(MakeCertificates(env.dir));
  // The test sends nothing to the plain port; setLocal names it because dnsdist would otherwise
  // try its default, port 53.
  uint16_t plain = FreePort(), doh = FreePort();
  testsupport::WriteAll(env.dir / "dnsdist.conf",
                        "setSecurityPollSuffix('')\n"  // no lookups of its own
                        "setLocal('127.0.0.1:" +
                            std::to_string(plain) + "')\n" + "addDOHLocal('127.0.0.1:" + std::to_string(doh) + "', '" +
                            env.dir / "srv.pem" + "', '" + env.dir / "srv.key" + "', '/dns-query')\n" +
                            "newServer({address='" + a->Addr() + "'})\n");
  // Supervised mode keeps dnsdist in the foreground without a console, so the pid that Peer holds
  // remains the server's.
  auto dnsdist = Peer::Start({"dnsdist", "--supervised", "--disable-syslog", "-C", env.dir / "dnsdist.conf"},
                             env.dir / "dnsdist.log");
  ASSERT_TRUE(dnsdist);
  // An open port shows that the DoH listener is up, but not that dnsdist already regards dnsmasq
  // as usable; the retry loop below covers that.
  ASSERT_TRUE(testsupport::WaitFor([&] { return TcpOpen("127.0.0.1", doh); }))
      << testsupport::ReadAll(env.dir / "dnsdist.log");

  const std::string server = "127.0.0.1:" + std::to_string(doh);
  auto https =
      NewHTTPSTransport("dns-doh", HTTPSServerOptions{.server = server, .ca_file = env.dir / "ca.pem"}, env.dialers);
  ASSERT_TRUE(https.has_value()) << https.error().Message();
  // dnsdist answers only once its health check found dnsmasq up.
  core::Result<Message> r = core::Fail("not asked");
  // Both errors and replies with another code are retried, with pauses of 50 * 100 ms = 5 seconds
  // in all, besides the time the exchanges take.
  for (int i = 0; i < 50; ++i) {
    r = env.Ask(**https, "a.test", kTypeA);
    if (r && r->Rcode() == kRcodeNoError) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(First(r), "192.0.2.1");
  // Later queries ride the kept-alive connection (no new socket); each is
  // answered.
  int dialed = env.hooked;
  for (const char* name : {"shared.test", "a.test", "shared.test"}) {
    EXPECT_EQ(First(env.Ask(**https, name, kTypeA)), "192.0.2.1") << name;
  }
  EXPECT_EQ(env.hooked, dialed);
  // Over HTTPS too, NXDOMAIN is a successful exchange whose message carries the code.
  auto nx = env.Ask(**https, "nx.test", kTypeA);
  ASSERT_TRUE(nx.has_value());
  EXPECT_EQ(nx->Rcode(), kRcodeNXDomain);

  // A certificate the transport cannot verify is refused.
  struct Case {
    const char* what;
    HTTPSServerOptions options;
  };
  const Case refused[] = {
      {"system roots", HTTPSServerOptions{.server = server}},
      {"name not in the certificate",
       HTTPSServerOptions{.server = "localhost:" + std::to_string(doh), .ca_file = env.dir / "ca.pem"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto t = NewHTTPSTransport("dns-doh", c.options, env.dialers);
    // Construction succeeds because the certificate is first seen when an exchange connects.
    ASSERT_TRUE(t.has_value());
    auto bad = env.Ask(**t, "a.test", kTypeA);
    ASSERT_FALSE(bad.has_value());
    // The text is checked as well, so that a failure for another cause, such as a refused
    // connection, does not pass for a refused certificate.
    EXPECT_NE(bad.error().Message().find("tls handshake"), std::string::npos) << bad.error().Message();
  }
}

TEST(DnsPeers, SilentServersTimeOutAndCloseEndsAnExchange) {
  Env env;
  // The socket is bound but never read. Queries are therefore accepted by the kernel and draw
  // neither a reply nor a port-unreachable message, unlike the port at the end of this test.
  auto silent = net::ListenPacket(env.rt.Executor(), "udp", "127.0.0.1:0");
  ASSERT_TRUE(silent.has_value());
  auto udp = env.UDP("dns-silent", (*silent)->LocalAddr().String());

  // 200 ms is well under kExchangeLimit, so the caller's deadline passes first and its own error
  // must come back, not the transport's timeout.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::milliseconds(200));
  auto r = env.Ask(*udp, "a.test", kTypeA, 1232, ctx);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::DeadlineExceeded())) << r.error().Message();

  // The caller sets no deadline here, so the exchange runs into the transport's limit, and this
  // step takes about five seconds. The error then names the operation and the server.
  auto own_limit = env.Ask(*udp, "a.test", kTypeA);
  ASSERT_FALSE(own_limit.has_value());
  EXPECT_TRUE(own_limit.error().Is(net::Timeout())) << own_limit.error().Message();
  EXPECT_TRUE(own_limit.error().Message().starts_with("exchange udp 127.0.0.1:")) << own_limit.error().Message();

  // Started with a future, and not awaited, so that the test thread is free to call Close while
  // the exchange is pending.
  auto fut = asio::co_spawn(
      env.rt.Executor(),
      [udp]() -> asio::awaitable<core::Result<Message>> {
        co_return co_await udp->Exchange(core::Background(), *Message::Query("a.test", kTypeA));
      },
      asio::use_future);
  // Gives the exchange time to send its query and begin waiting for the reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto started = std::chrono::steady_clock::now();
  udp->Close();
  // Waiting with a limit keeps a Close that does not work from blocking the test in get(). Ending
  // within one second also rules out that the five-second limit ended the exchange.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auto closed = fut.get();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(core::NetClosed())) << closed.error().Message();

  // Nothing listens: the port-unreachable answer is a refusal, not a wait.
  auto gone = env.UDP("dns-gone", "127.0.0.1:" + std::to_string(FreePort()));
  auto refused = env.Ask(*gone, "a.test", kTypeA);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(core::IsErrno(refused.error(), ECONNREFUSED)) << refused.error().Message();
}

TEST(DnsPeers, HttpsCloseEndsAHandshakeInFlight) {
  Env env;
  // A server that accepts and never speaks TLS.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // listen is enough: the kernel completes connections from the backlog without an accept call, so
  // the client connects and then waits for a handshake reply that never comes.
  ASSERT_EQ(::listen(lfd, 4), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  // No CA file is needed, as the handshake never gets as far as a certificate.
  auto https = NewHTTPSTransport(
      "dns-doh", HTTPSServerOptions{.server = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))}, env.dialers);
  ASSERT_TRUE(https.has_value()) << https.error().Message();
  auto t = *https;
  auto fut = asio::co_spawn(
      env.rt.Executor(),
      [t]() -> asio::awaitable<core::Result<Message>> {
        co_return co_await t->Exchange(core::Background(), *Message::Query("a.test", kTypeA));
      },
      asio::use_future);
  // Leaves time for the connection to be made, so that Close meets an exchange that is already in
  // its handshake.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  t->Close();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auto closed = fut.get();
  ::close(lfd);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(core::NetClosed())) << closed.error().Message();
  // Later exchanges end at once too.
  auto later = env.Ask(*t, "a.test", kTypeA);
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().Is(core::NetClosed())) << later.error().Message();
}

TEST(DnsPeers, LocalAnswersFromHostsThenTheNameservers) {
  REQUIRE_PEERS("dnsmasq");
  Env env;
  // resolv.conf has no ports: a loopback address of our own on port 53.
  std::mt19937 rng(std::random_device{}());
  std::string ip = "127." + std::to_string(50 + rng() % 150) + "." + std::to_string(rng() % 250) + "." +
                   std::to_string(1 + rng() % 250);
  auto a = Dnsmasq::Start(env.dir, "a", kRecordsA, ip, 53);
  ASSERT_TRUE(a);
  // IPv4 is listed first on purpose of the last check below, which wants the IPv6 address in
  // front.
  testsupport::WriteAll(env.dir / "hosts", "192.0.2.77 printer.lan\n2001:db8::77 printer.lan\n");
  LocalServerOptions o;
  o.hosts_path = env.dir / "hosts";
  o.resolv_conf_path = env.dir / "resolv.conf";
  o.resolved_conf_path = env.dir / "resolved.conf";

  struct Case {
    const char* what;
    const char* resolv;
    const char* resolved;
  };
  // The rows below keep pointers into this string, so it has to outlive them.
  const std::string direct = "nameserver " + ip + "\n";
  // In the second row resolv.conf names the local stub of systemd-resolved, and the transport has
  // to use the server listed in resolved.conf instead.
  const Case cases[] = {
      {"nameserver", direct.c_str(), ""},
      {"the resolved stub's uplink", "nameserver 127.0.0.53\n", direct.c_str()},
  };
  // The server's log runs on across the rows, so the expected number of a.test queries grows by
  // one with each.
  int expect_a = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are written before the transport is made, and each row makes a new transport, so
    // no row depends on a reload.
    testsupport::WriteAll(o.resolv_conf_path, c.resolv);
    testsupport::WriteAll(o.resolved_conf_path, c.resolved);
    auto local = NewLocalTransport("dns-local", o, env.dialers);
    // The hosts file has the name in lower case, so this also checks that the match ignores case.
    auto hosts = env.Ask(*local, "Printer.LAN", kTypeA);
    EXPECT_EQ(First(hosts), "192.0.2.77");
    auto hosts6 = env.Ask(*local, "printer.lan", kTypeAAAA);
    EXPECT_EQ(First(hosts6), "2001:db8::77");
    // Zero queries show that the hosts file answered and that the name never reached the
    // nameserver.
    EXPECT_EQ(a->Queries("A", "printer.lan"), 0);
    EXPECT_EQ(First(env.Ask(*local, "a.test", kTypeA)), "192.0.2.1");
    EXPECT_TRUE(testsupport::WaitFor([&] { return a->Queries("A", "a.test") == expect_a + 1; }));
    ++expect_a;
    // A configuration without a "dns" section resolves the same way.
    auto router = Router::NewLocal(env.dialers, o);
    // Both addresses come back, and the strategy puts IPv6 first although the hosts file lists
    // IPv4 first.
    auto addrs = Await(env.rt, router->Lookup(core::Background(), "printer.lan", Strategy::kPreferIPv6));
    ASSERT_TRUE(addrs.has_value()) << addrs.error().Message();
    EXPECT_EQ(addrs->size(), 2u);
    EXPECT_EQ(addrs->at(0).String(), "2001:db8::77");
  }
}

}  // namespace
}  // namespace zanthera::dns
