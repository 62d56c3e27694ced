/*
 * Runs the client handshake and the ShadowTLS server against each other, with openssl s_server as
 * the handshake target, and checks what the client gets as well as the server's counters. Pki
 * writes the certificate files and starts targets, EchoServer is the backend behind a route
 * ticket, and Dial connects and performs the handshake, through a TamperStream if asked. After
 * that a test sends a Preface before its payload, since the server picks the backend from it. The
 * counters change on the server's own threads, so WaitCounts polls them where no reply proves the
 * server has got that far. Locals are declared in dependency order, so streams and servers are
 * destroyed before the targets, certificates and runtime they rely on.
 */
#include "testing/shadowtls/shadowtls_server.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/context.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "platform/net/test_util.h"
#include "platform/tls13/keyshare.h"
#include "platform/tls13/messages.h"
#include "platform/tls13/shadowtls.h"
#include "platform/tls13/shadowtls_wire.h"
#include "testing/fakecontrol/test_pki.h"
#include "testing/shadowtls/backend_server.h"
#include "testing/shadowtls/openssl_server.h"
#include "testing/support/temp_dir.h"

namespace zanthera::shadowtls {
namespace {

using namespace std::chrono_literals;
using net::testsupport::Await;
namespace asio = boost::asio;

constexpr char kPassword[] = "carrier-secret";

// The data phase's backend.
struct EchoServer {
  // A failed start is recorded as a test failure but does not abort, so srv can stay null; Addr()
  // allows for that.
  explicit EchoServer(net::Runtime&) {
    auto s = BackendServer::Start(BackendServer::kEcho);
    EXPECT_TRUE(s.has_value());
    if (s) srv = std::move(*s);
  }
  // The fallback is still a well-formed numeric address, so a test whose backend did not start
  // goes on to fail normally instead of dereferencing null.
  std::string Addr() const { return srv ? srv->Addr() : "127.0.0.1:1"; }
  std::unique_ptr<BackendServer> srv;
};

// Owns the directory that holds the PEM files, so it must outlive the targets started from it.
// Members are initialized before the constructor body, which therefore finds both the directory
// and the generated keys ready.
struct Pki {
  testsupport::TempDir dir;
  fakecontrol::TestPKI pki = fakecontrol::GenerateTestPKI();
  Pki() {
    fakecontrol::WriteTestFile(dir / "server.pem", pki.server_cert_pem);
    fakecontrol::WriteTestFile(dir / "server.key", pki.server_key_pem);
  }
  // The default pins the target to TLS 1.3; passing {} drops that restriction. Returns null after
  // recording a failure, so callers must assert the result before using it.
  std::unique_ptr<OpensslServer> Target(std::vector<std::string> extra = {"-tls1_3"}) {
    auto s = OpensslServer::Start({.cert = dir / "server.pem", .key = dir / "server.key", .extra = std::move(extra)});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }
};

// The ticket length goes out as two bytes, high byte first: "tk-1" gives 0x00 0x04, and with a
// six-byte magic the whole preface is 12 bytes. A ticket must stay below 65536 bytes for its
// length to fit.
std::string Preface(const std::string& magic, const std::string& ticket) {
  std::string p = magic;
  p.push_back(static_cast<char>(ticket.size() >> 8));
  p.push_back(static_cast<char>(ticket.size()));
  return p + ticket;
}

// A stream that flips one byte of its `tamper_at`-th write (counting from
// 1), standing in for a middlebox that changes a record.
class TamperStream final : public net::ForwardingStream {
 public:
  TamperStream(std::unique_ptr<net::Stream> s, int tamper_at) : s_(std::move(s)), tamper_at_(tamper_at) {}
  net::Stream* Upstream() override { return s_.get(); }
  net::Stream* KernelSocket() override { return nullptr; }  // writes must pass through Write
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    // Every write advances the counter, including those of the handshake, and only the one whose
    // number matches is changed. With tamper_at_ 0 none matches, as counting starts at 1.
    if (++writes_ != tamper_at_) return s_->Write(data);
    // The copy is a member because this function is not itself a coroutine: it returns the inner
    // awaitable, which runs after a local buffer would be gone.
    copy_.assign(data.begin(), data.end());
    // Changing the last byte leaves a record's header and length intact, so the receiver still
    // frames it correctly and fails only on its contents. The chosen write must not be empty.
    copy_.back() ^= std::byte{1};
    return s_->Write(copy_);
  }

 private:
  std::unique_ptr<net::Stream> s_;
  int tamper_at_;
  int writes_ = 0;
  std::vector<std::byte> copy_;
};

struct DialOptions {
  std::string password = kPassword;
  bool strict = false;
  int tamper_at = 0;  // 0: no tampering
};

core::Result<std::unique_ptr<net::Stream>> Dial(net::Runtime& rt, const std::string& addr, const Pki& pki,
                                                DialOptions o, std::chrono::nanoseconds timeout = 5s) {
  // The lambda captures nothing and takes its inputs as parameters, mostly by value, so the
  // coroutine frame holds its own copies and does not depend on the temporary closure.
  return Await(
      rt,
      [](net::Runtime* rt, std::string addr, tls13::ShadowTLSConfig cfg, int tamper_at,
         std::chrono::nanoseconds timeout)
          -> asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> {
        // One deadline covers both the connect and the handshake. It does not limit later reads
        // and writes, which happen after the context is cancelled.
        auto [ctx, cancel] = core::WithTimeout(core::Background(), timeout);
        net::Dialer d(rt->Executor());
        auto s = co_await d.DialContext(ctx, "tcp", addr);
        if (!s) {
          cancel();
          co_return core::Fail(s.error());
        }
        std::unique_ptr<net::Stream> raw = std::move(*s);
        // Wrapped before the handshake, so the ClientHello counts as write 1.
        if (tamper_at > 0) raw = std::make_unique<TamperStream>(std::move(raw), tamper_at);
        auto r = co_await tls13::ShadowTLSHandshake(ctx, std::move(raw), std::move(cfg));
        cancel();
        co_return r;
      }(&rt, addr,
          tls13::ShadowTLSConfig{.password = o.password,
                                 .strict = o.strict,
                                 .tls = {.server_name = "localhost", .root_certificates_pem = pki.pki.ca_cert_pem}},
          o.tamper_at, timeout));
}

// Returns fewer than `want` bytes if the stream ends or fails first. The last read is appended
// whole, so the result can also be longer, and the callers' equality checks then catch surplus
// bytes.
std::string ReadN(net::Runtime& rt, net::Stream& s, size_t want) {
  std::string out;
  std::vector<std::byte> buf(65536);
  for (int i = 0; i < 1000 && out.size() < want; ++i) {
    auto n = Await(rt, s.ReadSome(buf));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// Polls for about two seconds (200 rounds of 10 ms), then checks once more so that a change during
// the last sleep still counts.
bool WaitCounts(const ShadowTLSServer& srv, const std::function<bool(const ShadowTLSServerCounts&)>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond(srv.Counts())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond(srv.Counts());
}

// Through our server in front of openssl s_server: the preface picks the
// backend and bytes go both ways, small and large, with each target kind.
TEST(ShadowTLSServer, DataRoundTrips) {
  net::Runtime rt(2);
  Pki pki;
  EchoServer echo(rt);
  struct Case {
    const char* name;
    std::vector<std::string> target_args;
    bool strict;
    std::string magic;
  };
  // Limiting the target to P-256 makes it ask for a second ClientHello when the first carries no
  // P-256 key share, so the relay has to cope with a longer handshake.
  const std::vector<Case> cases = {
      {"route preface", {"-tls1_3"}, false, "ZATLS1"},
      {"strict, worker exit preface", {"-tls1_3"}, true, "ZAWEX2"},
      {"hello retry (P-256 only)", {"-tls1_3", "-groups", "P-256"}, true, "ZATLS1"},
      {"ChaCha20 suite", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, false, "ZATLS1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = pki.Target(c.target_args);
    ASSERT_TRUE(target);
    // A fresh server per case starts its counters at zero, which the exact counts below depend on.
    auto srv = ShadowTLSServer::Start({.handshake_target = target->Addr(),
                                       .password = kPassword,
                                       .strict = c.strict,
                                       .routes = {{"tk-1", echo.Addr()}}});
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    auto s = Dial(rt, (*srv)->Addr(), pki, {.strict = c.strict});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // The preface, then a small and a large message (over one record).
    const std::string preface = Preface(c.magic, "tk-1");
    ASSERT_TRUE(Await(rt, (*s)->Write(net::testsupport::Bytes(preface))).has_value());
    const std::string small = "ping";
    std::string large(50000, 0);
    // The bytes step by 31 modulo 256, so index 9 holds 279 - 256 = 23. Neighbouring bytes differ,
    // which makes lost or reordered data show up in the comparison.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(Await(rt, (*s)->Write(net::testsupport::Bytes(small))).has_value());
    // The small echo is read completely before the large message is sent, otherwise ReadN could
    // return bytes of both.
    EXPECT_EQ(ReadN(rt, **s, small.size()), small);
    ASSERT_TRUE(Await(rt, (*s)->Write(net::testsupport::Bytes(large))).has_value());
    EXPECT_EQ(ReadN(rt, **s, large.size()), large);
    (*s)->Close();
    // No polling here: the echo has already come back, so the server is past the hello check and
    // the preface.
    auto counts = (*srv)->Counts();
    EXPECT_EQ(counts.authenticated, 1);
    EXPECT_EQ(counts.relayed, 0);
    EXPECT_EQ(counts.data_phases, 1);
    ASSERT_EQ((*srv)->Prefaces().size(), 1u);
    EXPECT_EQ((*srv)->Prefaces()[0].magic, c.magic);
    EXPECT_EQ((*srv)->Prefaces()[0].ticket, "tk-1");
  }
}

// A wrong password: the server only relays to the handshake target, whose
// records carry no marks; the client says so within its deadline, strict
// or not.
TEST(ShadowTLSServer, WrongPasswordOnlyReachesTheTarget) {
  net::Runtime rt(2);
  Pki pki;
  EchoServer echo(rt);
  auto target = pki.Target();
  ASSERT_TRUE(target);
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    // The server stays non-strict in both rounds; only the client's strict setting varies.
    auto srv = ShadowTLSServer::Start(
        {.handshake_target = target->Addr(), .password = kPassword, .routes = {{"tk-1", echo.Addr()}}});
    ASSERT_TRUE(srv.has_value());
    const auto t0 = std::chrono::steady_clock::now();
    auto s = Dial(rt, (*srv)->Addr(), pki, {.password = "not-the-password", .strict = strict}, 3s);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(),
              "shadowtls: server failed the HMAC check: wrong password or not a ShadowTLS v3 server");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(WaitCounts(**srv, [](const auto& c) { return c.relayed == 1; }));
    EXPECT_EQ((*srv)->Counts().authenticated, 0);
    EXPECT_EQ((*srv)->Counts().data_phases, 0);
    EXPECT_TRUE((*srv)->Prefaces().empty());
  }
}

// Talking straight to a TLS server (no ShadowTLS server at all) fails the
// same way.
TEST(ShadowTLSServer, PlainTLSServerFailsTheCheck) {
  net::Runtime rt(2);
  Pki pki;
  auto target = pki.Target();
  ASSERT_TRUE(target);
  for (bool strict : {false, true}) {
    // The password is the right one here, so the failure comes from the target not marking its
    // records.
    auto s = Dial(rt, target->Addr(), pki, {.strict = strict}, 3s);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(),
              "shadowtls: server failed the HMAC check: wrong password or not a ShadowTLS v3 server");
  }
}

// A changed data record is answered with a bad_record_mac alert and the
// connection is closed; nothing of it reaches the backend.
TEST(ShadowTLSServer, TamperedRecordIsRefused) {
  net::Runtime rt(2);
  Pki pki;
  EchoServer echo(rt);
  auto target = pki.Target();
  ASSERT_TRUE(target);
  auto srv = ShadowTLSServer::Start(
      {.handshake_target = target->Addr(), .password = kPassword, .routes = {{"tk", echo.Addr()}}});
  ASSERT_TRUE(srv.has_value());
  // Writes: the hello, the Finished flight, the preface, then data.
  auto s = Dial(rt, (*srv)->Addr(), pki, {.tamper_at = 4});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // This is write 3 and passes unchanged, so the route is already chosen when the altered record,
  // write 4, arrives. The numbering relies on the handshake making exactly two writes.
  ASSERT_TRUE(Await(rt, (*s)->Write(net::testsupport::Bytes(Preface("ZATLS1", "tk")))).has_value());
  ASSERT_TRUE(Await(rt, (*s)->Write(net::testsupport::Bytes("changed on the way"))).has_value());
  std::vector<std::byte> buf(100);
  auto n = Await(rt, (*s)->ReadSome(buf));
  ASSERT_FALSE(n.has_value());
  // 20 is the TLS code for bad_record_mac.
  EXPECT_EQ(n.error().Message(), "shadowtls: server sent alert 20");
  EXPECT_EQ((*srv)->Counts().bad_records, 1);
  EXPECT_EQ(echo.srv->Received(), 0u) << "the changed record reached the backend";
}

// A ClientHello with a valid password mark that does not offer TLS 1.3:
// accepted by a lax server, only relayed by a strict one.
TEST(ShadowTLSServer, StrictModeWantsTls13) {
  net::Runtime rt(2);
  Pki pki;
  // No version flag, so the target is not held to TLS 1.3 for a hello that will not offer it.
  auto target = pki.Target({});
  ASSERT_TRUE(target);
  // The all-zero session id reserves 32 bytes in the message; its tail is filled in once the hello
  // is final.
  tls13::ClientHelloParams p{
      .random = tls13::Bytes(32, 7), .session_id = tls13::Bytes(32, 0), .server_name = "localhost"};
  p.shares.push_back({tls13::kGroupX25519, tls13::Bytes(32, 9)});
  tls13::Bytes hello = tls13::BuildClientHello(p);
  // supported_versions offering TLS 1.2 only.
  const tls13::Bytes v13 = {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04};
  // The pattern is the whole extension: type 0x002b, length 3, a two-byte version list, then
  // 0x0304. Index 6 is the low byte of the version, so setting it to 3 yields 0x0303, TLS 1.2,
  // with all lengths unchanged.
  auto at = std::search(hello.begin(), hello.end(), v13.begin(), v13.end());
  ASSERT_NE(at, hello.end());
  at[6] = 0x03;
  // Computed after the version edit because the mark covers the hello; a later change would make
  // it invalid. It goes in at offset 28 of the session id, leaving room for four bytes.
  const auto mac = tls13::shadowtls::SessionIdMac(kPassword, hello, tls13::kClientHelloSessionIdOffset);
  std::copy(mac.begin(), mac.end(), hello.begin() + tls13::kClientHelloSessionIdOffset + 28);
  // Record header: type, legacy version 3.1, then the length high byte first. A 300-byte hello
  // would give 1, 44.
  tls13::Bytes rec = {tls13::kContentHandshake, 3, 1, static_cast<uint8_t>(hello.size() >> 8),
                      static_cast<uint8_t>(hello.size())};
  rec.insert(rec.end(), hello.begin(), hello.end());
  // Confirms that the edit took effect, so the two rounds differ only in the server's strictness.
  ASSERT_FALSE(tls13::shadowtls::HelloOffersTls13(rec));
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    auto srv = ShadowTLSServer::Start({.handshake_target = target->Addr(), .password = kPassword, .strict = strict});
    ASSERT_TRUE(srv.has_value());
    // Dials without the ShadowTLS client, which would build a hello of its own instead of sending
    // this one.
    net::Dialer d(rt.Executor());
    auto s = Await(rt, d.DialContext(core::Background(), "tcp", (*srv)->Addr()));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(Await(rt, (*s)->Write(std::as_bytes(std::span(rec)))).has_value());
    // Waiting on the sum ends the poll whichever way the server decides, and the next two checks
    // then tell which it was.
    EXPECT_TRUE(WaitCounts(**srv, [](const auto& c) { return c.relayed + c.authenticated == 1; }));
    EXPECT_EQ((*srv)->Counts().relayed, strict ? 1 : 0);
    EXPECT_EQ((*srv)->Counts().authenticated, strict ? 0 : 1);
    (*s)->Close();
  }
}

}  // namespace
}  // namespace zanthera::shadowtls
