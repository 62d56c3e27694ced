// HTTPS with HTTP/2 and HTTP/1.1 on 127.0.0.1, reached by real clients:
//
//   curl --http2 / --http1.1 ─┐
//   openssl s_client ─────────┼── TLS (ALPN h2, http/1.1) ── Server ── Router
//   python3 h2 (frames) ──────┘
//
// The certificate is made by openssl for "home.test", which the clients
// resolve to 127.0.0.1.

#include "platform/httpserver/http2.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/hex.h"
#include "core/process.h"
#include "platform/httpserver/router.h"
#include "platform/httpserver/test_server.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::httpserver {
namespace {

using namespace std::chrono_literals;

using testing::kPython;
using testing::ReadFile;
using testing::RunTool;

// What the handlers saw, for the checks after a client is done.
struct Seen {
  std::mutex mu;
  std::set<std::string> peers;  // guarded by mu
  std::vector<std::string> big_outcomes;
  std::atomic<int> arrived{0};
  std::atomic<int> lingering{0};  // /linger handlers running
  std::atomic<int> most{0};       // the most of them at once
};

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Router MakeRouter(Seen& seen) {
  Router r;
  r.Handle("GET", "/hello", [&seen](Request& q, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lock(seen.mu);
      seen.peers.insert(q.remote_addr);
    }
    w.Head().Set("Content-Type", "text/plain");
    (void)co_await w.WriteText(fmt::format("hello v{} tls={}", q.version, q.tls));
  });
  // Holds its reply until `n` requests have arrived.
  r.Handle("GET", "/wait", [&seen](Request& q, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lock(seen.mu);
      seen.peers.insert(q.remote_addr);
    }
    // Arrivals only count up: a handler that saw `n` of them was in
    // progress while all `n` were.
    const int want = std::atoi(q.Query("n").value_or("1").c_str());
    ++seen.arrived;
    for (int i = 0; i < 1000 && seen.arrived.load() < want; ++i) co_await Sleep(10ms);
    (void)co_await w.WriteText(std::to_string(seen.arrived.load()));
  });
  r.Handle("POST", "/echo", [](Request& q, ResponseWriter& w) -> asio::awaitable<void> {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    int64_t total = 0;
    std::vector<char> buf(100000);
    for (;;) {
      auto n = co_await q.body->Read(buf);
      if (!n) {
        co_await Error(w, n.error().Message(), 400);
        co_return;
      }
      if (*n == 0) break;
      EVP_DigestUpdate(sha.get(), buf.data(), *n);
      total += static_cast<int64_t>(*n);
    }
    std::array<uint8_t, 32> d{};
    EVP_DigestFinal_ex(sha.get(), d.data(), nullptr);
    (void)co_await w.WriteText(fmt::format("{} {}", total, core::HexEncode(d)));
  });
  // Work that does not end with its stream (as an offloaded store call):
  // about a second, whatever the stream does meanwhile.
  r.Handle("GET", "/linger", [&seen](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    const int now = ++seen.lingering;
    for (int m = seen.most.load(); now > m && !seen.most.compare_exchange_weak(m, now);) {
    }
    co_await Sleep(1000ms);
    --seen.lingering;
    (void)co_await w.WriteText("done");
  });
  // n bytes of a pattern in 64 KiB writes; the outcome is recorded.
  r.Handle("GET", "/big", [&seen](Request& q, ResponseWriter& w) -> asio::awaitable<void> {
    const int64_t n = std::atoll(q.Query("n").value_or("0").c_str());
    w.Head().Set("Content-Length", std::to_string(n));
    std::string block(64 << 10, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    std::string outcome = "complete";
    for (int64_t sent = 0; sent < n;) {
      size_t k = static_cast<size_t>(std::min<int64_t>(n - sent, static_cast<int64_t>(block.size())));
      auto wr = co_await w.Write(std::span<const char>(block.data(), k));
      if (!wr) {
        outcome = "failed: " + wr.error().Message() + (q.ctx.Done() ? " (canceled)" : "");
        break;
      }
      sent += static_cast<int64_t>(k);
    }
    std::lock_guard lock(seen.mu);
    seen.big_outcomes.push_back(outcome);
  });
  return r;
}

class Http2Test : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* tool : {"curl", "openssl", "python3"}) {
      if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << "needs " << tool << " (scripts/bootstrap installs it)";
    }
    cert_ = dir_ / "cert.pem";
    key_ = dir_ / "key.pem";
    bool ok = false;
    std::string out = RunTool(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key_,
         "-out", cert_, "-days", "2", "-subj", "/CN=home.test", "-addext", "subjectAltName=DNS:home.test"},
        &ok);
    ASSERT_TRUE(ok) << out;
    auto tls = std::make_shared<net::TLSServerConfig>();
    tls->CertificatePEM = ReadFile(cert_);
    tls->KeyPEM = ReadFile(key_);
    tls->MinVersion = net::kVersionTLS12;
    tls_ = tls;
    router_ = MakeRouter(seen_);
    server_ = std::make_unique<testing::TestServer>(router_.Handler(), Options{.max_header_bytes = 16384,
                                                                               .read_header_timeout = 10s,
                                                                               .idle_timeout = 60s,
                                                                               .read_timeout = 30s,
                                                                               .write_timeout = 1s,
                                                                               .tls = tls});
    base_ = "https://home.test:" + std::to_string(server_->port);
  }

  std::vector<std::string> Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "curl",     "-sS", "--max-time", "60",
        "--cacert", cert_, "--resolve",  "home.test:" + std::to_string(server_->port) + ":127.0.0.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  testsupport::TempDir dir_;
  std::string cert_, key_, base_;
  Seen seen_;
  Router router_;
  std::unique_ptr<testing::TestServer> server_;
  std::shared_ptr<net::TLSServerConfig> tls_;
};

TEST_F(Http2Test, NegotiatesEachProtocolAndRefusesOldTLS) {
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {{"--http2"}, "2 hello v20 tls=true"},
      {{"--http1.1"}, "1.1 hello v11 tls=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto argv = Curl(c.flags);
    argv.insert(argv.end(), {"-w", "%{http_version} ", "-o", dir_ / "body", base_ + "/hello"});
    std::string out = RunTool(argv);
    EXPECT_EQ(out + ReadFile(dir_ / "body"), c.want);
  }
  // TLS 1.1 (with a client that would take it) is refused; 1.2 is served.
  const std::string at = "127.0.0.1:" + std::to_string(server_->port);
  bool ok = true;
  std::string old =
      RunTool({"openssl", "s_client", "-connect", at, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-brief"}, &ok);
  EXPECT_FALSE(ok) << old;
  EXPECT_NE(old.find("protocol version"), std::string::npos) << old;
  std::string v12 = RunTool({"openssl", "s_client", "-connect", at, "-tls1_2", "-alpn", "h2"}, &ok);
  EXPECT_NE(v12.find("Protocol  : TLSv1.2"), std::string::npos) << v12;
  EXPECT_NE(v12.find("ALPN protocol: h2"), std::string::npos) << v12;
}

// Every connection shares the server's one TLS context, which issues no
// session tickets: nothing is resumed (and no ticket key waits to be
// rotated). Each handshake is a full one, with TLS 1.2 and 1.3 alike.
TEST_F(Http2Test, IssuesNoSessionTickets) {
  const std::string at = "127.0.0.1:" + std::to_string(server_->port);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const std::string sess = dir_ / (std::string("sess") + version);
    bool ok = false;
    std::string first = RunTool({"sh", "-c",
                                 "sleep 1 | openssl s_client -connect " + at + " -servername home.test " + version +
                                     " -sess_out " + sess + " 2>&1"},
                                &ok);
    EXPECT_TRUE(ok) << first;
    EXPECT_NE(first.find("New, TLSv1."), std::string::npos) << first;
    EXPECT_EQ(first.find("TLS session ticket lifetime hint"), std::string::npos) << first;
    // The client keeps no session when there is nothing to resume it by;
    // one it kept is not taken back.
    if (!std::filesystem::exists(sess)) continue;
    std::string second = RunTool({"sh", "-c",
                                  "sleep 1 | openssl s_client -connect " + at + " -servername home.test " + version +
                                      " -sess_in " + sess + " 2>&1"});
    EXPECT_NE(second.find("New, TLSv1."), std::string::npos) << second;
    EXPECT_EQ(second.find("Reused, TLSv1."), std::string::npos) << second;
  }
}

TEST_F(Http2Test, ServesConcurrentStreamsOnOneConnection) {
  auto argv = Curl({"--http2", "-Z", "--parallel-max", "5", "--no-progress-meter", "-w", "%{http_version}:"});
  for (int i = 0; i < 5; ++i) argv.insert(argv.end(), {"-o", dir_ / std::to_string(i), base_ + "/wait?n=5"});
  std::string out = RunTool(argv);
  EXPECT_EQ(out, "2:2:2:2:2:");
  std::string bodies;
  for (int i = 0; i < 5; ++i) bodies += ReadFile(dir_ / std::to_string(i));
  // Each reply tells how many requests were in progress at its busiest.
  EXPECT_EQ(bodies, "55555");
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.peers.size(), 1u);  // one connection carried them all
}

TEST_F(Http2Test, StreamsLargeBodiesBothWays) {
  // The fixture's 1 s write time-out is for the stalled readers; a large
  // reply under a sanitizer may wait longer than that for curl.
  server_.reset();
  server_ = std::make_unique<testing::TestServer>(router_.Handler(), Options{.max_header_bytes = 16384,
                                                                             .read_header_timeout = 10s,
                                                                             .idle_timeout = 60s,
                                                                             .read_timeout = 30s,
                                                                             .write_timeout = 30s,
                                                                             .tls = tls_});
  base_ = "https://home.test:" + std::to_string(server_->port);
  const std::string up = dir_ / "up.bin";
  {
    std::ofstream f(up, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 12; ++i) {
      for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((j * 31 + i * 7) & 0xff);
      f << chunk;
    }
  }
  std::string data = ReadFile(up);
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  auto post = Curl({"--http2", "--data-binary", "@" + up, base_ + "/echo"});
  EXPECT_EQ(RunTool(post), fmt::format("{} {}", data.size(), core::HexEncode(d)));

  const int64_t big = int64_t{80} << 20;
  auto get = Curl({"--http2", "-o", dir_ / "down.bin", "-w", "%{http_version} %{size_download}",
                   base_ + "/big?n=" + std::to_string(big)});
  EXPECT_EQ(RunTool(get), "2 " + std::to_string(big));
  std::string got = ReadFile(dir_ / "down.bin");
  ASSERT_EQ(static_cast<int64_t>(got.size()), big);
  // Every byte in its place: the reply is framed from the handler's writes
  // into batches that need not end where a frame or a write does.
  std::string block(64 << 10, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  size_t bad = got.size();
  for (size_t at = 0; at < got.size() && bad == got.size(); at += block.size()) {
    if (got.compare(at, block.size(), block) != 0) bad = at;
  }
  EXPECT_EQ(bad, got.size()) << "the 64 KiB piece at this offset differs";
  std::lock_guard lock(seen_.mu);
  ASSERT_EQ(seen_.big_outcomes.size(), 1u);
  EXPECT_EQ(seen_.big_outcomes[0], "complete");
}

// A frame-level client: a reset in mid-download, a stream it stops
// reading, a header list over the limit; each time the connection must
// still serve a plain request afterwards.

// The frame clients' start: a TLS connection with ALPN h2 and the h2
// module's client connection, its preface queued (not yet sent).
constexpr const char* kClientStart = R"PY(
import socket, ssl, sys, time
import h2.connection, h2.config, h2.events, h2.settings
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
ctx.set_alpn_protocols(["h2"])
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30), server_hostname="home.test")
assert sock.selected_alpn_protocol() == "h2"
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
conn.initiate_connection()
def closed_within(seconds):
    # Reads (and drops) what comes: "closed" at the server's end, "open"
    # when it keeps the connection past `seconds`.
    sock.settimeout(seconds)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if not sock.recv(1 << 20):
                return "closed"
        except socket.timeout:
            return "open"
        except (ConnectionError, ssl.SSLError):
            return "closed"
    return "open"
)PY";

// The script of a frame client: the common start, then `body`.
std::string ClientScript(const char* body) { return std::string(kClientStart) + body; }

constexpr const char* kFrameClient = R"PY(
sock.sendall(conn.data_to_send())
def send():
    out = conn.data_to_send()
    if out:
        sock.sendall(out)
def request(path, extra=()):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":path", path), (":authority", "home.test"), (":scheme", "https")] + list(extra), end_stream=True)
    send()
    return sid
def events():
    data = sock.recv(65536)
    if not data:
        raise SystemExit("connection closed")
    evs = conn.receive_data(data)
    send()
    return evs
def fetch(path, extra=()):
    sid, status, body = request(path, extra), None, b""
    deadline = time.time() + 30
    while time.time() < deadline:
        for e in events():
            if getattr(e, "stream_id", None) != sid:
                continue
            if isinstance(e, h2.events.ResponseReceived):
                status = dict(e.headers)[b":status"].decode()
            elif isinstance(e, h2.events.DataReceived):
                body += e.data
                conn.acknowledge_received_data(e.flow_controlled_length, sid)
                send()
            elif isinstance(e, h2.events.StreamEnded):
                return status + " " + body.decode()
            elif isinstance(e, h2.events.StreamReset):
                return "reset %d" % e.error_code
    return "timeout"

sid, got = request("/big?n=1073741824"), 0
while got < (1 << 20):
    for e in events():
        if isinstance(e, h2.events.DataReceived) and e.stream_id == sid:
            got += len(e.data)
            conn.acknowledge_received_data(e.flow_controlled_length, sid)
            send()
conn.reset_stream(sid, error_code=8)
send()
print("after reset:", fetch("/hello"))

# Stop reading one stream: its window is never given back (the
# connection's is), so the server's reply stalls there alone.
sid, reset = request("/big?n=1073741824"), None
deadline = time.time() + 30
while reset is None and time.time() < deadline:
    for e in events():
        if isinstance(e, h2.events.DataReceived) and e.stream_id == sid:
            conn.increment_flow_control_window(e.flow_controlled_length)
            send()
        elif isinstance(e, h2.events.StreamReset) and e.stream_id == sid:
            reset = e.error_code
print("stalled stream reset:", int(reset) if reset is not None else None)
print("after stall:", fetch("/hello"))
print("big header:", fetch("/hello", [("x-big", "a" * 20000)]))
print("after big header:", fetch("/hello"))
)PY";

TEST_F(Http2Test, ResetsStallsAndOversizedHeadersStayWithinTheirStream) {
  if (RunTool({kPython, "-c", "import h2"}).find("FAILED") != std::string::npos) {
    ZA_SKIP_MISSING() << "needs python3-h2 (scripts/bootstrap installs it)";
  }
  const std::string script = dir_ / "client.py";
  std::ofstream(script) << ClientScript(kFrameClient);
  std::string out = RunTool({kPython, script, std::to_string(server_->port), cert_});
  EXPECT_EQ(out,
            "after reset: 200 hello v20 tls=true\n"
            "stalled stream reset: 8\n"
            "after stall: 200 hello v20 tls=true\n"
            "big header: reset 2\n"
            "after big header: 200 hello v20 tls=true\n")
      << out;
  // Both cut downloads ended their handlers with a failed write.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(seen_.mu);
      if (seen_.big_outcomes.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(seen_.mu);
  ASSERT_EQ(seen_.big_outcomes.size(), 2u);
  EXPECT_EQ(seen_.big_outcomes[0], "failed: http2: stream closed (canceled)");
  EXPECT_EQ(seen_.big_outcomes[1], "failed: http2: reply not taken within the write timeout (canceled)");
}

// A client that opens its windows wide, asks for a large reply and then
// never reads the socket: once the server's writes stall past the write
// timeout the connection is closed, not held open behind a blocked write.
constexpr const char* kDeafClient = R"PY(
conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
conn.increment_flow_control_window(2**30)
sid = conn.get_next_available_stream_id()
conn.send_headers(sid, [(":method", "GET"), (":path", "/big?n=1073741824"), (":authority", "home.test"), (":scheme", "https")], end_stream=True)
sock.sendall(conn.data_to_send())
time.sleep(5)
print(closed_within(20))
)PY";

TEST_F(Http2Test, ClosesAConnectionWhosePeerStopsReading) {
  if (RunTool({kPython, "-c", "import h2"}).find("FAILED") != std::string::npos) {
    ZA_SKIP_MISSING() << "needs python3-h2 (scripts/bootstrap installs it)";
  }
  const std::string script = dir_ / "deaf.py";
  std::ofstream(script) << ClientScript(kDeafClient);
  EXPECT_EQ(RunTool({kPython, script, std::to_string(server_->port), cert_}), "closed\n");
}

// Streams opened and reset at once, each starting a handler whose work
// outlives its stream: the handlers still running on one connection stay
// within the stream limit however many streams were reset.
constexpr const char* kResetClient = R"PY(
for i in range(300):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":path", "/linger"), (":authority", "home.test"), (":scheme", "https")], end_stream=True)
    conn.reset_stream(sid, error_code=8)
    sock.sendall(conn.data_to_send())
time.sleep(0.5)
print("sent")
)PY";

TEST_F(Http2Test, ResetStreamsDoNotPileUpHandlers) {
  if (RunTool({kPython, "-c", "import h2"}).find("FAILED") != std::string::npos) {
    ZA_SKIP_MISSING() << "needs python3-h2 (scripts/bootstrap installs it)";
  }
  const std::string script = dir_ / "reset.py";
  std::ofstream(script) << ClientScript(kResetClient);
  EXPECT_EQ(RunTool({kPython, script, std::to_string(server_->port), cert_}), "sent\n");
  for (int i = 0; i < 1000 && seen_.lingering.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen_.lingering.load(), 0);
  EXPECT_GT(seen_.most.load(), 0);
  EXPECT_LE(seen_.most.load(), static_cast<int>(kH2MaxStreams));
}

// A request whose body never ends, answered without reading it: once the
// reply is out the stream is reset with NO_ERROR, so an unfinished request
// cannot keep its stream (and the connection, never idle) open.
constexpr const char* kUnfinishedClient = R"PY(
sock.sendall(conn.data_to_send())
sid = conn.get_next_available_stream_id()
conn.send_headers(sid, [(":method", "GET"), (":path", "/hello"), (":authority", "home.test"), (":scheme", "https")])
conn.send_data(sid, b"x" * 10)
sock.sendall(conn.data_to_send())
sock.settimeout(5)
got, deadline = [], time.time() + 10
while time.time() < deadline:
    try:
        data = sock.recv(65536)
    except socket.timeout:
        break
    if not data:
        break
    for e in conn.receive_data(data):
        if isinstance(e, h2.events.ResponseReceived):
            got.append(dict(e.headers)[b":status"].decode())
        elif isinstance(e, h2.events.StreamEnded):
            got.append("ended")
        elif isinstance(e, h2.events.StreamReset):
            got.append("reset %d" % e.error_code)
    out = conn.data_to_send()
    if out:
        sock.sendall(out)
    if got and got[-1].startswith("reset"):
        break
print(" ".join(got))
)PY";

TEST_F(Http2Test, AnUnfinishedRequestIsResetOnceAnswered) {
  if (RunTool({kPython, "-c", "import h2"}).find("FAILED") != std::string::npos) {
    ZA_SKIP_MISSING() << "needs python3-h2 (scripts/bootstrap installs it)";
  }
  const std::string script = dir_ / "unfinished.py";
  std::ofstream(script) << ClientScript(kUnfinishedClient);
  EXPECT_EQ(RunTool({kPython, script, std::to_string(server_->port), cert_}), "200 ended reset 0\n");
}

// Raw frames over the h2 client's TLS connection: header blocks that each
// name one 4,000-byte table entry 16,000 times (64 MB of fields from 48 KB
// of block), each on a stream of its own. A few are reset; then the
// connection ends with GOAWAY ENHANCE_YOUR_CALM (11), where before every
// block was decoded and the connection kept. A second connection stays
// served throughout.
constexpr const char* kAmplifyClient = R"PY(
import hpack, struct
sock.sendall(conn.data_to_send())
def frame(kind, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload
enc = hpack.Encoder()
head = [(":method", "GET"), (":path", "/hello"), (":authority", "home.test"), (":scheme", "https")]
def block():
    return enc.encode(head + [("x-a", "a" * 4000)] * 16000)
def send_block(sid, b):
    pieces = [b[i:i + 16384] for i in range(0, len(b), 16384)]
    out = b""
    for i, p in enumerate(pieces):
        last = 4 if i == len(pieces) - 1 else 0
        out += frame(1, 1 | last, sid, p) if i == 0 else frame(9, last, sid, p)
    sock.sendall(out)
buf, goaway, sent, closed = b"", None, 0, False
def take():
    # Reads what came within a moment; the GOAWAY's code once one is in.
    global buf, goaway, closed
    try:
        data = sock.recv(65536)
        buf += data
        closed = not data
    except socket.timeout:
        pass
    except (ConnectionError, ssl.SSLError):
        closed = True
    while len(buf) >= 9 and 9 + int.from_bytes(buf[:3], "big") <= len(buf):
        length = int.from_bytes(buf[:3], "big")
        kind, payload = buf[3], buf[9:9 + length]
        buf = buf[9 + length:]
        if kind == 7:
            goaway = int.from_bytes(payload[4:8], "big")
sock.settimeout(0.3)
for n in range(10):
    try:
        send_block(1 + 2 * n, block())
    except (ConnectionError, ssl.SSLError):
        break
    sent += 1
    take()
    if goaway is not None or closed:
        break
for i in range(20):
    if goaway is not None or closed:
        break
    take()
print("goaway", goaway, "after", sent, "blocks")
)PY";

TEST_F(Http2Test, EndsAConnectionThatKeepsSendingOversizedHeaderBlocks) {
  if (RunTool({kPython, "-c", "import h2"}).find("FAILED") != std::string::npos) {
    ZA_SKIP_MISSING() << "needs python3-h2 (scripts/bootstrap installs it)";
  }
  const std::string script = dir_ / "amplify.py";
  std::ofstream(script) << ClientScript(kAmplifyClient);
  std::string out;
  std::thread attacker([&] { out = RunTool({kPython, script, std::to_string(server_->port), cert_}); });
  // A well-behaved client meanwhile.
  std::string probe = RunTool(Curl({"--http2", "-w", " %{http_code}", base_ + "/hello"}));
  attacker.join();
  EXPECT_EQ(probe, "hello v20 tls=true 200");
  EXPECT_TRUE(out.starts_with("goaway 11 after ")) << out;
  const int blocks = std::atoi(out.substr(std::string_view("goaway 11 after ").size()).c_str());
  EXPECT_GE(blocks, 3) << out;
  EXPECT_LE(blocks, 5) << out;
}

// A host field must name what :authority names: the gates of the handlers
// read Host, and it is :authority that the client's connection is for.
constexpr const char* kHostClient = R"PY(
exec(open(sys.argv[3]).read())
conn.config.validate_outbound_headers = False  # the point is to send a mismatch
print("same:", fetch("/hello", [("host", "home.test")]))
print("other:", fetch("/hello", [("host", "evil.test")]))
print("after:", fetch("/hello"))
)PY";

TEST_F(Http2Test, RefusesAHostOtherThanTheAuthority) {
  if (RunTool({kPython, "-c", "import h2"}).find("FAILED") != std::string::npos) {
    ZA_SKIP_MISSING() << "needs python3-h2 (scripts/bootstrap installs it)";
  }
  const std::string helpers = dir_ / "helpers.py";
  // The frame client's helpers without its own scenario.
  std::string frame(kFrameClient);
  std::ofstream(helpers) << frame.substr(0, frame.find("sid, got = request"));
  const std::string script = dir_ / "host.py";
  std::ofstream(script) << ClientScript(kHostClient);
  EXPECT_EQ(RunTool({kPython, script, std::to_string(server_->port), cert_, helpers}),
            "same: 200 hello v20 tls=true\n"
            "other: reset 1\n"
            "after: 200 hello v20 tls=true\n");
}

// A header block begun and never ended (no CONTINUATION follows): no
// handler runs, so the connection is idle and closes after the idle time.
constexpr const char* kHalfHeadClient = R"PY(
import hpack, struct
sock.sendall(conn.data_to_send())
block = hpack.Encoder().encode([(":method", "GET"), (":path", "/hello"), (":authority", "home.test"), (":scheme", "https")])
sock.sendall(struct.pack(">I", len(block))[1:] + bytes([1, 0]) + struct.pack(">I", 1) + block)
print(closed_within(20))
)PY";

TEST_F(Http2Test, AHeaderBlockNeverEndedIdlesOut) {
  if (RunTool({kPython, "-c", "import h2"}).find("FAILED") != std::string::npos) {
    ZA_SKIP_MISSING() << "needs python3-h2 (scripts/bootstrap installs it)";
  }
  auto tls = std::make_shared<net::TLSServerConfig>();
  tls->CertificatePEM = ReadFile(cert_);
  tls->KeyPEM = ReadFile(key_);
  testing::TestServer quick(router_.Handler(), Options{.read_header_timeout = 1s, .idle_timeout = 1s, .tls = tls});
  const std::string script = dir_ / "halfhead.py";
  std::ofstream(script) << ClientScript(kHalfHeadClient);
  EXPECT_EQ(RunTool({kPython, script, std::to_string(quick.port), cert_}), "closed\n");
}

}  // namespace
}  // namespace zanthera::httpserver
