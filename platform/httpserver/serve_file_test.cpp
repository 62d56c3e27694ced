// ServeFile over every transport the server speaks, reached by real
// clients on 127.0.0.1:
//
//   curl (plain HTTP/1.1) ────────────────── Server (plain) ─┐
//   curl --http1.1 / --http2 ─┐                               ├── GET /file: ServeFile of one file,
//   python3 h2 (frames) ──────┼── TLS (h2, http/1.1) ── Server ┘   each piece counted and checked
//   python3 ssl ──────────────┘
//
// The certificate is made by openssl for "home.test", which the clients
// resolve to 127.0.0.1. The file is larger than several of the pieces the
// connection reads (or hands to the kernel) at once, and not a multiple of
// them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "platform/httpserver/content.h"
#include "platform/httpserver/router.h"
#include "platform/httpserver/test_server.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::httpserver {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPiece = 1 << 20;  // what ServeFile checks at a time

using testing::kPython;
using testing::ReadFile;
using testing::RunTool;

// This process's resident memory in KiB.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A pattern that differs from piece to piece and never repeats at a power
// of two, so a piece sent at the wrong offset shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  return s;
}

class ServeFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* tool : {"curl", "openssl"}) {
      if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << "needs " << tool << " (scripts/bootstrap installs it)";
    }
    bool ok = false;
    std::string out = RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-nodes", "-keyout", dir_ / "key.pem", "-out", dir_ / "cert.pem", "-days", "2", "-subj",
                               "/CN=home.test", "-addext", "subjectAltName=DNS:home.test"},
                              &ok);
    ASSERT_TRUE(ok) << out;
    WriteData(kSize);
    router_.Handle("GET", "/file", [this](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        co_await Error(w, "no file", 500);
        co_return;
      }
      FileBody body{.fd = fd,
                    .allowed =
                        [this] {
                          const int n = ++pieces_;
                          if (n == 2 && !second_check_.empty()) std::ofstream(second_check_) << "asked";
                          if (slow_check_) std::this_thread::sleep_for(200ms);
                          const bool ok = n <= refuse_after_.load();
                          ++checks_ended_;
                          return ok;
                        },
                    .pieces_per_check = pieces_per_check_.load()};
      co_await ServeFile(w, r, "data.bin", st.st_mtime, st.st_size, std::move(body));
      ended_at_return_ = checks_ended_.load();
      ::close(fd);
    });
    auto tls = std::make_shared<net::TLSServerConfig>();
    tls->CertificatePEM = ReadFile(dir_ / "cert.pem");
    tls->KeyPEM = ReadFile(dir_ / "key.pem");
    const Options opts{.read_header_timeout = 10s, .idle_timeout = 60s, .write_timeout = 30s};
    plain_ = std::make_unique<testing::TestServer>(router_.Handler(), opts);
    Options secure = opts;
    secure.tls = tls;
    tls_ = std::make_unique<testing::TestServer>(router_.Handler(), secure);
  }

  void WriteData(size_t n) {
    data_ = Pattern(n);
    std::ofstream(file_, std::ios::binary) << data_;
  }

  // curl's arguments for `transport` ("http", "https-h1", "https-h2") up
  // to the URL of /file.
  std::vector<std::string> Curl(const std::string& transport, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "--cacert", dir_ / "cert.pem"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (transport == "http") {
      argv.push_back("http://127.0.0.1:" + std::to_string(plain_->port) + "/file");
    } else {
      argv.insert(argv.end(), {transport == "https-h2" ? "--http2" : "--http1.1", "--resolve",
                               "home.test:" + std::to_string(tls_->port) + ":127.0.0.1",
                               "https://home.test:" + std::to_string(tls_->port) + "/file"});
    }
    return argv;
  }

  // The script of an h2 frame client: a TLS connection with ALPN h2 to the
  // TLS server, then `body`.
  std::string H2Script(const std::string& body) {
    return std::string(R"PY(
import socket, ssl, sys, time
import h2.connection, h2.config, h2.events, h2.settings
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
ctx.set_alpn_protocols(["h2"])
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30), server_hostname="home.test")
assert sock.selected_alpn_protocol() == "h2"
)PY") + body;
  }

  // The h2 client of TheNextCheckRunsWhileAPieceGoesOut.
  void SecondCheckStartsWithinTheWindow();

  static constexpr size_t kSize = 5 * kPiece + 12345;
  testsupport::TempDir dir_;
  std::string file_ = dir_ / "data.bin";
  std::string data_;
  std::atomic<int> pieces_{0};
  std::atomic<int> refuse_after_{1 << 30};  // pieces passed before the check says no
  std::string second_check_;                // when set, the second check makes this file
  std::atomic<int> pieces_per_check_{1};
  std::atomic<bool> slow_check_{false};   // each check takes 200 ms
  std::atomic<int> checks_ended_{0};      // checks that returned
  std::atomic<int> ended_at_return_{-1};  // checks_ended_ when ServeFile returned
  Router router_;
  std::unique_ptr<testing::TestServer> plain_, tls_;
};

struct Part {
  int64_t start, length;
};

TEST_F(ServeFileTest, RangesAcrossPieceBoundariesOnEveryTransport) {
  const int64_t size = static_cast<int64_t>(kSize);
  struct Case {
    std::string range;  // "" for none
    int status;
    std::vector<Part> parts;  // one: the body; several: multipart
  } cases[] = {
      {"", 200, {{0, size}}},
      {"bytes=0-", 206, {{0, size}}},
      {"bytes=1048000-1049999", 206, {{1048000, 2000}}},     // across the first piece's end
      {"bytes=262000-786999", 206, {{262000, 525000}}},      // across reads of a piece
      {"bytes=-70000", 206, {{size - 70000, 70000}}},        // the short last piece and the one before
      {"bytes=1048570-3145740", 206, {{1048570, 2097171}}},  // three pieces, none whole
      {"bytes=1048570-1048580,3145720-3145740,5242870-5242890", 206, {{1048570, 11}, {3145720, 21}, {5242870, 21}}},
  };
  for (const char* transport : {"http", "https-h1", "https-h2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(transport) + " " + c.range);
      pieces_ = 0;
      std::vector<std::string> extra = {"-o", dir_ / "got", "-w", "%{http_code}"};
      if (!c.range.empty()) extra.insert(extra.end(), {"-H", "Range: " + c.range});
      EXPECT_EQ(RunTool(Curl(transport, extra)), std::to_string(c.status));
      const std::string got = ReadFile(dir_ / "got");
      int want_pieces = 0;
      for (const auto& p : c.parts) want_pieces += static_cast<int>((p.length + kPiece - 1) / kPiece);
      EXPECT_EQ(pieces_.load(), want_pieces) << "every piece passes the owner's check once";
      if (c.parts.size() == 1) {
        const Part& p = c.parts[0];
        ASSERT_EQ(got.size(), static_cast<size_t>(p.length));
        EXPECT_TRUE(got == data_.substr(static_cast<size_t>(p.start), static_cast<size_t>(p.length)))
            << "the body differs from the file's bytes";
        continue;
      }
      size_t at = 0;
      for (const auto& p : c.parts) {
        const std::string head = fmt::format("Content-Range: bytes {}-{}/{}", p.start, p.start + p.length - 1, size);
        at = got.find(head, at);
        ASSERT_NE(at, std::string::npos) << head << " missing in order";
        at = got.find("\r\n\r\n", at);
        ASSERT_NE(at, std::string::npos);
        at += 4;
        EXPECT_EQ(got.substr(at, static_cast<size_t>(p.length)),
                  data_.substr(static_cast<size_t>(p.start), static_cast<size_t>(p.length)));
        at += static_cast<size_t>(p.length);
      }
    }
  }
}

// The owner's check refusing a piece cuts the reply there: the client sees
// an incomplete body on every transport, never a short one that looks
// whole, and no piece after it goes out.
TEST_F(ServeFileTest, ARefusedPieceCutsTheReply) {
  struct Case {
    const char* transport;
    int curl_exit;  // 18: partial file; 92: the HTTP/2 stream was reset
  } cases[] = {{"http", 18}, {"https-h1", 18}, {"https-h2", 92}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    pieces_ = 0;
    refuse_after_ = 2;  // the third piece is refused
    auto argv = Curl(c.transport, {"-o", dir_ / "got"});
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 60s);
    auto r = core::RunCombinedOutput(ctx, core::Command{.argv = argv});
    cancel();
    EXPECT_EQ(pieces_.load(), 3) << "nothing is asked for after the refusal";
    ASSERT_FALSE(r);
    auto* f = r.error().Find<core::ProcessFailure>();
    ASSERT_NE(f, nullptr) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "exit status " + std::to_string(c.curl_exit)) << f->output;
    const std::string got = ReadFile(dir_ / "got");
    EXPECT_LE(got.size(), static_cast<size_t>(2 * kPiece)) << "only the pieces passed went out";
    EXPECT_TRUE(got == data_.substr(0, got.size()));
  }
}

// A check runs on the blocking pool and uses its owner's state, so none
// may still run once ServeFile returned: not for a file of pieces, nor for
// an empty one, which has no piece to check.
TEST_F(ServeFileTest, NoCheckOutlivesTheReply) {
  slow_check_ = true;
  pieces_per_check_ = 2;
  for (const size_t size : {size_t{0}, size_t{1}, size_t{3 * kPiece + 1}}) {
    for (const char* transport : {"http", "https-h2"}) {
      SCOPED_TRACE(fmt::format("{} bytes over {}", size, transport));
      WriteData(size);
      pieces_ = 0;
      checks_ended_ = 0;
      ended_at_return_ = -1;
      EXPECT_EQ(RunTool(Curl(transport, {"-o", dir_ / "got", "-w", "%{http_code}"})), "200");
      EXPECT_TRUE(ReadFile(dir_ / "got") == data_);
      ASSERT_TRUE(testsupport::WaitFor([&] { return ended_at_return_.load() >= 0; }, 10s));
      // Long enough for a check left behind to have started.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(pieces_.load(), ended_at_return_.load()) << "a check ran on after the reply";
      EXPECT_EQ(pieces_.load(), size == 0 ? 0 : size == 1 ? 1 : 2);
    }
  }
}

// The owner's check for a piece runs while the pieces ahead of it go out:
// an HTTP/2 client that opens no more than 1,000 bytes of window (so the
// first piece cannot leave) still sees the second check start, whether
// every piece is checked or every fourth.
TEST_F(ServeFileTest, TheNextCheckRunsWhileAPieceGoesOut) {
  if (RunTool({kPython, "-c", "import h2"}).find("FAILED") != std::string::npos) {
    ZA_SKIP_MISSING() << "needs python3-h2 (scripts/bootstrap installs it)";
  }
  for (const int per_check : {1, 4}) {
    SCOPED_TRACE(per_check);
    pieces_per_check_ = per_check;
    pieces_ = 0;
    second_check_ = dir_ / ("second-check-" + std::to_string(per_check));
    SecondCheckStartsWithinTheWindow();
  }
  // The whole file checked every fourth piece: its first and fifth.
  second_check_.clear();
  pieces_ = 0;
  EXPECT_EQ(RunTool(Curl("http", {"-o", dir_ / "got", "-w", "%{http_code}"})), "200");
  EXPECT_TRUE(ReadFile(dir_ / "got") == data_);
  EXPECT_EQ(pieces_.load(), 2);
}

void ServeFileTest::SecondCheckStartsWithinTheWindow() {
  const std::string script = dir_ / "ahead.py";
  std::ofstream(script) << H2Script(R"PY(
import os
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
conn.initiate_connection()
conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1000})
sid = conn.get_next_available_stream_id()
conn.send_headers(sid, [(":method", "GET"), (":path", "/file"), (":authority", "home.test"), (":scheme", "https")], end_stream=True)
sock.sendall(conn.data_to_send())
sock.settimeout(0.05)
got, deadline = 0, time.time() + 10
while time.time() < deadline and not os.path.exists(sys.argv[3]):
    try:
        data = sock.recv(1 << 16)
    except socket.timeout:
        continue
    if not data:
        break
    for e in conn.receive_data(data):
        if isinstance(e, h2.events.DataReceived):
            got += len(e.data)
    out = conn.data_to_send()
    if out:
        sock.sendall(out)
print("second check:", os.path.exists(sys.argv[3]), "within the window:", got <= 1000)
)PY");
  const std::string out = RunTool({kPython, script, std::to_string(tls_->port), dir_ / "cert.pem", second_check_});
  EXPECT_EQ(out, "second check: True within the window: True\n") << "the second check waited for the first piece to go";
}

// A client that reads slowly holds the reply back: the server keeps a few
// pieces in flight, not the file, on every transport.
TEST_F(ServeFileTest, ASlowReaderKeepsTheServersMemoryBounded) {
  WriteData(size_t{160} << 20);
  for (const char* transport : {"http", "https-h1", "https-h2"}) {
    SCOPED_TRACE(transport);
    const long before = RssKiB();
    std::atomic<bool> done{false};
    long peak = before;
    std::thread sampler([&] {
      while (!done.load()) {
        peak = std::max(peak, RssKiB());
        std::this_thread::sleep_for(20ms);
      }
    });
    // About 12 MiB in 3 s; curl ends it with exit status 28 (time-out).
    auto argv = Curl(transport, {"--limit-rate", "4M", "-o", dir_ / "got"});
    argv[3] = "3";
    (void)RunTool(argv);
    done = true;
    sampler.join();
    const size_t got = ReadFile(dir_ / "got").size();
    EXPECT_GT(got, size_t{1} << 20) << "the download was under way";
    EXPECT_LT(got, data_.size()) << "and far from done";
    EXPECT_LT(peak - before, 24L << 10) << "KiB held while the client read slowly";
  }
}

// A peer with a tiny window gets DATA frames no larger than its window
// allows and still every byte, without a stall; a peer that takes larger
// frames gets frames of its frame size. The h2 module enforces both
// limits itself: a frame over either ends the script with an error.
TEST_F(ServeFileTest, Http2FramesFollowThePeersWindowAndFrameSize) {
  if (RunTool({kPython, "-c", "import h2"}).find("FAILED") != std::string::npos) {
    ZA_SKIP_MISSING() << "needs python3-h2 (scripts/bootstrap installs it)";
  }
  const std::string script = dir_ / "frames.py";
  std::ofstream(script) << H2Script(R"PY(
def fetch(settings, window, headers, ack):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.update_settings(settings)
    if window:
        conn.increment_flow_control_window(window)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":path", "/file"), (":authority", "home.test"), (":scheme", "https")] + headers, end_stream=True)
    sock.sendall(conn.data_to_send())
    body, largest, deadline = bytearray(), 0, time.time() + 60
    while time.time() < deadline:
        data = sock.recv(1 << 20)
        if not data:
            return "closed"
        for e in conn.receive_data(data):
            if isinstance(e, h2.events.DataReceived):
                body += e.data
                largest = max(largest, len(e.data))
                if ack:
                    conn.acknowledge_received_data(e.flow_controlled_length, sid)
            elif isinstance(e, h2.events.StreamEnded):
                open(sys.argv[3], "wb").write(body)
                return "%d %d" % (len(body), largest)
            elif isinstance(e, h2.events.StreamReset):
                return "reset"
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    return "stalled"

print("small window:", fetch({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1000}, 0, [("range", "bytes=1048000-1348000")], True))
)PY");
  // Each fetch on a connection of its own.
  std::ofstream(script, std::ios::app) << R"PY(
sock.close()
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30), server_hostname="home.test")
print("large frames:", fetch({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1, h2.settings.SettingCodes.MAX_FRAME_SIZE: 65536}, 2**30, [], True))
)PY";
  const std::string last = dir_ / "last.bin";
  std::string out = RunTool({kPython, script, std::to_string(tls_->port), dir_ / "cert.pem", last});
  EXPECT_EQ(out, fmt::format("small window: 300001 1000\nlarge frames: {} 65536\n", kSize)) << out;
  EXPECT_TRUE(ReadFile(last) == data_) << "the last body read is the whole file";
}

// An HTTP/1.1 reply over TLS whose connection then closes ends with
// close_notify after its last byte: the client can tell the end of the
// stream from a cut.
TEST_F(ServeFileTest, TLSRepliesEndWithCloseNotify) {
  if (core::LookPath(kPython).empty()) ZA_SKIP_MISSING() << "needs python3";
  const std::string script = dir_ / "close.py";
  std::ofstream(script) << R"PY(
import socket, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
ctx.set_alpn_protocols(["http/1.1"])
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30), server_hostname="home.test",
                       suppress_ragged_eofs=False)
sock.sendall(b"GET /file HTTP/1.1\r\nHost: home.test\r\nConnection: close\r\n\r\n")
got = bytearray()
try:
    while True:
        data = sock.recv(1 << 20)
        if not data:
            break
        got += data
    ending = "close_notify"
except ssl.SSLEOFError:
    ending = "cut"
head, _, body = bytes(got).partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode(), len(body), ending)
)PY";
  EXPECT_EQ(RunTool({kPython, script, std::to_string(tls_->port), dir_ / "cert.pem"}),
            fmt::format("HTTP/1.1 200 OK {} close_notify\n", kSize));
}

}  // namespace
}  // namespace zanthera::httpserver
