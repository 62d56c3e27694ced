#include "platform/tls13/client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/process.h"
#include "platform/net/listener.h"
#include "platform/net/test_util.h"
#include "platform/tls13/keys.h"
#include "platform/tls13/keyshare.h"
#include "platform/tls13/messages.h"
#include "testing/fakecontrol/test_pki.h"
#include "testing/shadowtls/openssl_server.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::tls13 {
namespace {

using namespace std::chrono_literals;
using net::testsupport::Await;

// `openssl s_server` on loopback, stopped when the value ends.
class OpensslServer {
 public:
  OpensslServer(net::Runtime&, const testsupport::TempDir& dir, std::vector<std::string> extra,
                shadowtls::TlsServerProgram program = shadowtls::TlsServerProgram::kOpenssl, int stdout_fd = -1) {
    auto s = shadowtls::OpensslServer::Start({.program = program,
                                              .cert = dir / "server.pem",
                                              .key = dir / "server.key",
                                              .extra = std::move(extra),
                                              .stdout_fd = stdout_fd});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    if (s) srv_ = std::move(*s);
  }
  std::string Addr() const { return srv_ ? srv_->Addr() : "127.0.0.1:1"; }

 private:
  std::unique_ptr<shadowtls::OpensslServer> srv_;
};

struct Pki {
  testsupport::TempDir dir;
  fakecontrol::TestPKI pki = fakecontrol::GenerateTestPKI();
  Pki() {
    fakecontrol::WriteTestFile(dir / "server.pem", pki.server_cert_pem);
    fakecontrol::WriteTestFile(dir / "server.key", pki.server_key_pem);
  }
};

// A dial deadline that a loaded machine never reaches before the server
// has answered; a handshake that ends on it fails with the deadline's error
// ("tls13: handshake: context deadline exceeded"), not the answer's.
constexpr auto kGenerousDeadline = 60s;

core::Result<std::unique_ptr<Conn>> Dial(net::Runtime& rt, const std::string& addr, const ClientConfig& cfg,
                                         std::chrono::nanoseconds timeout = 5s) {
  return Await(rt, [&]() -> boost::asio::awaitable<core::Result<std::unique_ptr<Conn>>> {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), timeout);
    net::Dialer d(rt.Executor());
    auto s = co_await d.DialContext(ctx, "tcp", addr);
    if (!s) {
      cancel();
      co_return core::Fail(s.error());
    }
    auto c = co_await Handshake(ctx, std::move(*s), cfg);
    cancel();
    co_return c;
  }());
}

std::string ReadLine(net::Runtime& rt, net::Stream& s) {
  std::string out;
  std::vector<std::byte> buf(4096);
  for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i) {
    auto n = Await(rt, s.ReadSome(buf));
    if (!n) ADD_FAILURE() << n.error().Message();
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

TEST(Tls13Client, HandshakesWithOpenssl) {
  net::Runtime rt(2);
  Pki pki;
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    uint16_t want_suite;
    bool want_retry;
    uint16_t want_group = kGroupX25519;
    std::string server_name = "localhost";
  };
  const std::vector<Case> cases = {
      {"AES-128-GCM", {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, 0x1301, false},
      {"AES-256-GCM", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, 0x1302, false},
      {"ChaCha20-Poly1305", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, 0x1303, false},
      {"P-256 only: hello retry", {"-groups", "P-256"}, 0x1301, true, kGroupP256},
      {"IP address checked against the certificate", {}, 0x1301, false, kGroupX25519, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-tls1_3", "-rev"};
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    OpensslServer srv(rt, pki.dir, args);
    auto conn = Dial(rt, srv.Addr(), {.server_name = c.server_name, .root_certificates_pem = pki.pki.ca_cert_pem});
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ((*conn)->Info().suite, c.want_suite);
    EXPECT_EQ((*conn)->Info().retried, c.want_retry);
    EXPECT_EQ((*conn)->Info().group, c.want_group);
    // -rev sends each line back reversed: data went both ways.
    // s_server -rev handles lines up to its buffer size.
    std::string big(1000, 'a');
    big += "bcd\n";
    ASSERT_TRUE(Await(rt, (*conn)->Write(net::testsupport::Bytes(big))).has_value());
    std::string line = ReadLine(rt, **conn);
    std::string want(big.rbegin() + 1, big.rend());
    EXPECT_TRUE(line.compare(0, want.size(), want) == 0) << "got " << line.size() << " bytes back";
    (*conn)->Close();
  }
}

// s_server -stateless answers the first hello with a retry that carries
// only a cookie (or a cookie and a group): the second hello echoes the
// cookie and keeps its share unless another group is asked for. Its
// stateless mode has no -rev, so the data is checked on its output.
TEST(Tls13Client, StatelessServerRetry) {
  net::Runtime rt(2);
  Pki pki;
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    uint16_t want_group;
  };
  const std::vector<Case> cases = {
      {"cookie only: the share stays", {}, kGroupX25519},
      {"cookie and group", {"-groups", "P-256"}, kGroupP256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {"-tls1_3", "-stateless"};
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    {
      OpensslServer srv(rt, pki.dir, args, shadowtls::TlsServerProgram::kOpenssl, out[1]);
      ::close(out[1]);
      auto conn = Dial(rt, srv.Addr(), {.server_name = "localhost", .root_certificates_pem = pki.pki.ca_cert_pem});
      ASSERT_TRUE(conn.has_value()) << conn.error().Message();
      EXPECT_TRUE((*conn)->Info().retried);
      EXPECT_EQ((*conn)->Info().group, c.want_group);
      ASSERT_TRUE(Await(rt, (*conn)->Write(net::testsupport::Bytes("through the retry\n"))).has_value());
      std::string printed;
      char buf[256];
      for (int i = 0; i < 50 && printed.find("through the retry") == std::string::npos; ++i) {
        pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        printed.append(buf, static_cast<size_t>(n));
      }
      EXPECT_NE(printed.find("through the retry"), std::string::npos) << printed;
      (*conn)->Close();
    }
    ::close(out[0]);
  }
}

TEST(Tls13Client, Refusals) {
  net::Runtime rt(2);
  Pki pki;
  Pki other;  // an unrelated CA
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    ClientConfig cfg;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"wrong server name",
       {"-tls1_3"},
       {.server_name = "other.test", .root_certificates_pem = pki.pki.ca_cert_pem},
       "tls13: certificate verification failed: "},
      {"unknown CA",
       {"-tls1_3"},
       {.server_name = "localhost", .root_certificates_pem = other.pki.ca_cert_pem},
       "tls13: certificate verification failed: "},
      {"TLS 1.2 only",
       {"-tls1_2"},
       {.server_name = "localhost", .root_certificates_pem = pki.pki.ca_cert_pem},
       "tls13: server sent alert protocol_version"},
  };
  // The refusal ends the dial: one that waited on would end on the
  // deadline instead, with the deadline's error, however late that comes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer srv(rt, pki.dir, c.server_args);
    auto conn = Dial(rt, srv.Addr(), c.cfg, kGenerousDeadline);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message().rfind(c.want_prefix, 0), 0u) << conn.error().Message();
  }
}

// A server that asks for a client certificate gets an empty Certificate:
// one that only asks goes on, one that requires it ends the connection with
// its alert, which the first read reports.
TEST(Tls13Client, ClientCertificateRequests) {
  net::Runtime rt(2);
  Pki pki;
  using shadowtls::TlsServerProgram;
  struct Case {
    const char* name;
    TlsServerProgram program;
    std::vector<std::string> server_args;
    std::string want_reply;  // to "abc\n"; empty: the read fails
    std::string want_error;
    bool want_retry = false;
  };
  const std::vector<Case> cases = {
      {"openssl, optional", TlsServerProgram::kOpenssl, {"-tls1_3", "-rev", "-verify", "1"}, "cba", ""},
      {"gnutls, optional by default", TlsServerProgram::kGnutls, {"--echo"}, "abc", ""},
      // GnuTLS asks for P-256 with a retry: the hello after it comes with no
      // change_cipher_spec before it, which GnuTLS takes too.
      {"gnutls, optional, after a retry for P-256",
       TlsServerProgram::kGnutls,
       {"--echo", "--priority", "NORMAL:-GROUP-ALL:+GROUP-SECP256R1"},
       "abc",
       "",
       true},
      {"openssl, required",
       TlsServerProgram::kOpenssl,
       {"-tls1_3", "-rev", "-Verify", "1"},
       "",
       "tls13: server sent alert certificate_required (116)"},
      {"gnutls, required",
       TlsServerProgram::kGnutls,
       {"--echo", "--require-client-cert"},
       "",
       "tls13: server sent alert certificate_required (116)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer srv(rt, pki.dir, c.server_args, c.program);
    auto conn = Dial(rt, srv.Addr(), {.server_name = "localhost", .root_certificates_pem = pki.pki.ca_cert_pem});
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_TRUE((*conn)->Info().certificate_requested);
    EXPECT_EQ((*conn)->Info().retried, c.want_retry);
    (void)Await(rt, (*conn)->Write(net::testsupport::Bytes("abc\n")));
    std::vector<std::byte> buf(64);
    std::string got;
    core::Result<size_t> n = size_t{0};
    for (int i = 0; i < 10 && got.size() < 3; ++i) {
      n = Await(rt, (*conn)->ReadSome(buf));
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (c.want_reply.empty()) {
      ASSERT_FALSE(n.has_value()) << "read " << got;
      EXPECT_EQ(n.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      EXPECT_EQ(got.substr(0, 3), c.want_reply);
    }
    (*conn)->Close();
  }
}
// A record the in-process server writes itself under its application
// traffic key, for post-handshake messages libssl never sends.
struct RawRecord {
  uint8_t type;
  Bytes plaintext;
};

// An OpenSSL server in this process, for what s_server cannot be told to
// do: its records carry at most 512 bytes and its session tickets
// `ticket_extra` bytes of application data, so that each ticket spans
// several records. It serves one connection: the handshake, "ok\n", then
// close_notify or a plain close of the socket. Given `raw` records, it
// sends no ticket and writes those records instead of "ok\n", then waits
// for the client to close.
class LibsslServer {
 public:
  LibsslServer(const fakecontrol::TestPKI& pki, size_t ticket_extra, bool close_notify, std::vector<RawRecord> raw = {})
      : ticket_extra_(ticket_extra), close_notify_(close_notify), raw_(std::move(raw)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_send_fragment(ctx_, 512);
    if (!raw_.empty()) {
      // The application key then starts at sequence number 0 for our records.
      SSL_CTX_set_num_tickets(ctx_, 0);
      SSL_CTX_set_app_data(ctx_, this);
      SSL_CTX_set_keylog_callback(ctx_, &LibsslServer::KeyLog);
    }
    BIO* cert = BIO_new_mem_buf(pki.server_cert_pem.data(), static_cast<int>(pki.server_cert_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    BIO* key = BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, x), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, k), 1);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
    SSL_CTX_set_session_ticket_cb(ctx_, &LibsslServer::AddTicketData, nullptr, this);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LibsslServer() {
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static int AddTicketData(SSL* s, void* arg) {
    auto* self = static_cast<LibsslServer*>(arg);
    const std::string data(self->ticket_extra_, 't');
    return SSL_SESSION_set1_ticket_appdata(SSL_get0_session(s), data.data(), data.size());
  }
  void Serve() {
    pollfd p{.fd = listen_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) != 1) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      if (!raw_.empty()) {
        WriteRaw(ssl, fd);
      } else if (SSL_write(ssl, "ok\n", 3) == 3 && close_notify_) {
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }
  // The server's first application traffic secret, as libssl logs it.
  static void KeyLog(const SSL* ssl, const char* line) {
    auto* self = static_cast<LibsslServer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    const std::string l = line;
    const std::string label = "SERVER_TRAFFIC_SECRET_0 ";
    if (l.rfind(label, 0) != 0) return;
    const std::string hex = l.substr(l.rfind(' ') + 1);
    self->server_secret_.clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      self->server_secret_.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  void WriteRaw(SSL* ssl, int fd) {
    const Suite* suite = FindSuite(static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl))));
    if (!suite || server_secret_.size() != suite->hash_len) {
      ADD_FAILURE() << "no server traffic secret";
      return;
    }
    RecordProtector out(*suite, TrafficKeysFor(*suite, server_secret_));
    for (const auto& r : raw_) {
      auto rec = out.Seal(r.type, r.plaintext);
      ASSERT_TRUE(rec.has_value()) << rec.error().Message();
      if (::send(fd, rec->data(), rec->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rec->size())) return;
    }
    // Until the client closes (or the 5 s receive timeout).
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  size_t ticket_extra_;
  bool close_notify_;
  std::vector<RawRecord> raw_;
  Bytes server_secret_;  // written by the handshake, on the server's thread
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Session tickets that span records are put together (and dropped); the
// end of the connection after the handshake is reported as such.
TEST(Tls13Client, AfterTheHandshake) {
  net::Runtime rt(2);
  const fakecontrol::TestPKI pki = fakecontrol::GenerateTestPKI();
  struct Case {
    const char* name;
    size_t ticket_extra;
    bool close_notify;
    std::string want_end;  // empty: a clean end of stream
  };
  const std::vector<Case> cases = {
      {"tickets of one record, close_notify", 0, true, ""},
      {"tickets over several records, close_notify", 3000, true, ""},
      {"the largest ticket OpenSSL writes", 60000, true, ""},
      {"closed without close_notify", 0, false, "tls13: connection closed by the server after the handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibsslServer srv(pki, c.ticket_extra, c.close_notify);
    auto conn = Dial(rt, srv.Addr(), {.server_name = "localhost", .root_certificates_pem = pki.ca_cert_pem});
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ(ReadLine(rt, **conn), "ok\n");
    std::vector<std::byte> buf(64);
    auto end = Await(rt, (*conn)->ReadSome(buf));
    if (c.want_end.empty()) {
      ASSERT_TRUE(end.has_value()) << end.error().Message();
      EXPECT_EQ(*end, 0u);
    } else {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().Message(), c.want_end);
    }
    (*conn)->Close();
  }
}

// Post-handshake messages as records may cut them: a ticket is put back
// together wherever it is cut; one declared over the largest size a ticket
// may have is refused as soon as its header is there (the rest never
// comes); what may not come between or after the pieces is refused.
TEST(Tls13Client, PostHandshakeMessages) {
  net::Runtime rt(2);
  const fakecontrol::TestPKI pki = fakecontrol::GenerateTestPKI();
  // Lifetime, age add, a 1-byte nonce, an 8-byte ticket, no extensions.
  const Bytes ticket = {4, 0, 0, 22,  0,   0,   0x1c, 0x20, 1,   2,   3,   4, 1,
                        0, 0, 8, 't', 't', 't', 't',  't',  't', 't', 't', 0, 0};
  ASSERT_EQ(ticket.size(), 4u + 22u);
  auto part = [&](size_t from, size_t to) { return Bytes(ticket.begin() + from, ticket.begin() + to); };
  auto hs = [](Bytes b) { return RawRecord{kContentHandshake, std::move(b)}; };
  const RawRecord data{kContentApplicationData, {'o', 'k', '\n'}};
  struct Case {
    const char* name;
    std::vector<RawRecord> records;
    std::string want_error;  // empty: "ok\n" is read
  };
  const std::vector<Case> cases = {
      {"ticket cut in its body", {hs(part(0, 10)), hs(part(10, 26)), data}, ""},
      {"ticket cut in its header", {hs(part(0, 2)), hs(part(2, 26)), data}, ""},
      {"ticket in three records, another after it",
       {hs(part(0, 1)), hs(part(1, 25)),
        [&] {
          Bytes b = part(25, 26);
          b.insert(b.end(), ticket.begin(), ticket.end());
          return hs(b);
        }(),
        data},
       ""},
      // 131,338 bytes declared: one more than the largest ticket.
      {"ticket over the size limit", {hs({4, 0x02, 0x01, 0x0a})}, "tls13: handshake message too large"},
      {"ticket interrupted by data",
       {hs(part(0, 10)), data},
       "tls13: post-handshake message interrupted by another record"},
      {"a Finished after the handshake", {hs({20, 0, 0, 1, 0})}, "tls13: unexpected handshake message 20"},
      {"key update with a longer body", {hs({24, 0, 0, 2, 0, 0})}, "tls13: malformed key update"},
      {"handshake data after a key update",
       {hs({24, 0, 0, 1, 0, 4, 0})},
       "tls13: handshake data after a key update in the same record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibsslServer srv(pki, 0, false, c.records);
    auto conn = Dial(rt, srv.Addr(), {.server_name = "localhost", .root_certificates_pem = pki.ca_cert_pem});
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    // The server holds the connection for up to 5 s after its records: a
    // client that waited for more would end with the server's close
    // instead. The timeout only keeps a broken client from hanging here.
    (*conn)->SetReadTimeout(10s);
    if (c.want_error.empty()) {
      EXPECT_EQ(ReadLine(rt, **conn), "ok\n");
    } else {
      std::vector<std::byte> buf(64);
      auto n = Await(rt, (*conn)->ReadSome(buf));
      ASSERT_FALSE(n.has_value()) << "read " << (n ? *n : 0) << " bytes";
      EXPECT_EQ(n.error().Message(), c.want_error);
    }
    (*conn)->Close();
  }
}

// A CA (P-256) and a "localhost" certificate it signed whose key openssl
// genpkey makes from `keyargs`, written as server.pem and server.key.
std::string MakeCertificate(const testsupport::TempDir& dir, const std::vector<std::string>& keyargs) {
  auto run = [](std::vector<std::string> argv) {
    auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = std::move(argv)});
    if (!r) ADD_FAILURE() << r.error().Message();
  };
  const std::string d = dir.Path();
  fakecontrol::WriteTestFile(d + "/ext.cnf", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       d + "/ca.key", "-out", d + "/ca.pem", "-subj", "/CN=key kind test CA", "-days", "2"});
  std::vector<std::string> gen = {"openssl", "genpkey"};
  gen.insert(gen.end(), keyargs.begin(), keyargs.end());
  gen.insert(gen.end(), {"-out", d + "/server.key"});
  run(gen);
  run({"openssl", "req", "-new", "-key", d + "/server.key", "-subj", "/CN=localhost", "-out", d + "/server.csr"});
  run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", d + "/server.pem"});
  std::ifstream in(d + "/ca.pem");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The server's CertificateVerify is checked for each kind of key a
// certificate may carry; each kind signs with its own scheme.
TEST(Tls13Client, CertificateKeyKinds) {
  net::Runtime rt(2);
  struct Case {
    const char* name;
    std::vector<std::string> keyargs;
    uint16_t want_scheme;
  };
  const std::vector<Case> cases = {
      {"RSA key: RSA-PSS with rsaEncryption", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, 0x0804},
      {"RSA-PSS key", {"-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048"}, 0x0809},
      {"Ed25519 key", {"-algorithm", "ED25519"}, 0x0807},
      {"P-384 key", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, 0x0503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string ca = MakeCertificate(dir, c.keyargs);
    ASSERT_FALSE(ca.empty());
    OpensslServer srv(rt, dir, {"-tls1_3", "-rev"});
    auto conn = Dial(rt, srv.Addr(), {.server_name = "localhost", .root_certificates_pem = ca});
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ((*conn)->Info().signature_scheme, c.want_scheme);
    ASSERT_TRUE(Await(rt, (*conn)->Write(net::testsupport::Bytes("abc\n"))).has_value());
    EXPECT_EQ(ReadLine(rt, **conn).substr(0, 3), "cba");
    (*conn)->Close();
  }
}

// A server of ours that answers each ClientHello with fixed bytes, then
// either closes or keeps the connection open until it is destroyed. Its
// accept loop may still be between two steps when the server is destroyed:
// the loop owns the state it uses, and a connection it would keep after that
// is closed instead.
class CannedServer {
 public:
  CannedServer(net::Runtime& rt, std::string reply, bool close_after) : state_(std::make_shared<State>()) {
    auto l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    state_->listener = std::move(*l);
    boost::asio::co_spawn(rt.Executor(), Serve(state_, std::move(reply), close_after), boost::asio::detached);
  }
  ~CannedServer() {
    state_->listener->Close();
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    for (auto& s : state_->held) s->Close();
    state_->held.clear();
  }
  std::string Addr() const { return state_->listener->Addr().String(); }
  // How many connections it keeps open after answering.
  size_t Held() {
    std::lock_guard lock(state_->mu);
    return state_->held.size();
  }

 private:
  struct State {
    std::unique_ptr<net::Listener> listener;
    std::mutex mu;
    bool stopped = false;                            // guarded by mu
    std::vector<std::unique_ptr<net::Stream>> held;  // guarded by mu
  };

  static boost::asio::awaitable<void> Serve(std::shared_ptr<State> self, std::string reply, bool close_after) {
    for (;;) {
      auto s = co_await self->listener->Accept();
      if (!s) co_return;
      // The ClientHello: one record.
      std::vector<std::byte> head(5);
      size_t got = 0;
      while (got < head.size()) {
        auto n = co_await (*s)->ReadSome(std::span(head).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
      }
      size_t left = got == 5 ? (size_t(head[3]) << 8 | size_t(head[4])) : 0;
      std::vector<std::byte> body(4096);
      while (left > 0) {
        auto n = co_await (*s)->ReadSome(std::span(body).first(std::min(left, body.size())));
        if (!n || *n == 0) break;
        left -= *n;
      }
      auto w = co_await (*s)->Write(net::testsupport::Bytes(reply));
      (void)w;
      std::lock_guard lock(self->mu);
      if (close_after || self->stopped) {
        (*s)->Close();
        continue;
      }
      self->held.push_back(std::move(*s));
    }
  }

  std::shared_ptr<State> state_;
};

std::string Hex(const char* hex) {
  std::string out;
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    while (*p == ' ') ++p;
    out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return out;
}

// The descriptor count once the runtime has run the closes posted to it:
// unchanged for half a second (at most ten seconds).
int SettledFds() {
  int n = net::testsupport::CountFds();
  for (int same = 0, i = 0; same < 10 && i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    const int m = net::testsupport::CountFds();
    same = m == n ? same + 1 : 0;
    n = m;
  }
  return n;
}

// Malformed answers end the dial with a clear error of their own, long
// before its deadline, and leave no descriptor behind. An answer cut short
// on a connection kept open waits for the deadline, which the test moves.
TEST(Tls13Client, MalformedServerRecords) {
  net::Runtime rt(2);
  struct Case {
    const char* name;
    std::string reply;
    bool close_after;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"truncated record, connection kept open", Hex("16030300640200005c0303"), false,
       "tls13: handshake: context deadline exceeded"},
      {"truncated record, then closed", Hex("16030300640200005c0303"), true,
       "tls13: connection closed by the server during the handshake"},
      {"oversized record", Hex("1603034200") + std::string(64, 'x'), true, "tls13: record overflow"},
      {"wrong content type", Hex("3003030002 0100"), true, "tls13: unexpected record type 48"},
      {"application data before the server hello", Hex("1703030003 010203"), true, "tls13: unexpected record type 23"},
      {"alert", Hex("1503030002 0228"), true, "tls13: server sent alert handshake_failure (40)"},
      {"malformed alert", Hex("1503030003 022800"), true, "tls13: malformed alert"},
      {"empty handshake record", Hex("1603030000"), true, "tls13: empty record"},
      {"handshake length over the limit", Hex("1603030004 02ffffff"), true, "tls13: handshake message too large"},
      {"server hello shorter than its header says", Hex("1603030008 02000010 03030000"), true,
       "tls13: connection closed by the server during the handshake"},
      {"server hello with a body too short", Hex("1603030006 02000002 0303"), true, "tls13: malformed server hello"},
      {"another handshake message first", Hex("1603030004 0b000000"), true, "tls13: expected a server hello"},
  };
  // Runtime threads, the listener and whatever the first dial loads stay.
  {
    CannedServer warm(rt, Hex("1503030002 0228"), true);
    (void)Dial(rt, warm.Addr(), {.server_name = "localhost"}, kGenerousDeadline);
  }
  const int before = SettledFds();  // the warm-up's closes are posted
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer srv(rt, c.reply, c.close_after);
    core::Result<std::unique_ptr<Conn>> conn;
    if (c.close_after) {
      conn = Dial(rt, srv.Addr(), {.server_name = "localhost"}, kGenerousDeadline);
    } else {
      // The deadline is on a clock the test moves once the server has
      // answered: the client then waits for the rest of the record.
      core::FakeClock clock;
      auto dial = std::async(std::launch::async,
                             [&] { return Dial(rt, srv.Addr(), {.server_name = "localhost"}, kGenerousDeadline); });
      EXPECT_TRUE(testsupport::WaitFor([&] { return srv.Held() == 1; }, 30s)) << "the server never answered";
      EXPECT_NE(dial.wait_for(200ms), std::future_status::ready) << "the dial ended before its deadline";
      clock.Advance(kGenerousDeadline);
      conn = dial.get();
    }
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message().rfind(c.want, 0), 0u) << conn.error().Message();
  }
  EXPECT_EQ(net::testsupport::FdsSettleAt(before), before);
}

// A server of ours that answers the first ClientHello with `retry` and
// keeps the second one the client sends, then closes.
class RetryServer {
 public:
  explicit RetryServer(std::string retry) : retry_(std::move(retry)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RetryServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The two hellos' handshake messages; call after the dial ended.
  std::vector<Bytes> Hellos() {
    thread_.join();
    return hellos_;
  }

 private:
  // One record's body, or empty when the connection ends first.
  static Bytes ReadRecord(int fd, uint8_t& type) {
    uint8_t head[5];
    if (!ReadFull(fd, head, sizeof head)) return {};
    type = head[0];
    Bytes body(size_t{head[3]} << 8 | head[4]);
    if (!ReadFull(fd, body.data(), body.size())) return {};
    return body;
  }
  static bool ReadFull(int fd, uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void Serve() {
    pollfd p{.fd = listen_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) != 1) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t type = 0;
    hellos_.push_back(ReadRecord(fd, type));
    if (::send(fd, retry_.data(), retry_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(retry_.size())) {
      // The second hello; a change_cipher_spec before it is skipped.
      for (int i = 0; i < 2; ++i) {
        Bytes body = ReadRecord(fd, type);
        if (body.empty() || type == kContentHandshake) {
          hellos_.push_back(std::move(body));
          break;
        }
      }
    }
    ::close(fd);
  }

  std::string retry_;
  int listen_ = -1;
  int port_ = 0;
  std::vector<Bytes> hellos_;  // written by the server's thread until it ends
  std::thread thread_;
};

// A ClientHello cut at its extensions: what comes before them, and each
// extension's body by type.
struct SplitHello {
  Bytes head;
  std::map<uint16_t, Bytes> exts;
};
SplitHello Split(const Bytes& hello) {
  SplitHello out;
  Reader r(ByteView(hello).subspan(std::min<size_t>(4, hello.size())));
  ByteView skip, exts;
  if (!r.Take(2 + 32, skip) || !r.Vec(1, skip) || !r.Vec(2, skip) || !r.Vec(1, skip)) return out;
  out.head.assign(hello.begin(), hello.end() - static_cast<std::ptrdiff_t>(r.Left()));
  out.head.erase(out.head.begin(), out.head.begin() + 4);  // the lengths differ
  if (!r.Vec(2, exts)) return out;
  Reader e(exts);
  uint16_t type = 0;
  ByteView data;
  while (e.U16(type) && e.Vec(2, data)) out.exts[type] = Bytes(data.begin(), data.end());
  return out;
}

// The hello after a retry is the first one with the retry's cookie echoed;
// its key share is the same unless the retry names a group, and then it is
// one share of that group.
TEST(Tls13Client, HelloAfterARetry) {
  net::Runtime rt(2);
  const Bytes sid(32, 0x42);
  // A HelloRetryRequest for session id `sid`, suite TLS_AES_128_GCM_SHA256,
  // TLS 1.3, the cookie ab cd and `more` extensions.
  auto retry = [](const std::string& more) {
    const std::string exts = Hex("002b 0002 0304 002c 0004 0002abcd") + more;
    std::string body =
        Hex("0303 cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c 20"
            "4242424242424242424242424242424242424242424242424242424242424242 1301 00");
    body += static_cast<char>(exts.size() >> 8);
    body += static_cast<char>(exts.size());
    body += exts;
    std::string msg = {'\x02', '\0', static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
    msg += body;
    std::string rec = Hex("160303");
    rec += static_cast<char>(msg.size() >> 8);
    rec += static_cast<char>(msg.size());
    return rec + msg;
  };
  struct Case {
    const char* name;
    std::string more;     // extensions of the retry after the cookie
    uint16_t want_group;  // of the second hello's one share
    bool same_share;
  };
  const std::vector<Case> cases = {
      {"cookie only", "", kGroupX25519, true},
      {"cookie and P-256", Hex("0033 0002 0017"), kGroupP256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetryServer srv(retry(c.more));
    ClientConfig cfg{.server_name = "localhost", .session_id = [&](ByteView) { return sid; }};
    auto conn = Dial(rt, srv.Addr(), cfg);
    ASSERT_FALSE(conn.has_value());  // the server closes after the second hello
    const std::vector<Bytes> hellos = srv.Hellos();
    ASSERT_EQ(hellos.size(), 2u);
    ASSERT_FALSE(hellos[1].empty()) << "no second hello: " << conn.error().Message();
    SplitHello first = Split(hellos[0]), second = Split(hellos[1]);
    EXPECT_EQ(second.head, first.head);  // random, session id, suites
    EXPECT_EQ(first.exts.count(44), 0u);
    EXPECT_EQ(second.exts[44], (Bytes{0, 2, 0xab, 0xcd}));
    ASSERT_TRUE(first.exts.count(51) && second.exts.count(51));
    if (c.same_share) {
      EXPECT_EQ(second.exts[51], first.exts[51]);
    } else {
      Reader shares(second.exts[51]);
      ByteView list, key;
      uint16_t group = 0;
      ASSERT_TRUE(shares.Vec(2, list) && shares.Empty());
      Reader entry(list);
      ASSERT_TRUE(entry.U16(group) && entry.Vec(2, key) && entry.Empty());
      EXPECT_EQ(group, c.want_group);
      EXPECT_EQ(key.size(), 65u);  // an uncompressed P-256 point
    }
    // Nothing else changed.
    second.exts.erase(44);
    second.exts.erase(51);
    first.exts.erase(51);
    EXPECT_EQ(second.exts, first.exts);
  }
}

}  // namespace
}  // namespace zanthera::tls13
