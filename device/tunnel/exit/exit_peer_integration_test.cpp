// Exit flows against real carriers on loopback: the AnyTLS and ShadowTLS
// test servers in front of a scripted exit peer that relays to nginx, and
// the loopback exit server with curl in front of the switcher.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/process.h"
#include "device/exit/server.h"
#include "device/tunnel/carriers/route_ticket.h"
#include "device/tunnel/exit/exit_fake_carrier_test.h"
#include "device/tunnel/exit/exit_peer_world_test.h"
#include "device/tunnel/exit/exit_switcher.h"
#include "device/tunnel/exit/exit_wire.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
using namespace exittest;
namespace asio = boost::asio;

// Takes the stream and the request by value, so the coroutine frame keeps both alive while the
// caller waits on the future. With close_write it reads until the peer ends the stream; without it
// the first chunk is the answer, since an echo server keeps the connection open and a further read
// would wait.
asio::awaitable<core::Result<std::string>> Exchange(std::shared_ptr<net::Stream> s, std::string request,
                                                    bool close_write) {
  if (auto w = co_await s->Write(std::as_bytes(std::span(request))); !w) co_return core::Fail(w.error());
  if (close_write) (void)co_await s->CloseWrite();
  std::string out;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    // A read error drops what has arrived so far, so the caller gets either a whole answer or a
    // failure.
    if (!n) co_return core::Fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (!close_write) break;  // one answer is enough
  }
  co_return out;
}

// One world for the whole program (see ~PeerWorld), ended before the
// program's exit begins, so that no carrier work runs while statics go.
std::unique_ptr<PeerWorld>& WorldSlot() {
  static std::unique_ptr<PeerWorld> world;
  return world;
}
PeerWorld& TheWorld() {
  // Built at first use, so a run whose filter leaves out these tests does not start the servers.
  if (!WorldSlot()) WorldSlot() = std::make_unique<PeerWorld>();
  return *WorldSlot();
}
// GoogleTest calls this TearDown after the last test and before RUN_ALL_TESTS returns, which is
// earlier than the destruction of statics. Resetting the slot here leaves the static pointer empty
// by then.
class WorldEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    WorldSlot().reset();
    std::this_thread::sleep_for(300ms);  // sessions the servers closed finish closing
  }
};
// Registered during static initialisation, before main. GoogleTest takes ownership and deletes the
// environment itself, so this pointer must not be deleted.
[[maybe_unused]] ::testing::Environment* const kWorldEnvironment =
    ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

// Each test has its own runtime and dialer, but the servers behind them are shared. Their counters
// and logs keep growing from test to test, so checks are made against a value read beforehand and
// not against fixed totals.
class ExitOverCarriers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.error.empty()) << world.error;
    // One test moves the shared clock forward by 600 s; without this reset, later authorities
    // could look expired.
    world.clock_offset = 0;
    dialer = NewExitDialer(world.DialerOptions());
  }
  void TearDown() override {
    // Pools end before the servers they talk to.
    (void)dialer->Apply(ExitAuthority{.Status = "unavailable"});
    std::this_thread::sleep_for(100ms);
  }
  // Blocks the test thread until the coroutine has finished on the runtime, so it must not be
  // called from a coroutine running there.
  core::Result<std::unique_ptr<net::Stream>> Dial(std::string address) {
    return asio::co_spawn(rt.Executor(), dialer->DialContext(core::Background(), "tcp", std::move(address)),
                          asio::use_future)
        .get();
  }
  // HTTP/1.0 makes the server close after one page, which is what ends the read loop in Exchange.
  core::Result<std::string> Fetch(std::shared_ptr<net::Stream> s) {
    return asio::co_spawn(rt.Executor(), Exchange(std::move(s), "GET / HTTP/1.0\r\nHost: t\r\n\r\n", true),
                          asio::use_future)
        .get();
  }
  core::Result<std::string> Echo(std::shared_ptr<net::Stream> s, std::string line) {
    return asio::co_spawn(rt.Executor(), Exchange(std::move(s), std::move(line), false), asio::use_future).get();
  }
  // Null unless the dialer has exactly one provider and it is an AnyTLS one, so comparing the
  // pointers shows whether the provider was kept or replaced.
  std::shared_ptr<AnyTLSExitProvider> Pool() {
    auto ps = dialer->Providers();
    if (ps.size() != 1) return nullptr;
    return std::dynamic_pointer_cast<AnyTLSExitProvider>(ps.begin()->second);
  }

  // Declared before dialer so that it is destroyed after it; the dialer's coroutines run on this
  // executor.
  net::Runtime rt{2};
  PeerWorld& world = TheWorld();
  std::shared_ptr<ExitDialer> dialer;
};

// Uses real time and the password the test servers expect, in place of the fixed values meant for
// the fake clock.
ExitAuthority ReadyFor(v1::Endpoint ep) {
  ExitAuthority a = ReadyAuthority(UnixNow(), {std::move(ep)});
  a.CarrierPassword = kCarrierPassword;
  return a;
}

TEST_F(ExitOverCarriers, ShadowTLSCarriesARequestPerFlow) {
  ASSERT_TRUE(dialer->Apply(ReadyFor(world.ShadowTLSEndpoint())));
  const int phases = world.stls->Counts().data_phases;
  const size_t prefaces = world.stls->Prefaces().size();
  const size_t logged = world.nginx->AccessLog().size();
  for (int i = 0; i < 2; ++i) {
    auto s = Dial(world.nginx->Addr());
    ASSERT_TRUE(s) << s.error().Message();
    auto page = Fetch(std::shared_ptr<net::Stream>(std::move(*s)));
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_NE(page->find("200 OK"), std::string::npos) << *page;
    EXPECT_NE(page->find("hello through the exit"), std::string::npos);
  }
  // Unlike the AnyTLS pool, where later flows may share a session, two dials here add two data
  // phases.
  EXPECT_EQ(world.stls->Counts().data_phases, phases + 2);  // one stream per flow
  // The index is the number of prefaces seen before the dials, so it selects the first flow of
  // this test whatever ran earlier.
  EXPECT_EQ(world.stls->Prefaces().at(prefaces).magic, "ZAWEX2");
  EXPECT_EQ(world.nginx->AccessLog().size(), logged + 2);
  // A destination's refusal reaches the caller and is not held against the exit.
  auto refused = Dial("refused.test:80");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ExitResponseError(5))) << refused.error().Message();
  // Still the outcome of the two good flows: the refusal with code 5 was not recorded.
  EXPECT_EQ(dialer->Observed()->status(), "ready");
}

TEST_F(ExitOverCarriers, UnreachableCarrierIsRecorded) {
  auto ep = world.ShadowTLSEndpoint();
  // Nothing is expected to listen on a port just found free, so the connect is refused at once and
  // does not use up the dial budget.
  ep.set_port(static_cast<uint32_t>(shadowtls::FreeLoopbackPort()));
  ASSERT_TRUE(dialer->Apply(ReadyFor(ep)));
  auto s = Dial(world.nginx->Addr());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("connection refused"), std::string::npos) << s.error().Message();
  EXPECT_EQ(dialer->Observed()->status(), "unavailable");
  EXPECT_EQ(std::get<2>(dialer->State()), "ready");  // not for 12 s
  // The changed port makes a new provider key, so the flow goes to the working server with no
  // restart of the dialer.
  ASSERT_TRUE(dialer->Apply(ReadyFor(world.ShadowTLSEndpoint())));
  ASSERT_TRUE(Dial(world.nginx->Addr()));
}

TEST_F(ExitOverCarriers, AnyTLSPoolOutcomes) {
  ExitAuthority a = ReadyFor(world.AnyTLSEndpoint());
  ASSERT_TRUE(dialer->Apply(a));
  // Baseline for the session counts below, which follow the pool: one flow opens first + 1, and a
  // second session appears only when a new flow finds the first one busy.
  const int first = world.anytls->Sessions();
  const size_t tickets = world.anytls->Tickets().size();
  {
    auto s = Dial(world.nginx->Addr());
    ASSERT_TRUE(s) << s.error().Message();
    auto page = Fetch(std::shared_ptr<net::Stream>(std::move(*s)));
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_NE(page->find("hello through the exit"), std::string::npos) << *page;
  }
  ASSERT_EQ(world.anytls->Sessions(), first + 1);
  // Each flow sends its own ticket, so the entry at the old size belongs to the dial just made.
  EXPECT_EQ(world.anytls->Tickets().at(tickets).Magic, "ZAWEX2");

  // A long-running flow holds its session; code 2 on another session ends
  // only that flow's stream, and the session serves the next flow.
  auto echo = shadowtls::BackendServer::Start(shadowtls::BackendServer::kEcho);
  ASSERT_TRUE(echo);
  auto held = Dial((*echo)->Addr());
  ASSERT_TRUE(held) << held.error().Message();
  // Shared because the same stream takes part in several exchanges, and each Exchange holds its
  // own reference.
  std::shared_ptr<net::Stream> long_flow(std::move(*held));
  EXPECT_EQ(Echo(long_flow, "one").value_or(""), "one");
  auto gone = Dial("gone.test:80");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ExitResponseError(2))) << gone.error().Message();
  const int before = world.anytls->Sessions();  // the held one and the refused flow's
  EXPECT_EQ(before, first + 2);
  // Gives the refused flow's session time to return to the idle pool before the next dial looks
  // for one.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Echo(long_flow, "two").value_or(""), "two");
  auto next = Dial((*echo)->Addr());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(world.anytls->Sessions(), before);  // the refused flow's session was reused
  EXPECT_EQ(Echo(std::shared_ptr<net::Stream>(std::move(*next)), "three").value_or(""), "three");
  EXPECT_EQ(Echo(long_flow, "four").value_or(""), "four");
  long_flow->Close();
  std::this_thread::sleep_for(50ms);

  // Code 7 and a garbled answer end their session: the next flow needs a new one.
  for (const char* host : {"broken.test:80", "garbled.test:80"}) {
    SCOPED_TRACE(host);
    auto bad = Dial(host);
    ASSERT_FALSE(bad);
    // Read after the bad dial, since that dial may itself have opened a session. The difference
    // checked below then belongs to the good flow alone.
    const int after_bad = world.anytls->Sessions();
    std::this_thread::sleep_for(50ms);
    auto ok = Dial(world.nginx->Addr());
    ASSERT_TRUE(ok) << ok.error().Message();
    (void)Fetch(std::shared_ptr<net::Stream>(std::move(*ok)));
    EXPECT_EQ(world.anytls->Sessions(), after_bad + 1);
    std::this_thread::sleep_for(50ms);
  }

  // A new ticket keeps the pool: no new TLS handshake at the server.
  auto pool = Pool();
  ASSERT_NE(pool, nullptr);
  const int sessions = world.anytls->Sessions();
  a.RouteTicket = "ticket-2";
  ASSERT_TRUE(dialer->Apply(a));
  // The same object, so the ticket was changed in place.
  EXPECT_EQ(Pool(), pool);
  EXPECT_TRUE(pool->HasPool());
  auto t2 = Dial(world.nginx->Addr());
  ASSERT_TRUE(t2) << t2.error().Message();
  (void)Fetch(std::shared_ptr<net::Stream>(std::move(*t2)));
  EXPECT_EQ(world.anytls->Sessions(), sessions);
  // The session count did not move, yet the server saw the new ticket: tickets travel with each
  // flow and not with the TLS session.
  EXPECT_EQ(world.anytls->Tickets().back().Ticket, "ticket-2");

  // A new password drops the pool; the next flow builds a new one.
  a.CarrierPassword = "another-pw";
  ASSERT_TRUE(dialer->Apply(a));
  // The password belongs to the session, so old sessions cannot serve the new one. The provider
  // object stays and only its pool goes; the next dial builds another pool, even though that dial
  // fails on the wrong password.
  EXPECT_FALSE(pool->HasPool());
  auto wrong = Dial(world.nginx->Addr());
  EXPECT_FALSE(wrong);
  EXPECT_TRUE(pool->HasPool());
  a.CarrierPassword = kCarrierPassword;
  ASSERT_TRUE(dialer->Apply(a));

  // "connecting" closes every provider; the next ready authority starts afresh.
  ExitAuthority c = a;
  c.Status = "connecting";
  EXPECT_FALSE(dialer->Apply(c));
  EXPECT_TRUE(dialer->Providers().empty());
  EXPECT_FALSE(pool->HasPool());
  auto refused = Dial(world.nginx->Addr());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ExitUnavailableError()));
  ASSERT_TRUE(dialer->Apply(a));
  // The test still holds the old provider, so the new one cannot have been given the same address
  // and the comparison is reliable.
  EXPECT_NE(Pool(), pool);
  const int fresh = world.anytls->Sessions();
  auto again = Dial(world.nginx->Addr());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(world.anytls->Sessions(), fresh + 1);
}

// Opens a provider directly, without the dialer, against a plain OpenSSL server. That server does
// not speak AnyTLS, so success here shows a completed TLS handshake and nothing about the flow
// after it. Each failing row differs from the good one in a single respect, the version or the
// name.
TEST_F(ExitOverCarriers, AnyTLSVerifiesTheServer) {
  auto cert = anytlsserver::SelfSigned({"anytls.test"}, {});
  ASSERT_TRUE(cert);
  // The stream is a temporary that is flushed and closed at the end of the statement, so the file
  // is complete before a server reads it.
  std::ofstream(world.tmp.Path() + "/a.pem") << cert->CertificatePEM;
  std::ofstream(world.tmp.Path() + "/a.key") << cert->KeyPEM;
  struct Case {
    const char* name;
    const char* version;
    std::string sni;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3 with the test CA", "-tls1_3", "anytls.test", true},
      {"TLS 1.2 only", "-tls1_2", "anytls.test", false},
      {"a name the certificate does not carry", "-tls1_3", "wrong.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = shadowtls::OpensslServer::Start(
        {.cert = world.tmp.Path() + "/a.pem", .key = world.tmp.Path() + "/a.key", .extra = {c.version, "-quiet"}});
    ASSERT_TRUE(srv) << srv.error().Message();
    auto [h, p] = PeerWorld::HostPort((*srv)->Addr());
    auto ep = TLSEndpoint(h, p, "anytls-v2", c.sni);
    auto provider =
        NewAnyTLSExitProvider(NewExitProviderKey(&ep), {.tls = net::TLSConfig{.RootCAs = cert->CertificatePEM}});
    // Ticket and password must be in place before Open, a step that the dialer otherwise takes
    // care of.
    provider->Update("ticket", "pw");
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 5s);
    auto s = asio::co_spawn(rt.Executor(), provider->Open(ctx, nullptr, kRouteKindWorkerExit), asio::use_future).get();
    cancel();
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().Message());
    (void)provider->Close();
    std::this_thread::sleep_for(50ms);
  }
}

// The fail-closed road: curl -> loopback exit server -> switcher -> AnyTLS
// -> exit peer -> nginx.
TEST_F(ExitOverCarriers, LoopbackExitServerFailsClosed) {
  auto sw = NewExitSwitcher(
      {.newDialer = [this] { return NewExitDialer(world.DialerOptions()); }, .executor = rt.Executor()});
  clientexit::Server server(rt.Executor(), core::Background(), std::make_shared<ExitFlowDialer>(sw));
  auto addr = server.Start();
  ASSERT_TRUE(addr) << addr.error().Message();
  // Returns curl's exit code with its output: 0 and the HTTP status on success, otherwise the code
  // and the error text, or -1 if the run failed without a process exit. With --socks5-hostname the
  // name is sent to the proxy unresolved, so names such as refused.test reach the exit peer.
  auto curl = [&](const std::string& url) -> std::pair<int, std::string> {
    auto r = core::RunCombinedOutput(
        core::Background(), {.argv = {"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                      "--socks5-hostname", addr->String(), url}});
    if (r) return {0, *r};
    const auto* f = r.error().Find<core::ProcessFailure>();
    return {f ? f->exit_code : -1, f ? f->output : r.error().Message()};
  };
  const std::string page = "http://" + world.nginx->Addr() + "/";

  const size_t logged = world.nginx->AccessLog().size();
  auto [fresh, why] = curl(page);
  // curl exits with 97 when the SOCKS handshake fails. The switcher has no authority yet, so the
  // flow must be refused and not sent out directly.
  EXPECT_EQ(fresh, 97) << why;
  EXPECT_EQ(world.nginx->AccessLog().size(), logged);  // nothing reached the destination

  v1::GetNetworkConfigResponse resp;
  auto* auth = resp.mutable_internet_exit_authority();
  auth->set_desired_mode(v1::INTERNET_EXIT_MODE_WORKER);
  auth->set_actual_mode(v1::INTERNET_EXIT_MODE_WORKER);
  auth->set_generation(3);
  auth->set_status("ready");
  auth->mutable_worker()->set_worker_id("wkr_1");
  *auth->mutable_worker()->add_endpoints() = world.AnyTLSEndpoint();
  auth->mutable_worker()->set_route_ticket("ticket-1");
  // Valid for 600 s, the same amount by which the clock is moved later to bring on the expiry.
  auth->mutable_worker()->set_expires_unix(UnixNow() + 600);
  auth->mutable_worker()->set_carrier_password(kCarrierPassword);
  ASSERT_TRUE(sw->ApplyResponse(&resp));
  auto [ok, code] = curl(page);
  EXPECT_EQ(ok, 0) << code;
  EXPECT_EQ(code, "200");
  EXPECT_EQ(world.nginx->AccessLog().size(), logged + 1);

  auto [refused, said] = curl("http://refused.test/");
  EXPECT_EQ(refused, 97) << said;
  EXPECT_NE(said.find("(5)"), std::string::npos) << said;  // SOCKS reply 5
  EXPECT_EQ(server.ProxyFlowSnapshot().ConnectionRefused, 1u);

  world.clock_offset = 600;  // the authority's expiry has come
  // The authority has not been applied again, so the refusal comes from the expiry check made for
  // the flow. The access log must stay at the single page fetched before.
  auto [expired, told] = curl(page);
  EXPECT_EQ(expired, 97) << told;
  EXPECT_EQ(world.nginx->AccessLog().size(), logged + 1);
  // The server goes first because its flows dial through the switcher.
  server.Close();
  sw->Close();
  std::this_thread::sleep_for(100ms);
}

// The wire form of a ready Worker authority, used for both the active and the candidate
// generation, which here differ only in number and endpoint.
v1::InternetExitAuthority WorkerGrant(uint64_t generation, v1::Endpoint ep) {
  v1::InternetExitAuthority a;
  a.set_desired_mode(v1::INTERNET_EXIT_MODE_WORKER);
  a.set_actual_mode(v1::INTERNET_EXIT_MODE_WORKER);
  a.set_generation(generation);
  a.set_status("ready");
  a.mutable_worker()->set_worker_id("wkr_1");
  *a.mutable_worker()->add_endpoints() = std::move(ep);
  a.mutable_worker()->set_route_ticket("ticket-1");
  a.mutable_worker()->set_expires_unix(UnixNow() + 600);
  a.mutable_worker()->set_carrier_password(kCarrierPassword);
  return a;
}

// A new generation on the other carrier is proven through its own exit
// (the peer reaches nginx for it), then carries the flows.
TEST_F(ExitOverCarriers, CandidateGenerationCutsOverThroughItsOwnExit) {
  // The readiness address is where a candidate must get through before it takes over. nginx serves
  // here, so the probe can be found among the peer's requests.
  auto sw = NewExitSwitcher({.readinessAddress = world.nginx->Addr(),
                             .drainTimeout = 200ms,
                             .newDialer = [this] { return NewExitDialer(world.DialerOptions()); },
                             .executor = rt.Executor()});
  v1::GetNetworkConfigResponse resp;
  *resp.mutable_internet_exit_authority() = WorkerGrant(3, world.ShadowTLSEndpoint());
  ASSERT_TRUE(sw->ApplyResponse(&resp));
  // Kept so that the old dialer can still be watched after the switcher has replaced it.
  auto old = sw->Active();
  const size_t requests = world.peer->Requests().size();
  *resp.mutable_internet_exit_candidate_authority() = WorkerGrant(4, world.AnyTLSEndpoint());
  // The response still carries generation 3 as the active authority beside the candidate, so the
  // cutover to 4 is the switcher's own step after the probe.
  ASSERT_TRUE(sw->ApplyResponse(&resp));
  std::optional<v1::InternetExitObserved> o;
  // The probe runs on the runtime's threads, so its result is polled for. The lambda stores each
  // attempt in o, which keeps the observation that ended the wait.
  ASSERT_TRUE(testsupport::WaitFor([&] { return (o = sw->TakeObservation()).has_value(); }));
  EXPECT_EQ(o->status(), "ready") << o->status_message();
  EXPECT_EQ(o->generation(), 4u);
  EXPECT_EQ(sw->Active()->Authority().Generation, 4u);
  ASSERT_GT(world.peer->Requests().size(), requests);
  // The index is the number of requests before the candidate arrived, so this is the first request
  // made for it.
  EXPECT_EQ(world.peer->Requests().at(requests), world.nginx->Addr());  // the probe
  auto s =
      asio::co_spawn(rt.Executor(), sw->DialContext(core::Background(), "tcp", world.nginx->Addr()), asio::use_future)
          .get();
  ASSERT_TRUE(s) << s.error().Message();
  auto page = Fetch(std::shared_ptr<net::Stream>(std::move(*s)));
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_NE(page->find("hello through the exit"), std::string::npos);
  // The old generation is not ended at the moment of the cutover but after a drain, set to 200 ms
  // above, so its status is waited for.
  EXPECT_TRUE(testsupport::WaitFor([&] { return old->Authority().Status == "unavailable"; }));
  EXPECT_EQ(old->Authority().StatusMessage, "Internet Exit generation retired after cutover");
  sw->Close();
  std::this_thread::sleep_for(300ms);
}

}  // namespace
}  // namespace zanthera::zantheraclient
