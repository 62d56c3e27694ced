/*
 * Checks the egress probes, the default canary list and the retry wait against local peers alone.
 * A scripted thread stands in for both the proxy and the target behind it, since a CONNECT tunnel
 * carries both conversations over one socket. A probe test starts a peer with its script, dials it
 * over loopback, runs one probe to its end and compares the outcome, mostly as a whole error text.
 * Tests that also look at the bytes sent close the connection first, because the peer goes on
 * collecting until the client closes or its own bound runs out.
 */
#include "device/doctor/egress_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device/doctor/egress_canary.h"
#include "device/state/portal_probe.h"
#include "platform/net/test_util.h"

namespace zanthera::clientdoctor {
namespace {

using namespace std::chrono_literals;
using net::testsupport::Await;

// A scripted peer on 127.0.0.1 for one connection: for each step it reads
// until what it has received contains the step's marker (bounded), then
// sends the step's answer. After the last step it closes, or with `linger`
// keeps the connection open (silent) until destroyed.
class ScriptedPeer {
 public:
  // Steps run strictly in order, so the proxy's reply is normally one step and the target's the
  // next. An empty answer sends nothing; as the last step without `linger` it ends in a close,
  // which the client reads as EOF.
  struct Step {
    std::string wait_for;  // empty: answer at once
    std::string answer;
    std::chrono::milliseconds delay{0};  // before answering
  };

  // Port 0 lets the kernel pick a free port, which getsockname reads back, so peers never collide
  // on a fixed one. The socket already listens when the constructor returns: a client may connect
  // at once and waits in the backlog until Serve accepts it.
  explicit ScriptedPeer(std::vector<Step> steps, bool linger = false) : steps_(std::move(steps)), linger_(linger) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Serve uses the listening socket from its first turn.
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ must be set before the join: a lingering peer leaves its loop on nothing else. The
  // listening socket is closed after the join because Serve may still be polling it.
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything the client sent; valid once the client closed or the script ended.
  std::string Received() {
    // Waits at most 500 x 10 ms, about 5 s. received_ has no lock; the order is what counts: Serve
    // makes its last append before it sets done_, and the atomic flag publishes that text to this
    // thread.
    for (int i = 0; i < 500 && !done_; ++i) std::this_thread::sleep_for(10ms);
    return received_;
  }

 private:
  // Searches from the end of the previous match, so a marker answers one step only. For "CONNECT
  // echo.test:80 HTTP/1.1" with its Host line, the blank line's marker is found at offset 49 and
  // consumed_ becomes 53; the next step's "close\r\n\r\n" can then match only in the GET that
  // follows.
  bool ReadUntil(int c, const std::string& marker) {
    char buf[4096];
    // About 5 s of silence at 10 ms a turn. The short poll also keeps the thread responsive to
    // stop_.
    for (int i = 0; i < 500 && !stop_; ++i) {
      // Looked up before polling, since an earlier recv may already have brought this step's
      // marker along.
      if (received_.find(marker, consumed_) != std::string::npos) {
        consumed_ = received_.find(marker, consumed_) + marker.size();
        return true;
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // The client closed or the connection failed: the marker can no longer arrive, so the script
      // ends here.
      if (n <= 0) return false;
      received_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }

  void Serve() {
    int c = -1;
    // Polls before accepting, so that a client that never connects cannot block the thread, and
    // with it the destructor's join.
    for (int i = 0; i < 500 && !stop_ && c < 0; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (c < 0) {
      // Without a client there is nothing to collect; setting done_ spares Received its full wait.
      done_ = true;
      return;
    }
    for (const auto& s : steps_) {
      // A missing marker ends the script but not the collecting below, so what the client did send
      // can still be checked.
      if (!s.wait_for.empty() && !ReadUntil(c, s.wait_for)) break;
      if (s.delay.count() > 0) std::this_thread::sleep_for(s.delay);
      // MSG_NOSIGNAL turns a send to a client that has gone into an error instead of a SIGPIPE
      // that would end the test process.
      if (!s.answer.empty()) ::send(c, s.answer.data(), s.answer.size(), MSG_NOSIGNAL);
    }
    // Collect what else arrives until the client closes (bounded).
    char buf[4096];
    // 50 turns of 10 ms: with a silent client the peer closes about half a second after its last
    // step. The EOF cases rely on this, as it falls well within their limits of 5 s and 8 s.
    for (int i = 0; i < 50 && !stop_; ++i) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    // Set before the linger loop, so Received can return while the connection is still held open.
    done_ = true;
    while (linger_ && !stop_) std::this_thread::sleep_for(10ms);
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<Step> steps_;
  bool linger_;
  // Appended to by the peer thread alone; the test reads it through Received.
  std::string received_;
  // Offset in received_ just past the last matched marker.
  size_t consumed_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A failed dial records a test failure and gives null, so callers assert the pointer before they
// use it.
std::unique_ptr<net::Stream> DialPeer(net::Runtime& rt, const std::string& addr) {
  net::Dialer d(rt.Executor());
  auto s = Await(rt, d.DialContext(core::Background(), "tcp", addr));
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// The extra header line makes a probe read past the whole header block, not just the status line,
// before it reaches the tunnel's bytes.
const std::string kConnectOK = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";

TEST(OpenWorkerSOCKS, ProbeTexts) {
  net::Runtime rt(1);
  struct Case {
    const char* name;
    std::vector<ScriptedPeer::Step> script;
    std::string want_error;  // empty: success
  };
  // The SOCKS messages that contain a zero byte are built with an explicit length: from the bare
  // literal, std::string would stop at the zero and the greeting marker would shrink from three
  // bytes to two. The first case ends its status line with two blanks that the expected text
  // lacks, which pins the trimming.
  const std::vector<Case> cases = {
      {"502 from the proxy",
       {{"\r\n\r\n", "HTTP/1.1 502 Bad Gateway  \r\nContent-Length: 0\r\n\r\n"}},
       R"(proxy answered "HTTP/1.1 502 Bad Gateway")"},
      {"proxy closes before answering", {{"\r\n\r\n", ""}}, "no answer within 8s: EOF"},
      {"no acceptable method",
       {{"\r\n\r\n", kConnectOK}, {std::string("\x05\x01\x00", 3), "\x05\xff"}},
       "Worker SOCKS answered 05ff"},
      {"accepted, any version and reason",
       {{"\r\n\r\n", "HTTP/1.0 200 OK\r\nVia: x\r\n\r\n"},
        {std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2)}},
       ""},
      // The SOCKS answer arrives in the same segment as the proxy's answer:
      // the buffered reader must hand it on.
      {"answer buffered with the headers", {{"\r\n\r\n", kConnectOK + std::string("\x05\x00", 2)}}, ""},
      {"headers cut short", {{"\r\n\r\n", "HTTP/1.1 200 OK\r\nVia: x\r\n"}}, "incomplete CONNECT response: EOF"},
      {"SOCKS server hangs up",
       {{"\r\n\r\n", kConnectOK}, {std::string("\x05\x01\x00", 3), ""}},
       "no Worker SOCKS answer within 8s: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto conn = DialPeer(rt, peer.Addr());
    ASSERT_TRUE(conn);
    auto r = Await(rt, openWorkerSOCKS(*conn, "100.64.0.1:1080", 8s));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // Nothing may be left over: the two SOCKS bytes must have been taken from the reader even
      // when they came together with the proxy's headers.
      EXPECT_EQ((*r)->Buffered(), 0u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
    conn->Close();
    std::string sent = peer.Received();
    // Holds for the failing cases too, since the CONNECT goes out before any answer is read.
    EXPECT_TRUE(sent.starts_with("CONNECT 100.64.0.1:1080 HTTP/1.1\r\nHost: 100.64.0.1:1080\r\n\r\n")) << sent;
  }
}

TEST(OpenWorkerSOCKS, SilentProxyEndsAtTheDeadline) {
  net::Runtime rt(1);
  // Lingering keeps EOF out of the picture, so only the deadline can end the probe.
  ScriptedPeer peer({{"\r\n\r\n", ""}}, /*linger=*/true);
  auto conn = DialPeer(rt, peer.Addr());
  ASSERT_TRUE(conn);
  auto start = std::chrono::steady_clock::now();
  auto r = Await(rt, openWorkerSOCKS(*conn, "100.64.0.1:1080", 300ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no answer within 300ms: i/o timeout");
  EXPECT_TRUE(r.error().Is(net::Timeout()));
  // The lower bound shows that the probe really waited; it sits 50 ms under the limit to allow for
  // timer and clock slack.
  EXPECT_GE(took, 250ms);
  conn->Close();
}

TEST(ProbeEgressViaProxy, ProbeTexts) {
  net::Runtime rt(1);
  // This request ends in "close\r\n\r\n", which the CONNECT does not contain; the scripts use it
  // as the marker for the GET.
  const std::string get =
      "GET /healthz HTTP/1.1\r\nHost: canary.test\r\nUser-Agent: Zanthera-Connectivity-Check\r\nConnection: "
      "close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<ScriptedPeer::Step> script;
    std::string want_error;
  };
  // Any 2xx passes, with its body unread. A redirect fails with its own status instead of being
  // followed, and an error text tells whether the proxy or the target gave the status.
  const std::vector<Case> cases = {
      {"204 accepted", {{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"}}, ""},
      {"200 with a body left unread",
       {{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}},
       ""},
      {"301 refused",
       {{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n\r\n"}},
       "public egress HTTP status 301"},
      {"403 from the proxy",
       {{"\r\n\r\n", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}},
       "public egress proxy status 403"},
      {"garbage from the proxy",
       {{"\r\n\r\n", "SSH-2.0-OpenSSH\r\n"}},
       R"(read public egress CONNECT: malformed HTTP response "SSH-2.0-OpenSSH")"},
      {"target hangs up", {{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", ""}}, "read public egress HTTP probe: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto conn = DialPeer(rt, peer.Addr());
    ASSERT_TRUE(conn);
    // TLSConfig stays unset, so the GET travels in clear text through the tunnel although the port
    // is 443.
    EgressCanary canary{.Host = "canary.test", .Port = 443, .Path = "/healthz"};
    auto r = Await(rt, ProbeEgressViaProxy(*conn, canary, 5s));
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
    conn->Close();
    std::string sent = peer.Received();
    EXPECT_TRUE(sent.starts_with("CONNECT canary.test:443 HTTP/1.1\r\nHost: canary.test:443\r\n\r\n")) << sent;
    // The one-step scripts fail at the proxy, so no GET can be expected from them.
    if (c.script.size() > 1) {
      EXPECT_NE(sent.find(get), std::string::npos) << sent;
    }
  }
}

TEST(ProbeEgressViaProxy, TargetsAndPaths) {
  net::Runtime rt(1);
  struct Case {
    EgressCanary canary;
    std::string connect_target;
    std::string request_line;
  };
  // An IPv6 host gets brackets in the CONNECT target, where a port follows it. A canary without a
  // path asks for "/". The host of 255 bytes is the longest accepted; 256 is refused in the next
  // test.
  const std::vector<Case> cases = {
      {{.Host = "::1", .Port = 80}, "[::1]:80", "GET / HTTP/1.1\r\nHost: ::1\r\n"},
      {{.Host = "192.0.2.7", .Port = 8080, .Path = "/ok"}, "192.0.2.7:8080", "GET /ok HTTP/1.1\r\nHost: 192.0.2.7\r\n"},
      {{.Host = std::string(255, 'a'), .Port = 1}, std::string(255, 'a') + ":1", "GET / HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect_target);
    ScriptedPeer peer({{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}});
    auto conn = DialPeer(rt, peer.Addr());
    ASSERT_TRUE(conn);
    auto r = Await(rt, ProbeEgressViaProxy(*conn, c.canary, 5s));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    conn->Close();
    std::string sent = peer.Received();
    EXPECT_TRUE(sent.starts_with(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", c.connect_target)));
    EXPECT_NE(sent.find(c.request_line), std::string::npos) << sent;
  }
}

TEST(ProbeEgressViaProxy, InvalidCanaryWritesNothing) {
  net::Runtime rt(1);
  // Each entry breaks one rule: no host, port 0, and a host one byte over the limit of 255.
  const std::vector<EgressCanary> invalid = {
      {.Host = "", .Port = 443},
      {.Host = "canary.test", .Port = 0},
      {.Host = std::string(256, 'a'), .Port = 443},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.Host.size());
    // A peer without steps still collects what arrives, so an empty Received shows that the
    // refusal came before any write.
    ScriptedPeer peer({});
    auto conn = DialPeer(rt, peer.Addr());
    ASSERT_TRUE(conn);
    auto r = Await(rt, ProbeEgressViaProxy(*conn, c, 5s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid egress canary");
    conn->Close();
    EXPECT_EQ(peer.Received(), "");
  }
}

TEST(ProbeEgressViaProxy, SilentTargetEndsAtTheDeadline) {
  net::Runtime rt(1);
  // The proxy accepts and then nothing follows, so the time must run out in the read of the
  // target's answer, and the error text has to name that stage.
  ScriptedPeer peer({{"\r\n\r\n", kConnectOK}}, /*linger=*/true);
  auto conn = DialPeer(rt, peer.Addr());
  ASSERT_TRUE(conn);
  auto r = Await(rt, ProbeEgressViaProxy(*conn, {.Host = "canary.test", .Port = 80}, 300ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read public egress HTTP probe: i/o timeout");
  conn->Close();
}

TEST(ProbeViaProxy, RefusedProxyIsTheDialError) {
  net::Runtime rt(1);
  std::string addr;
  {
    // Lives only for this block: its destructor closes the listening socket, which leaves an
    // address whose port was just in use and now has no listener.
    ScriptedPeer gone({});
    addr = gone.Addr();
  }
  auto r = Await(rt, ProbeViaProxy(addr, {.Host = "canary.test", .Port = 80}, 1s));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos) << r.error().Message();
}

TEST(OutboundIPViaProxy, Answers) {
  net::Runtime rt(1);
  const std::string echo_ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  // `side` decides how `want` is read: nullopt means success and an address, a value means failure
  // and an error text.
  struct Case {
    const char* name;
    std::vector<ScriptedPeer::Step> script;
    std::string want;                  // the address, or the error text
    std::optional<OutboundSide> side;  // set for a failure
    bool answered = false;
    bool heard = false;  // a byte of the failing side's answer arrived
  };
  // `answered` and `heard` differ where an answer breaks off: "HTTP/1.1 2" followed by a close was
  // heard but is no answer, and so is a complete head without a body line. A close before the
  // first byte sets neither. In the first case the echo's bytes arrive along with the proxy's,
  // before the GET is sent, so they have to survive in the buffer.
  const std::vector<Case> cases = {
      {"200 and the first echo bytes in one segment",
       {{"\r\n\r\n", kConnectOK + echo_ok + "203.0.113.9\n"}},
       "203.0.113.9",
       std::nullopt},
      {"blanks and a carriage return around the address",
       {{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", echo_ok + "  203.0.113.9 \r\nmore\n"}},
       "203.0.113.9",
       std::nullopt},
      {"a last line without a line feed",
       {{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", echo_ok + "2001:db8::7"}},
       "2001:db8::7",
       std::nullopt},
      {"the proxy refuses",
       {{"\r\n\r\n", "HTTP/1.1 502 Bad Gateway \r\nContent-Length: 0\r\n\r\n"}},
       R"(proxy answered "HTTP/1.1 502 Bad Gateway")",
       OutboundSide::kProxy,
       true,
       true},
      {"the proxy closes early", {{"\r\n\r\n", ""}}, "no answer from proxy: EOF", OutboundSide::kProxy, false},
      {"the echo refuses",
       {{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", "HTTP/1.1 503 Busy\r\n\r\n"}},
       R"(echo.test answered "HTTP/1.1 503 Busy")",
       OutboundSide::kEcho,
       true,
       true},
      {"the echo closes early",
       {{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", ""}},
       "no answer from echo.test: EOF",
       OutboundSide::kEcho,
       false},
      {"no body line", {{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", echo_ok}}, "EOF", OutboundSide::kEcho, false, true},
      {"half a status line from the echo",
       {{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", "HTTP/1.1 2"}},
       "no answer from echo.test: unexpected EOF",
       OutboundSide::kEcho,
       false,
       true},
      {"a line that is no address",
       {{"\r\n\r\n", kConnectOK}, {"close\r\n\r\n", echo_ok + "<html>hello\n"}},
       R"(echo answered "<html>hello", not an address)",
       OutboundSide::kEcho,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto conn = DialPeer(rt, peer.Addr());
    ASSERT_TRUE(conn);
    auto r = Await(rt, OutboundIPViaProxy(*conn, 5s, "Zanthera-Connectivity/1", "echo.test"));
    if (!c.side) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
      const auto* failure = r.error().Find<OutboundIPFailure>();
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->Side, *c.side);
      EXPECT_EQ(failure->Answered, c.answered);
      EXPECT_EQ(failure->Heard, c.heard);
    }
    conn->Close();
    std::string sent = peer.Received();
    EXPECT_TRUE(sent.starts_with("CONNECT echo.test:80 HTTP/1.1\r\nHost: echo.test:80\r\n\r\n")) << sent;
    // A one-step script normally ends at the proxy, but the one-segment case succeeds and must
    // still send its GET. The name is compared as a std::string because two char pointers would
    // compare addresses.
    if (c.script.size() > 1 || c.name == std::string("200 and the first echo bytes in one segment")) {
      EXPECT_NE(sent.find("GET / HTTP/1.1\r\nHost: echo.test\r\nUser-Agent: Zanthera-Connectivity/1\r\n"
                          "Connection: close\r\n\r\n"),
                std::string::npos)
          << sent;
    }
  }
}

TEST(OutboundIPViaProxy, RefusalCarriesTheStatusLine) {
  net::Runtime rt(1);
  ScriptedPeer peer(std::vector<ScriptedPeer::Step>{{"\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n\r\n"}});
  auto conn = DialPeer(rt, peer.Addr());
  ASSERT_TRUE(conn);
  auto r = Await(rt, OutboundIPViaProxy(*conn, 5s, "ua", "echo.test"));
  ASSERT_FALSE(r.has_value());
  // The status line travels as a payload next to the error text, so a caller can read it without
  // parsing the message.
  const auto* answer = r.error().Find<HTTPStatusAnswer>();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->StatusLine, "HTTP/1.1 403 Forbidden");
  conn->Close();
}

// Each side answers within the limit, the two together do not: one
// deadline covers the whole exchange.
TEST(OutboundIPViaProxy, OneDeadlineForTheWholeExchange) {
  net::Runtime rt(1);
  // The proxy answers after about 200 ms, which leaves about 100 ms of the 300; the echo's answer
  // would come at about 400 ms. With a fresh limit for each read, both sides would pass.
  ScriptedPeer peer({{"\r\n\r\n", kConnectOK, 200ms}, {"close\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n203.0.113.9\n", 200ms}},
                    /*linger=*/true);
  auto conn = DialPeer(rt, peer.Addr());
  ASSERT_TRUE(conn);
  auto r = Await(rt, OutboundIPViaProxy(*conn, 300ms, "ua", "echo.test"));
  ASSERT_FALSE(r.has_value());
  // Naming the echo shows that the CONNECT had succeeded and that the time ran out on the second
  // half.
  EXPECT_EQ(r.error().Message(), "no answer from echo.test: i/o timeout");
  EXPECT_TRUE(r.error().Is(net::Timeout()));
  conn->Close();
}

// The portal probe hosts are routed direct; the public canary must reach
// the Internet through the Worker like any other destination.
TEST(DefaultEgressCanaries, PublicCanaryIsNotAPortalProbeHost) {
  for (const auto& host : clientstate::PortalProbeDomains()) {
    EXPECT_NE(host, kPublicCanaryHost);
  }
}

TEST(DefaultEgressCanaries, FromBaseURLs) {
  using HostPort = std::pair<std::string, uint16_t>;
  // Expected at the end of every list, even when no base URL is given.
  const HostPort kPublic{std::string(kPublicCanaryHost), 443};
  struct Case {
    std::vector<std::string> urls;
    std::vector<HostPort> want;
  };
  // A base URL is parsed for its host and port: a port, a path or a
  // trailing slash must not end up in the host name.
  const std::vector<Case> cases = {
      {{}, {kPublic}},
      {{"https://control.example"}, {{"control.example", 443}, kPublic}},
      {{"https://control.example:8443/", "https://a.example/x?y#z"},
       {{"control.example", 8443}, {"a.example", 443}, kPublic}},
      {{"control.example:8443", "control.example"}, {{"control.example", 8443}, {"control.example", 443}, kPublic}},
      {{"https://user:pw@[2001:db8::1]:9443/api", "https://[2001:db8::2]/", "2001:db8::3"},
       {{"2001:db8::1", 9443}, {"2001:db8::2", 443}, {"2001:db8::3", 443}, kPublic}},
      // A port that is no port gives an invalid canary instead of a host
      // name with a colon in it.
      {{"https://control.example:http/"}, {{"control.example", 0}, kPublic}},
      // Only the prefix: nothing is left of the host (such a canary is invalid).
      {{"https://"}, {{"", 443}, kPublic}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urls.empty() ? "" : c.urls.front());
    auto got = DefaultEgressCanaries(c.urls);
    // Must stop the test on a mismatch, because the loop below indexes `want` by the size of
    // `got`.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Host, c.want[i].first);
      EXPECT_EQ(got[i].Port, c.want[i].second);
      // Only the last entry, the public canary, has its own path; those made from base URLs use
      // "/healthz".
      EXPECT_EQ(got[i].Path, i + 1 == got.size() ? std::string(kPublicCanaryPath) : "/healthz");
      ASSERT_TRUE(got[i].TLSConfig.has_value());
      // The name checked in the certificate is the bare host, without port or brackets.
      EXPECT_EQ(got[i].TLSConfig->ServerName, c.want[i].first);
      EXPECT_EQ(got[i].TLSConfig->MinVersion, net::kVersionTLS12);
      EXPECT_FALSE(got[i].TLSConfig->InsecureSkipVerify);
    }
  }
}

// WaitRetry blocks its caller and tells how the wait ended: false when the context ended, true
// when the full time passed. Both a context that is over beforehand and one cancelled during the
// wait are covered.
TEST(WaitRetry, EndsWithTheContext) {
  auto [ended, cancel] = core::WithCancel(core::Background());
  cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitRetry(ended, 1h));
  // The bound is deliberately loose: it only has to tell an early return from the full hour, even
  // on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "waited out the hour";
  EXPECT_TRUE(WaitRetry(core::Background(), 5ms));

  auto [ctx, stop] = core::WithCancel(core::Background());
  // Cancels from another thread after 20 ms, when the main thread should already be waiting, so
  // the wait itself has to be woken.
  std::thread t([stop = stop] {
    std::this_thread::sleep_for(20ms);
    stop();
  });
  EXPECT_FALSE(WaitRetry(ctx, 1h));
  // Needed before the scope ends: destroying a std::thread that is still joinable terminates the
  // process.
  t.join();
}

}  // namespace
}  // namespace zanthera::clientdoctor
