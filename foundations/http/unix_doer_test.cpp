/*
 * Runs the function that NewUnixSocketDoer returns against real unix sockets and checks reply
 * framing, dial errors and how a call ends early. Byte-exact replies come from RawServer, which
 * answers one connection on its own thread and keeps the request for comparison; delayed replies
 * come from the fake agent. Each call gets a context, and the time limit is fixed when the doer is
 * made.
 */
#include "foundations/http/unix_doer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "testing/fakeagent/fake_agent.h"
#include "testing/support/temp_dir.h"

namespace zanthera::http {
namespace {

using namespace std::chrono_literals;

// A one-shot server on a unix socket: reads the request head and body, then
// writes `reply` and closes.
class RawServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once:
  // the connection waits in the backlog until the thread accepts it.
  RawServer(const std::string& path, std::string reply) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("listen");
    }
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The search covers everything read so far, so a blank line split over two reads is still
      // found.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  // The shutdown comes first because it wakes an accept that no client ever reached; without it
  // the join would hang. The descriptor is closed only after the thread has stopped using it.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Request() {
    thread_.join();
    // An empty thread takes the joined one's place, since the destructor joins again and joining a
    // thread that is not joinable throws.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

TEST(UnixSocketDoer, ReadsEachFraming) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  };
  // The chunked reply joins "hel" and "lo", passing over the extension ";x=y" and the trailer "T:
  // v". The last reply has no length, so its body runs to the close and keeps its final CRLF.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\nContent-Length: 5\r\n\r\nhello", 200,
       "hello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\nT: v\r\n\r\n",
       200, "hello"},
      {"until close", "HTTP/1.0 503 Service Unavailable\r\n\r\nbusy\r\n", 503, "busy\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five characters keep the socket names distinct ("conte", "chunk", "until") and short, as
    // sun_path has little room.
    const std::string path = dir / (std::string(c.name).substr(0, 5) + ".sock");
    RawServer server(path, c.reply);
    auto reply = NewUnixSocketDoer(path, 5s)(
        core::Background(),
        HttpRequest{.url = "http://agent/x.Y/Z", .headers = {{"Content-Type", "application/proto"}}, .body = "ab"});
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(server.Request(),
              "POST /x.Y/Z HTTP/1.1\r\nHost: agent\r\nContent-Type: application/proto\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\nab");
  }
  // "zz" is no hexadecimal chunk size, so the call fails despite its 200 status line.
  RawServer broken(dir / "bad.sock", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  auto bad = NewUnixSocketDoer(dir / "bad.sock", 5s)(core::Background(), HttpRequest{.url = "http://agent/p"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "post http://agent/p: malformed chunked encoding");
}

TEST(UnixSocketDoer, DialFailuresKeepTheirErrno) {
  testsupport::TempDir dir;
  fakeagent::MakeStaleSocket(dir / "stale.sock");
  auto missing = NewUnixSocketDoer(dir / "none.sock", 5s)(core::Background(), HttpRequest{.url = "http://agent/p"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::IsErrno(missing.error(), ENOENT));
  EXPECT_EQ(missing.error().Message(),
            "post http://agent/p: dial unix " + dir / "none.sock" + ": no such file or directory");
  auto stale = NewUnixSocketDoer(dir / "stale.sock", 5s)(core::Background(), HttpRequest{.url = "http://agent/p"});
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(core::IsErrno(stale.error(), ECONNREFUSED));
}

TEST(UnixSocketDoer, EndsWithItsLimitOrTheContext) {
  auto agent = fakeagent::FakeAgent::Start();
  agent->On("/slow", fakecontrol::Reply::Raw(200, "text/plain", "late").After(30s));
  agent->On("/fast", fakecontrol::Reply::Raw(200, "text/plain", "ok"));
  auto fast = NewUnixSocketDoer(agent->SocketPath(), 5s)(core::Background(), HttpRequest{.url = "http://agent/fast"});
  ASSERT_TRUE(fast.has_value()) << fast.error().Message();
  EXPECT_EQ(fast->body, "ok");

  // The clock spans both slow calls, about 300ms together, against a reply held back for 30s.
  auto start = std::chrono::steady_clock::now();
  auto limited =
      NewUnixSocketDoer(agent->SocketPath(), 200ms)(core::Background(), HttpRequest{.url = "http://agent/slow"});
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(limited.error().Is(core::DeadlineExceeded()));

  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // With a limit of 0s the call must still last until the cancel at 100ms and report that, not an
  // expired deadline.
  auto cancelled = NewUnixSocketDoer(agent->SocketPath(), 0s)(ctx, HttpRequest{.url = "http://agent/slow"});
  // Joined before the assertions, because a failing ASSERT returns and destroying a joinable
  // thread ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(core::Canceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace zanthera::http
