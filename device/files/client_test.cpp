/*
 * Checks the file client at three depths. Tables drive the pure helpers (endpoint check, request
 * decoder, escapes); a Local client talks to a real store through the fixture; and a Read or JSON
 * call meets canned bytes from a SlowPeer plugged in through OverDialer. The peer runs a thread
 * per connection and can move a fake clock between pieces, so timeouts of minutes are tested
 * without waiting for them. A client must be closed before its peer is destroyed, because the
 * peer's threads wait for the connection to end.
 */
#include "device/files/client.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "device/files/client_test.h"
#include "worker/files/store_test.h"

namespace zanthera::clientfiles {
namespace {

using namespace std::chrono_literals;

TEST(ValidEndpoint, Table) {
  // 48 bytes is the one id length accepted; the entries built with 47 miss it by one. The NUL
  // entry is given its length, 9, since a plain literal would end after the 8 bytes of "/v1/list"
  // and pass.
  const std::string id(48, 'a');
  struct Case {
    std::string endpoint;
    bool ok;
  } cases[] = {
      {"/v1/list?path=docs&hidden=true", true},
      {"/v1/mkdir", true},
      {"/v1/rename", true},
      {"/v1/shares", true},
      {"/v1/publish", true},
      {"/v1/shares/" + id, true},
      {"/v1/shares/" + id + "/pin", true},
      {"/v1/shares/" + id + "/revoke", true},
      {"/v1/%6cist", true},  // escapes are decoded before the path is judged
      {"/v1/read?path=a", false},
      {"/v1/uploads", true},  // the unfinished ones, and one to cancel
      {"/v1/uploads/" + id, true},
      {"/v1/%75ploads/" + id, true},
      {"/v1/uploads/" + id + "/commit", false},
      {"/v1/uploads/" + std::string(47, 'a'), false},
      {"/v1/uploads/" + id + "/", false},
      {"http://worker/v1/list", false},
      {"//worker/v1/list", false},
      {"/v1/shares/" + std::string(47, 'a'), false},
      {"/v1/shares/" + id + "/", false},
      {"/v1/shares/" + id + "/revoke/more", false},
      {"/v1/list\n", false},
      {"/v1/list?x=\r", false},
      {std::string("/v1/list\0", 9), false},
      {"/v1/list#frag", false},  // "#" stays part of the path
      {"/v1/%zz", false},
      {"/v1/list?" + std::string(8192, 'q'), false},
      {"v1/list", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint.substr(0, 80));
    EXPECT_EQ(ValidEndpoint(c.endpoint), c.ok);
  }
}

// The text left to read sits behind a shared pointer, so copies of the returned function drain one
// text instead of each starting over. Once it is used up every call gives 0, the end of the body.
httpclient::BodySource FromText(std::string text) {
  auto rest = std::make_shared<std::string>(std::move(text));
  return [rest](std::span<char> buf) -> core::Result<size_t> {
    size_t n = std::min(buf.size(), rest->size());
    std::copy_n(rest->data(), n, buf.data());
    rest->erase(0, n);
    return n;
  };
}

// With a repeated key the later one wins, also across different cases: "PATH" then "Path" leaves
// "b". The 70000-byte path runs past the 65537-byte limit, so the decoder sees an object cut short
// and reports bad JSON, not a size error.
TEST(DecodeRequest, Table) {
  struct Case {
    std::string text;
    std::string err;  // "" for success; else a part of the error
    std::string path;
  } cases[] = {
      {"{\"path\":\"a\"} \n", "", "a"},
      {"{\"PATH\":\"a\",\"Path\":\"b\"}", "", "b"},
      {"{\"path\":\"a\"}{\"path\":\"b\"}", "unexpected request data", ""},
      {"{\"path\":\"a\"} x", "unexpected request data", ""},
      {"{\"path\":\"a\",\"other\":1}", "json: unknown field \"other\"", ""},
      {"{\"path\":\"" + std::string(70000, 'a') + "\"}", "invalid json", ""},
      {"", "invalid json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    // A new record for each case, so that no path is left over from the case before.
    workerfiles::MkdirRequest req;
    auto r = DecodeRequest(FromText(c.text), req);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(req.Path, c.path);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
    }
  }
}

TEST(Escapes, QueryAndHeaderNames) {
  EXPECT_EQ(QueryEscape("my docs/a&b=c~"), "my+docs%2Fa%26b%3Dc~");
  EXPECT_EQ(CanonicalHeaderKey("upload-offset"), "Upload-Offset");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
}

class LocalTest : public workerfiles::wftest::StoreTest {
 public:
  void SetUp() override {
    // The base has to come first: it sets up the store_ that Local is handed by reference and that
    // must outlive the client.
    StoreTest::SetUp();
    client_ = Local(core::Background(), *store_);
  }
  void TearDown() override { client_->Close(); }
  // A failed read turns into a text that no expected body equals. ReadBody also closes the reply,
  // which frees the client's single connection for the next call.
  std::string ReadAll(Reply& r) { return cftest::ReadBody(r).value_or("FAILED"); }
  std::unique_ptr<Client> client_;
};

TEST_F(LocalTest, ListsReadsAndReportsFailures) {
  ASSERT_EQ(::mkdir(H("my docs").c_str(), 0755), 0);
  std::ofstream(H("my docs/a.txt")) << "0123456789tail";
  std::ofstream(H("my docs/.dot")) << "x";
  auto l = client_->List(core::Background(), "my docs", /*hidden=*/false);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Path, "my docs");
  ASSERT_EQ(l->Entries.size(), 1u);
  EXPECT_EQ(l->Entries[0].Path, "my docs/a.txt");
  EXPECT_EQ(l->Entries[0].Size, 14);
  auto all = client_->List(core::Background(), "my docs", /*hidden=*/true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Entries.size(), 2u);

  // Reads name the version the listing gave; "1-1" below does not match it and is refused with
  // 409.
  const std::string v = l->Entries[0].Version;
  auto whole = client_->Read(core::Background(), "my docs/a.txt", v, 0);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ((*whole)->status, 200);
  EXPECT_EQ(ReadAll(**whole), "0123456789tail");
  // Offset 10 of the 14 bytes leaves "tail", and being above 0 it makes a ranged request, hence
  // 206 and not 200.
  auto tail = client_->Read(core::Background(), "my docs/a.txt", v, 10);
  ASSERT_TRUE(tail) << tail.error().Message();
  EXPECT_EQ((*tail)->status, 206);
  EXPECT_EQ(ReadAll(**tail), "tail");

  auto stale = client_->Read(core::Background(), "my docs/a.txt", "1-1", 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "file changed; refresh before retrying");
  EXPECT_EQ(StatusOf(stale.error()), 409);
  auto missing = client_->List(core::Background(), "nothing", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(StatusOf(missing.error()), 404);
  // The connection survives the failures: one serving task carried them all.
}

// A peer over a socket pair that answers every request with `reply`,
// written in pieces of `piece` bytes, each after `advance` on the fake
// clock.
struct SlowPeer {
  SlowPeer(std::string reply, size_t piece, core::FakeClock* clock, std::chrono::seconds advance)
      : reply_(std::move(reply)), piece_(piece), clock_(clock), advance_(advance) {}
  // stop_ only ends the sending; each thread then reads until the client's end is closed, so join
  // blocks for as long as a client keeps its connection open.
  ~SlowPeer() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  httpclient::Dialer Dial() {
    return [this](const core::Context&) -> core::Result<std::unique_ptr<httpclient::Conn>> {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return core::Fail("socketpair");
      // The thread owns sv[1] and closes it at the end of Serve; sv[0] goes to the client's
      // connection.
      threads_.emplace_back([this, fd = sv[1]] { Serve(fd); });
      return httpclient::FdConn(core::UniqueFd(sv[0]));
    };
  }
  // The request is not parsed: the first bytes to arrive set off the reply, and anything later on
  // the same connection is drained unanswered.
  void Serve(int fd) {
    char buf[4096];
    if (::read(fd, buf, sizeof buf) > 0) {
      for (size_t at = 0; at < reply_.size() && !stop_; at += piece_) {
        // The first piece goes out at once, so n pieces move the clock n - 1 times.
        if (clock_ != nullptr && at > 0) {
          // Time moves only once the client took every byte so far, so no
          // read of the client waits through two steps.
          for (int i = 0; i < 5000; ++i) {
            int unread = 0;
            // SIOCOUTQ gives the bytes sent that the other end has not read yet. The 5000 tries
            // bound the wait when a client has stopped reading.
            if (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0) break;
            std::this_thread::sleep_for(1ms);
          }
          // Leaves the client time to get back into its next read before the clock jumps.
          std::this_thread::sleep_for(5ms);
          clock_->Advance(advance_);
        }
        size_t n = std::min(piece_, reply_.size() - at);
        // A client that gave up has closed its end; MSG_NOSIGNAL makes that a failed send, which
        // ends the loop, where SIGPIPE would kill the test program.
        if (::send(fd, reply_.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      }
    }
    // Wait for the client to finish with the connection.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string reply_;
  size_t piece_;
  core::FakeClock* clock_;
  std::chrono::seconds advance_;
  // Atomic because the destructor sets it while the serving threads read it.
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(Client, StatusTextsAndIgnoredRanges) {
  struct Case {
    std::string name, reply;
    std::string err;
    int status;
  } cases[] = {
      {"404 with a JSON error", "HTTP/1.1 404 Not Found\r\nContent-Length: 29\r\n\r\n{\"Error\":\"no such file here\"}",
       "no such file here", 404},
      {"a bare 502", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "502 Bad Gateway", 502},
      {"an error body that is no JSON", "HTTP/1.1 400 Bad Request\r\nContent-Length: 4\r\n\r\noops", "400 Bad Request",
       400},
      {"a 200 to a ranged read", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfull",
       "server did not honor resume offset", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowPeer peer(c.reply, c.reply.size(), nullptr, 0s);
    auto client = OverDialer(peer.Dial(), true);
    // Offset 10 is what makes the plain 200 a failure. That error comes from the client and not
    // from a failing status, so StatusOf gives 0.
    auto r = client->Read(core::Background(), "a", "", 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(StatusOf(r.error()), c.status);
    client->Close();
  }
}

TEST(Client, StreamedBodiesMayTakeLongerThanAnExchange) {
  core::FakeClock clock;
  // 20 body bytes, one piece every 100 s: 1900 s in all, never 300 s idle.
  std::string body(20, 'z');
  std::string reply = "HTTP/1.1 206 Partial Content\r\nContent-Length: 20\r\n\r\n" + body;
  {
    // The inner scope joins this peer's thread before the second peer starts to move the same
    // clock.
    SlowPeer peer(reply.substr(0, reply.size() - 20) + body, 1, &clock, 100s);
    // Local's limits are needed here: the 52 bytes of the head also come one per 100 s, so it is
    // complete only after 5100 s, far beyond the 180 s a Remote client allows.
    auto client = OverDialer(peer.Dial(), false);
    auto r = client->Read(core::Background(), "big", "", 5);
    ASSERT_TRUE(r) << r.error().Message();
    auto got = cftest::ReadBody(**r);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, body);
    client->Close();
  }
  // The same reply to a JSON call outlasts the exchange's 300 s.
  SlowPeer peer(reply, 1, &clock, 100s);
  auto client = OverDialer(peer.Dial(), false);
  core::ordered_json out;
  // Progress does not extend this limit: at 100 s a byte, three steps use up the 300 s while the
  // head is still arriving.
  auto j = client->JSON(core::Background(), "GET", "/v1/list", nullptr, &out);
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().Is(httpclient::ExchangeTimeout())) << j.error().Message();
  client->Close();
}

}  // namespace
}  // namespace zanthera::clientfiles
