// The public share site on a loopback server over a store in a temporary
// Home, reached with raw HTTP/1.1 (the site sits behind loopback web
// publishing, so the test speaks as that proxy does), with the archives
// checked by unzip and python3's zipfile.

#include "worker/files/public.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/httpserver/test_server.h"
#include "worker/files/share_page.h"
#include "worker/files/store_test.h"

namespace zanthera::workerfiles {
namespace {

using httpserver::testing::Count;
using httpserver::testing::Exchange;
using httpserver::testing::TestServer;
using namespace std::chrono_literals;

// One raw HTTP answer, split for checking. Status stays 0 when the answer does not start as
// HTTP/1.1, for instance when nothing came back, so a comparison with an expected status fails
// instead of passing by chance.
struct Reply {
  int status = 0;
  std::string head, body;
  // Needs a CRLF on both sides, so only a whole header line matches, in exact case and spacing.
  // The status line has no CRLF before it and can never match.
  bool Has(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
  bool HasPrefix(const std::string& prefix) const { return head.find("\r\n" + prefix) != std::string::npos; }
};

Reply Parse(const std::string& raw) {
  Reply r;
  const size_t end = raw.find("\r\n\r\n");
  // Keeps the CRLF that ends the last header line, because Has looks for it. For "HTTP/1.1 200
  // OK\r\nA: b\r\n\r\n" the blank line is found at 21 and the head is 23 bytes long. The body is
  // left as it came, so a chunked one still holds its chunk sizes.
  r.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  if (raw.starts_with("HTTP/1.1 ")) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

// A connected socket to the server, for requests that the test paces.
int Connect(uint16_t port) {
  // If no socket can be made, connect fails on the -1 as well, so callers have a single result to
  // check. On success the caller owns the descriptor and must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return, where
    // SIGPIPE would end the whole test program. The slow form test can write to such a connection.
    // A failed send is dropped silently, and the reply shows what happened.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// What comes back on `fd` until it closes or `limit` passes.
std::string Drain(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at again on a silent connection.
    // The limit can be overrun by one slice: with 125 ms and no data, two slices run, about 200
    // ms. Data alone does not end the loop, only a close, an error or the deadline does.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The first bytes that arrive on `fd` within `limit` (one read of at most
// 4096), "" when none.
std::string ReadSome(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // An empty result covers a timeout, a close by the peer and an error alike, so callers can only
  // tell whether bytes came.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// At least the first MiB that arrives on `fd`, fewer bytes only when it
// stops coming. Bounded: 4 KiB or nothing per step.
std::string ReadFirstMiB(int fd) {
  std::string got;
  // The size is checked before each read, so the result can pass 1 MiB by at most 4095 bytes. Full
  // reads need 256 steps; the high step limit leaves room for short ones.
  for (int i = 0; i < 10000 && got.size() < (1 << 20); ++i) {
    std::string part = ReadSome(fd, 10s);
    if (part.empty()) break;
    got += part;
  }
  return got;
}

// Gives each test a store, one share of a small folder tree with its access code, and a running
// server over that store. Tests either go through the site with Get, Post and Unlock, or take a
// session directly from the store with OpenShare and pace the socket themselves.
class PublicTest : public wftest::StoreTest {
 protected:
  // The files must exist before the share is created from them, and the server starts last because
  // its handler is built over the store and options_. The three files hold 6, 5 and 70000 bytes.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(::mkdir(H("docs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(H("docs/sub dir").c_str(), 0755), 0);
    testsupport::WriteAll(H("docs/a.txt"), "alpha\n");
    // The space, ampersand and angle brackets need different escaping in HTML text, in a query and
    // in a Content-Disposition header, so this one name exercises all three.
    testsupport::WriteAll(H("docs/sub dir/b & <c>.txt"), "beta\n");
    testsupport::WriteAll(H("docs/z.bin"), std::string(70000, 'z'));
    // The angle brackets in the share's name let a test see that the opened page escapes it.
    auto made = store_->CreateShare(core::Background(), {"docs"}, "Team <docs>", 3);
    ASSERT_TRUE(made) << made.error().Message();
    share_ = made->Share;
    pin_ = made->PIN;
    server_ = std::make_unique<TestServer>(PublicHandler(*store_, options_));
  }

  // `extra` must be whole header lines, each ending in CRLF, since it is pasted in before the last
  // header. The Host is fixed, so a request under another Host has to be written out by hand with
  // Exchange.
  Reply Get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
    return Parse(Exchange(server_->port, method + " " + target + " HTTP/1.1\r\nHost: files-x.test\r\n" + extra +
                                             "Connection: close\r\n\r\n"));
  }
  // The body is sent exactly as given, without form encoding, which lets tests send broken escapes
  // such as "pin=%zz". Content-Length follows from it.
  Reply Post(const std::string& target, const std::string& body, const std::string& extra = "") {
    return Parse(Exchange(server_->port, "POST " + target +
                                             " HTTP/1.1\r\nHost: files-x.test\r\nContent-Type: "
                                             "application/x-www-form-urlencoded\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n" + extra +
                                             "Connection: close\r\n\r\n" + body));
  }
  std::string Base() const { return "/links/" + share_.ID; }
  // A session cookie for the share, by the unlock form.
  std::string Unlock() {
    Reply r = Post(Base() + "/unlock", "pin=" + pin_);
    EXPECT_EQ(r.status, 303) << r.head << r.body;
    const size_t at = r.head.find("Set-Cookie: __Host-zaf-");
    if (at == std::string::npos) return {};
    // Cuts the name and value out of the header: "Set-Cookie: __Host-zaf-ID=TOKEN; Path=/" gives
    // "__Host-zaf-ID=TOKEN", ready to be sent back in a Cookie header. Searching for the full
    // prefix above passes over a language cookie.
    const size_t start = at + std::string("Set-Cookie: ").size();
    return r.head.substr(start, r.head.find(';', start) - start);
  }
  // Adds up all rows of the usage table without looking at their day, so tests compare values
  // taken before and after a request. Returns -1 when the query printed nothing, which no real sum
  // gives.
  int64_t UsedToday() {
    const std::string v = Sql("SELECT coalesce(sum(bytes), 0) FROM usage");
    return v.empty() ? -1 : std::stoll(v);
  }

  // A share of `paths` and a session of it: its id and the request head
  // of a GET of `action` ("archive", "download?path=big.bin") with the
  // session's cookie.
  struct Opened {
    std::string id, head;
  };
  // Gets its session from the store without using the unlock form. A failure is recorded and gives
  // an empty Opened, so callers must check that the id is not empty before sending the head.
  Opened OpenShare(const std::vector<std::string>& paths, const std::string& action) {
    auto made = store_->CreateShare(core::Background(), paths, "Big", 1);
    EXPECT_TRUE(made);
    if (!made) return {};
    auto token = store_->Authenticate(made->Share.ID, made->PIN, "192.0.2.1");
    EXPECT_TRUE(token);
    if (!token) return {};
    const std::string& id = made->Share.ID;
    return {id, "GET /links/" + id + "/" + action + " HTTP/1.1\r\nHost: files-x.test\r\nCookie: __Host-zaf-" + id +
                    "=" + *token + "\r\n\r\n"};
  }

  // Revokes the share of `paths` while its archive streams to a client
  // that stopped reading: the archive ends cut.
  void CutArchive(const std::vector<std::string>& paths);

  // Read when the handler is built. A test that changes it must also create server_ anew, or the
  // running server goes on with the old values.
  PublicOptions options_;
  Share share_;
  std::string pin_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(PublicTest, NotFoundTable) {
  // A cut id here and a lengthened one in the table show that only the exact id opens the page.
  const std::string id47 = share_.ID.substr(0, 47);
  struct {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/", 404},
      {"GET", "/links", 404},
      {"GET", "/links/" + id47, 404},
      {"GET", "/links/" + share_.ID + "zz", 404},
      {"GET", "/other/" + share_.ID, 404},
      {"GET", Base() + "/a/b", 404},
      {"GET", Base() + "/nope", 401},  // an action without a session
      {"POST", "/favicon.svg", 404},
      {"GET", "/favicon.svg", 200},
      {"HEAD", "/favicon.svg", 200},
      {"GET", Base(), 200},
      {"GET", Base() + "/", 200},
      {"GET", "//links/" + share_.ID + "//", 200},
      {"GET", "/links//" + share_.ID, 404},
      {"DELETE", Base(), 405},
  };
  // The rows also fix how slashes count: extra ones at the start or end of the path are ignored,
  // while a doubled one between "links" and the id makes the path unknown. A missing session gives
  // 401 even for an action that does not exist, so the answer does not tell which actions there
  // are.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Get(c.target, "", c.method);
    EXPECT_EQ(r.status, c.status) << r.head;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
    if (c.status == 405) {
      EXPECT_EQ(r.body, "method not allowed\n");
    }
    // Every answer carries the five security headers.
    EXPECT_TRUE(r.Has("Cache-Control: no-store")) << r.head;
    EXPECT_TRUE(r.Has("X-Robots-Tag: noindex, nofollow"));
    EXPECT_TRUE(r.Has("Referrer-Policy: same-origin"));
    EXPECT_TRUE(r.Has("X-Content-Type-Options: nosniff"));
    EXPECT_TRUE(
        r.Has("Content-Security-Policy: default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
              "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"));
  }
  EXPECT_TRUE(Get("/favicon.svg").Has("Content-Type: image/svg+xml"));
  EXPECT_NE(Get("/favicon.svg").body.find("<svg"), std::string::npos);
  EXPECT_EQ(Get("/favicon.svg", "", "HEAD").body, "");

  // With a hostname set, any other Host (a port included) is 404 before a
  // language cookie is set; healthz answers whatever the Host and method.
  ASSERT_TRUE(store_->SetHostname("files-x.test"));
  for (const std::string host : {"files-x.test:443", "files-y.test"}) {
    SCOPED_TRACE(host);
    Reply r = Parse(Exchange(
        server_->port, "GET " + Base() + "?lang=zh-CN HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.HasPrefix("Set-Cookie")) << r.head;
  }
  // Get sends exactly the hostname that was set, so the page still opens.
  EXPECT_EQ(Get(Base()).status, 200);
  for (const std::string method : {"GET", "POST", "DELETE", "PUT"}) {
    Reply r = Parse(Exchange(server_->port, method + " /healthz HTTP/1.1\r\nHost: elsewhere\r\nContent-Length: "
                                                     "0\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.status, 204) << method;
  }
}

TEST_F(PublicTest, UnlockOriginsCodesAndCookies) {
  // Cross-site: refused before the code is looked at.
  Reply cross = Post(Base() + "/unlock", "pin=" + pin_, "Origin: https://evil.test\r\n");
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "Cross-site submissions are not allowed\n");
  // The https origin of the Host is accepted although the test itself connects over plain HTTP, as
  // the proxy in front of the site does.
  Reply same = Post(Base() + "/unlock", "pin=" + pin_, "Origin: https://files-x.test\r\n");
  EXPECT_EQ(same.status, 303);

  const std::string refusal =
      "The code is incorrect, the link has expired, or there have been too many attempts. Try again later.";
  // Picks a code that is certain to be wrong: 000000, or 111111 when the share's real code happens
  // to be 000000. The + binds before the ==, so the whole form text is compared.
  Reply wrong = Post(Base() + "/unlock", "pin=000000" == "pin=" + pin_ ? "pin=111111" : "pin=000000");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find(refusal), std::string::npos);
  EXPECT_NE(wrong.body.find("name=\"pin\""), std::string::npos) << "the locked page again";
  // A code of the wrong shape gets the same refusal as a wrong one; 400 is kept for a form that is
  // too large or cannot be decoded.
  Reply zh = Post(Base() + "/unlock", "pin=abc", "Accept-Language: zh-CN\r\n");
  EXPECT_EQ(zh.status, 200);
  EXPECT_NE(zh.body.find("访问码不正确、链接已失效或尝试过于频繁，请稍后重试。"), std::string::npos);
  EXPECT_TRUE(zh.Has("Content-Language: zh-CN"));

  // The padding alone is 1100 bytes, over the form's limit of 1024, so even the right code is
  // refused.
  Reply big = Post(Base() + "/unlock", "pin=" + pin_ + "&pad=" + std::string(1100, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "Invalid access code format\n");
  Reply bad_escape = Post(Base() + "/unlock", "pin=%zz");
  EXPECT_EQ(bad_escape.status, 400);

  Reply ok = Post(Base() + "/unlock", "pin=" + pin_);
  ASSERT_EQ(ok.status, 303);
  EXPECT_TRUE(ok.Has("Location: " + Base() + "/"));
  EXPECT_TRUE(ok.HasPrefix("Set-Cookie: __Host-zaf-" + share_.ID + "="));
  // Browsers accept a cookie with the __Host- prefix only when it is Secure, has Path=/ and names
  // no Domain, so these attributes cannot be changed freely.
  EXPECT_NE(ok.head.find("; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Strict"), std::string::npos);
  const std::string cookie = Unlock();
  Reply open = Get(Base() + "/", "Cookie: " + cookie + "\r\n");
  EXPECT_NE(open.body.find("Team &lt;docs&gt;"), std::string::npos) << open.body;
  EXPECT_EQ(open.body.find("name=\"pin\""), std::string::npos);

  // The cookie is this share's alone: another share stays locked with it,
  // even under its own name.
  auto other = store_->CreateShare(core::Background(), {"docs/a.txt"}, "Other", 1);
  ASSERT_TRUE(other);
  const std::string value = cookie.substr(cookie.find('=') + 1);
  // The second form carries the valid token under the other share's cookie name. It would open
  // that share if a token were looked up without checking which share it belongs to.
  for (const std::string& c : {cookie, "__Host-zaf-" + other->Share.ID + "=" + value}) {
    Reply r = Get("/links/" + other->Share.ID, "Cookie: " + c + "\r\n");
    EXPECT_NE(r.body.find("name=\"pin\""), std::string::npos) << c;
  }
}

TEST_F(PublicTest, ForwardedForCountsOnlyOneAddressFromLoopback) {
  // This test's own sockets are the front proxy's.
  options_.front_proxy = ::getuid();
  server_ = std::make_unique<TestServer>(PublicHandler(*store_, options_));
  (void)Post(Base() + "/unlock", "pin=999999", "X-Forwarded-For: 203.0.113.9\r\n");
  (void)Post(Base() + "/unlock", "pin=999999", "X-Forwarded-For: 203.0.113.9, 198.51.100.1\r\n");
  (void)Post(Base() + "/unlock", "pin=999999", "X-Forwarded-For: garbage\r\n");
  // The single address is counted under itself. The list of two and the garbage value are both
  // ignored as a whole, so those two attempts fall to the connection's own address, which makes 2
  // and 1.
  EXPECT_EQ(Sql("SELECT key || '=' || count FROM attempts WHERE key LIKE 'ip:%' ORDER BY key"),
            "ip:127.0.0.1=2\nip:203.0.113.9=1");
}

TEST_F(PublicTest, ListingEscapesEveryValueInItsPlace) {
  const std::string cookie = "Cookie: " + Unlock() + "\r\n";
  Reply top = Get(Base(), cookie);
  ASSERT_EQ(top.status, 200);
  EXPECT_TRUE(top.Has("Content-Type: text/html; charset=utf-8"));
  EXPECT_NE(top.body.find("href=\"" + Base() + "/?path=docs\">docs/</a>"), std::string::npos) << top.body;
  EXPECT_NE(top.body.find(">Shared files<"), std::string::npos);
  EXPECT_NE(top.body.find(">" + humanBytes(share_.Bytes) + " · Expires "), std::string::npos);
  Reply sub = Get(Base() + "/?path=docs%2Fsub+dir", cookie);
  ASSERT_EQ(sub.status, 200);
  // The same file name is escaped twice in different ways: as a query value in the link, where the
  // space becomes + and the ampersand %26, and as HTML in the visible text, where the ampersand
  // becomes &amp;.
  EXPECT_NE(sub.body.find("href=\"" + Base() +
                          "/download?path=docs%2Fsub+dir%2Fb+%26+%3Cc%3E.txt\">b &amp; &lt;c&gt;.txt</a>"),
            std::string::npos)
      << sub.body;
  EXPECT_NE(sub.body.find("href=\"" + Base() + "/?path=docs\">Parent folder</a> / docs/sub dir"), std::string::npos);
  EXPECT_EQ(sub.body.find("<c>"), std::string::npos);
  EXPECT_EQ(sub.body.find("<script"), std::string::npos);
  // Climbing out, an absolute path, a missing name and a file asked for as a folder all give the
  // same 404.
  for (const std::string bad : {"..", "docs/../..", "/etc", "nope", "docs/a.txt"}) {
    EXPECT_EQ(Get(Base() + "/?path=" + bad, cookie).status, 404) << bad;
  }
}

TEST_F(PublicTest, DownloadsAreChargedWholeAndConditional) {
  const std::string cookie = "Cookie: " + Unlock() + "\r\n";
  EXPECT_EQ(Get(Base() + "/download?path=docs/a.txt").status, 401);
  const int64_t before = UsedToday();
  Reply head = Get(Base() + "/download?path=docs/a.txt", cookie, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(UsedToday(), before) << "HEAD is never charged";
  Reply r = Get(Base() + "/download?path=docs/sub%20dir/b%20%26%20%3Cc%3E.txt", cookie);
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "beta\n");
  EXPECT_TRUE(r.Has("Content-Type: application/octet-stream")) << r.head;
  // The name is percent-encoded as UTF-8 here. The ampersand stays as it is because that header
  // syntax allows it, while the space and the angle brackets are encoded.
  EXPECT_TRUE(r.Has("Content-Disposition: attachment; filename*=UTF-8''b%20&%20%3Cc%3E.txt")) << r.head;
  const std::string etag = "\"" + share_.ID + ":docs/sub dir/b & <c>.txt\"";
  EXPECT_TRUE(r.Has("ETag: " + etag)) << r.head;
  EXPECT_EQ(UsedToday(), before + 5);
  // The tag is made of the share's id and the path, not of the content, so the test can name it
  // for a file it has not downloaded yet.
  Reply cached =
      Get(Base() + "/download?path=docs/z.bin", cookie + "If-None-Match: \"" + share_.ID + ":docs/z.bin\"\r\n");
  EXPECT_EQ(cached.status, 304) << cached.head;
  EXPECT_EQ(UsedToday(), before + 5 + 70000) << "a 304 is charged the whole file";
  Reply range = Get(Base() + "/download?path=docs/z.bin", cookie + "Range: bytes=0-9\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, std::string(10, 'z'));
  // Ten bytes were sent, but the whole 70000 are charged again: 5 + 70000 + 70000 = 140005 over
  // the starting value.
  EXPECT_EQ(UsedToday(), before + 5 + 2 * 70000);
  EXPECT_EQ(Get(Base() + "/download?path=docs", cookie).status, 404);
  EXPECT_EQ(Get(Base() + "/download?path=../files.db", cookie).status, 404);
}

TEST_F(PublicTest, ArchivesPassBothCheckers) {
  const std::string cookie = "Cookie: " + Unlock() + "\r\n";
  EXPECT_EQ(Get(Base() + "/archive").status, 401);
  const int64_t before = UsedToday();
  Reply head = Get(Base() + "/archive", cookie, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_FALSE(head.HasPrefix("Content-Disposition")) << head.head;
  EXPECT_EQ(UsedToday(), before) << "HEAD reserves nothing";

  // curl decodes the chunked reply into the file the checkers read.
  const std::string zip = dir_ / "files.zip";
  // Get needs the CRLF at the end of the cookie line, while curl adds its own, so the last two
  // characters are cut off. The body goes to the zip file and "-D -" prints the headers, which is
  // why `out` holds the headers alone.
  const std::string out = wftest::RunProgram(
      {"curl", "-sS", "--fail", "-o", zip, "-H", "Host: files-x.test", "-H", cookie.substr(0, cookie.size() - 2), "-D",
       "-", "http://127.0.0.1:" + std::to_string(server_->port) + Base() + "/archive"});
  EXPECT_NE(out.find("Content-Type: application/zip"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Disposition: attachment; filename=files.zip"), std::string::npos) << out;
  // The charge is the size of the snapshot's files, not the size of the zip, which is larger by
  // its own headers.
  EXPECT_EQ(UsedToday(), before + share_.Bytes);
  EXPECT_NE(wftest::RunProgram({"unzip", "-t", zip}).find("No errors detected"), std::string::npos);
  EXPECT_EQ(wftest::RunProgram({"python3", "-m", "zipfile", "-t", zip}).find("FAILED"), std::string::npos);
  // The entries carry no file times: a zip date of zero reads as year 1980, month 0, day 0. Only
  // files are listed, without entries for folders, and in path order.
  EXPECT_EQ(wftest::RunProgram({"python3", "-c",
                                "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                                "print([(i.filename, i.file_size, i.date_time) for i in z.infolist()]); "
                                "print(z.read('docs/sub dir/b & <c>.txt'))",
                                zip}),
            "[('docs/a.txt', 6, (1980, 0, 0, 0, 0, 0)), ('docs/sub dir/b & <c>.txt', 5, (1980, 0, 0, 0, 0, 0)), "
            "('docs/z.bin', 70000, (1980, 0, 0, 0, 0, 0))]\nb'beta\\n'\n");
}

TEST_F(PublicTest, AnArchiveOverTheDaysBudgetIsRefused) {
  // Unlocks before the budget is used up, so that the refusal below comes from the budget and not
  // from a missing session.
  const std::string cookie = "Cookie: " + Unlock() + "\r\n";
  // The day's budget used up but for less than the share's bytes.
  int64_t left = kDailyDownloadBudget - share_.Bytes + 1;
  while (left > 0) {
    // Goes in steps of at most 2 GiB. The 64-bit type is needed because 2 << 30 does not fit in an
    // int.
    const int64_t n = std::min<int64_t>(left, int64_t{2} << 30);
    ASSERT_TRUE(store_->ReserveDownload(n));
    left -= n;
  }
  const int64_t before = UsedToday();
  Reply got = Get(Base() + "/archive", cookie);
  EXPECT_EQ(got.status, 429);
  EXPECT_EQ(got.body, "Today's download limit has been reached\n");
  EXPECT_FALSE(got.HasPrefix("Content-Disposition")) << got.head;
  EXPECT_EQ(UsedToday(), before) << "a refused archive reserves nothing";
  EXPECT_EQ(Get(Base() + "/archive", cookie, "HEAD").status, 200) << "HEAD is never charged";
}

TEST_F(PublicTest, RevokingCutsARunningArchive) {
  // Shares large enough that the archive is still streaming when the
  // client stops reading: 64 MiB against loopback's socket buffers, as one
  // file and as 512 small ones (the session asked every few files).
  testsupport::WriteAll(H("big.bin"), std::string(64 << 20, 'b'));
  std::filesystem::create_directories(H("many"));
  // 512 files of 128 KiB make 64 MiB, the same amount as big.bin, so both rounds can be held to
  // the same size limit.
  for (int i = 0; i < 512; ++i)
    testsupport::WriteAll(H(fmt::format("many/f{:03d}.txt", i)), std::string(128 << 10, 's'));
  for (const std::vector<std::string>& paths : {std::vector<std::string>{"big.bin", "docs"}, {"many"}}) {
    SCOPED_TRACE(paths[0]);
    CutArchive(paths);
  }
}

// A failed ASSERT leaves only this helper, so the caller still goes on to the next set of paths.
void PublicTest::CutArchive(const std::vector<std::string>& paths) {
  const Opened big = OpenShare(paths, "archive");
  ASSERT_FALSE(big.id.empty());
  int fd = Connect(server_->port);
  ASSERT_GE(fd, 0);
  SendAll(fd, big.head);
  // Reads only the first MiB, so the server stays blocked on the socket
  // (at most its buffers ahead) when the share is revoked.
  std::string got = ReadFirstMiB(fd);
  // Runs of one repeated byte would deflate to far less than 1 MiB, so getting this much also
  // shows that the archive stores its files uncompressed.
  ASSERT_GE(got.size(), size_t{1} << 20) << got.substr(0, 200);
  ASSERT_TRUE(store_->Revoke(big.id));
  // Reading again frees the socket's buffers and lets the blocked server continue, so that it
  // reaches its next session check and finds the share revoked.
  got += Drain(fd, 20s);  // until the server cuts the connection
  ::close(fd);
  EXPECT_LT(got.size(), size_t{64} << 20) << "the archive stopped at the next read";
  // The reply is chunked, and a chunked body is complete only with its closing zero chunk. Without
  // it a client can tell that the archive was cut.
  EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << "a cut archive never looks complete";
}

TEST_F(PublicTest, RevokingCutsARunningDownload) {
  // A file large enough that the download is still under way when the
  // client stops reading: 64 MiB against loopback's socket buffers. Its
  // bytes go from the file to the socket in the kernel.
  const size_t size = size_t{64} << 20;
  testsupport::WriteAll(H("big.bin"), std::string(size, 'd'));
  const Opened big = OpenShare({"big.bin"}, "download?path=big.bin");
  ASSERT_FALSE(big.id.empty());
  int fd = Connect(server_->port);
  ASSERT_GE(fd, 0);
  SendAll(fd, big.head);
  std::string got = ReadFirstMiB(fd);
  ASSERT_GE(got.size(), size_t{1} << 20) << got.substr(0, 200);
  // This reply announces its length, so here a body shorter than that length is what marks a cut
  // download, in place of the missing last chunk.
  ASSERT_NE(got.find("Content-Length: " + std::to_string(size)), std::string::npos) << got.substr(0, 400);
  ASSERT_TRUE(store_->Revoke(big.id));
  got += Drain(fd, 20s);  // until the server cuts the connection
  ::close(fd);
  // Takes off the head and the four bytes of the blank line, since Content-Length counts the body
  // only.
  const size_t body = got.size() - (got.find("\r\n\r\n") + 4);
  EXPECT_LT(body, size) << "the download stopped within a few pieces of the revocation";
}

TEST_F(PublicTest, TheNinthRequestIsRefusedLocalized) {
  testsupport::WriteAll(H("big.bin"), std::string(32 << 20, 'b'));
  const Opened big = OpenShare({"big.bin"}, "download?path=big.bin");
  ASSERT_FALSE(big.id.empty());
  // Eight downloads that the client does not read hold the eight slots.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    int fd = Connect(server_->port);
    ASSERT_GE(fd, 0);
    // All eight use the same session, so the limit counts requests, not visitors.
    SendAll(fd, big.head);
    ASSERT_NE(ReadSome(fd, 10s), "");  // its head arrived: the slot is taken
    held.push_back(fd);
  }
  // Asks for the plain page without a session, and is still refused while the slots are full. The
  // language choice is handled before the refusal: its cookie is set and the message is already in
  // Chinese.
  Reply busy = Get(Base() + "?lang=zh-CN");
  EXPECT_EQ(busy.status, 429);
  EXPECT_TRUE(busy.Has("Retry-After: 10"));
  EXPECT_EQ(busy.body, "服务繁忙，请稍后重试\n");
  EXPECT_TRUE(
      busy.Has("Set-Cookie: zanthera-files-language=zh-CN; Path=/; Max-Age=31536000; HttpOnly; Secure; "
               "SameSite=Strict"))
      << busy.head;
  for (int fd : held) ::close(fd);
  // Slots come back when their downloads end.
  Reply after = Reply{};
  // The server notices a closed connection only some time later, so the page is tried up to 50
  // times with 100 ms between tries, about 5 s in all.
  for (int i = 0; i < 50 && after.status != 200; ++i) {
    after = Get(Base());
    if (after.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after.status, 200);
}

// Eight unlock forms trickling in a byte a second hold no slot: a ninth
// visitor gets the page meanwhile, and each slow form ends with 400 at its
// deadline.
TEST_F(PublicTest, SlowUnlockFormsDoNotStarveVisitors) {
  options_.unlock_read_deadline = 3s;
  server_ = std::make_unique<TestServer>(PublicHandler(*store_, options_));
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    int fd = Connect(server_->port);
    ASSERT_GE(fd, 0);
    // Announces 10 bytes but sends one, so the server has to wait for the rest of the form.
    SendAll(fd, "POST " + Base() +
                    "/unlock HTTP/1.1\r\nHost: files-x.test\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 10\r\n\r\np");
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  for (int fd : slow) SendAll(fd, "i");
  // About one second has passed of the three that the forms are given, so all eight are still
  // being read when this visitor arrives.
  Reply page = Get(Base());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"pin\""), std::string::npos);
  // Each form keeps trickling; its deadline ends it (bounded: 10 bytes).
  std::vector<std::string> replies(slow.size());
  // With the "p" and "i" already sent, eight more bytes would complete the 10. Each tick waits at
  // least 125 ms on each of the eight unanswered forms, about a second, so the 3 s deadline passes
  // long before the last byte.
  for (int tick = 0; tick < 8; ++tick) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (replies[i].empty()) SendAll(slow[i], "n");
    }
    for (size_t i = 0; i < slow.size(); ++i) {
      if (replies[i].empty()) replies[i] = Drain(slow[i], 125ms);
    }
  }
  for (size_t i = 0; i < slow.size(); ++i) {
    // Gives a form that is still unanswered after the ticks a last, longer wait before its reply
    // is judged.
    if (replies[i].empty()) replies[i] = Drain(slow[i], 5s);
    ::close(slow[i]);
    EXPECT_TRUE(replies[i].starts_with("HTTP/1.1 400")) << i << ": " << replies[i];
    EXPECT_NE(replies[i].find("Invalid access code format"), std::string::npos);
  }
}

TEST_F(PublicTest, LanguageCookieAndQuery) {
  struct {
    std::string method, query, cookie, accept;
    std::string locale;
    bool sets_cookie;
  } cases[] = {
      {"GET", "?lang=zh-CN", "", "", "zh-CN", true},
      {"HEAD", "?lang=zh-CN", "", "", "en", false},
      {"GET", "?lang=fr", "", "", "en", false},
      {"GET", "", "zanthera-files-language=zh-CN", "", "zh-CN", false},
      {"GET", "", "zanthera-files-language=fr", "zh-TW", "zh-CN", false},
      {"GET", "?lang=system", "zanthera-files-language=zh-CN", "en", "en", true},
  };
  // The rows show the order of choice: a known `lang` value on GET wins, then a known cookie
  // value, then Accept-Language. Unknown values are passed over, so the cookie "fr" with zh-TW
  // gives zh-CN. "system" hands the choice back to Accept-Language but still sets the cookie.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + c.query + " " + c.cookie);
    std::string extra;
    if (!c.cookie.empty()) extra += "Cookie: " + c.cookie + "\r\n";
    if (!c.accept.empty()) extra += "Accept-Language: " + c.accept + "\r\n";
    Reply r = Get(Base() + c.query, extra, c.method);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.Has("Content-Language: " + c.locale)) << r.head;
    EXPECT_TRUE(r.Has("Vary: Accept-Language, Cookie")) << r.head;
    EXPECT_EQ(r.HasPrefix("Set-Cookie: zanthera-files-language="), c.sets_cookie) << r.head;
    if (c.method == "GET") {
      EXPECT_NE(r.body.find("<html lang=\"" + c.locale + "\">"), std::string::npos);
      // The Chinese heading must appear exactly when the locale is zh-CN, so a page that mixes up
      // the languages fails either way.
      EXPECT_EQ(r.body.find("有人与你分享了文件") != std::string::npos, c.locale == "zh-CN");
    }
  }
  Reply post = Post(Base() + "/unlock?lang=zh-CN", "pin=1");
  EXPECT_FALSE(post.HasPrefix("Set-Cookie: zanthera-files-language=")) << post.head;
}

// A loopback process that is not the front proxy writes X-Forwarded-For
// as it likes: 61 wrong codes under made-up addresses are all its own
// address's, which its limit stops at 20, so the share's limit (60) is
// never reached and the recipient (here from 127.0.0.2) still unlocks it.
TEST_F(PublicTest, MadeUpForwardedAddressesCannotLockAShare) {
  options_.front_proxy = ::getuid() + 1;  // some other user
  server_ = std::make_unique<TestServer>(PublicHandler(*store_, options_));
  for (int i = 0; i < 61; ++i) {
    (void)Post(Base() + "/unlock", "pin=999999", "X-Forwarded-For: 198.51.100." + std::to_string(i + 1) + "\r\n");
  }
  // The first 20 attempts are counted and the other 41 are turned away without adding to the
  // count, so the share's own total stays well below 60.
  EXPECT_EQ(Sql("SELECT key || '=' || count FROM attempts WHERE key LIKE 'ip:%' ORDER BY key"), "ip:127.0.0.1=20");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server_->port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string body = "pin=" + pin_;
  SendAll(fd, "POST " + Base() +
                  "/unlock HTTP/1.1\r\nHost: files-x.test\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::string raw;
  // At most 100 waits of 100 ms, so a silent server holds the test for about 10 s.
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(Parse(raw).status, 303) << raw;
}

TEST(PublicSite, ForwardedForIsTakenOnlyFromTheFrontProxy) {
  // Every loopback socket is user 1000's.
  core::ScopedOverride owner(detail::LoopbackSocketOwner,
                             [](const std::string&) -> std::optional<uid_t> { return uid_t{1000}; });
  struct {
    std::string peer, forwarded, want;
    // Rows that name no user get the one the override reports, so they count as coming from the
    // proxy. The override gives that user for every peer, so the rows with a public peer hold only
    // because the address must also be a loopback one.
    std::optional<uid_t> proxy = uid_t{1000};
  } cases[] = {
      {"127.0.0.1:5000", "198.51.100.7", "127.0.0.1", uid_t{1001}},
      {"127.0.0.1:5000", "198.51.100.7", "127.0.0.1", std::nullopt},
      {"203.0.113.5:4000", "198.51.100.7", "203.0.113.5"},
      {"10.64.1.77:1", "", "10.64.1.77"},
      {"127.0.0.1:5000", "198.51.100.7", "198.51.100.7"},
      {"127.0.0.2:5000", " 198.51.100.7 ", "198.51.100.7"},
      {"[::1]:5000", "2001:db8::1", "2001:db8::1"},
      {"[::ffff:127.0.0.1]:5000", "198.51.100.7", "198.51.100.7"},
      {"127.0.0.1:5000", "198.51.100.7, 203.0.113.9", "127.0.0.1"},
      {"127.0.0.1:5000", "garbage", "127.0.0.1"},
      {"127.0.0.1:5000", "", "127.0.0.1"},
      {"[2001:db8::5]:443", "198.51.100.7", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " / " + c.forwarded);
    httpserver::Request r;
    r.remote_addr = c.peer;
    // An empty value leaves the header out altogether.
    if (!c.forwarded.empty()) r.header.Set("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(publicClientAddress(r, c.proxy), c.want);
  }
}

TEST(PublicSite, LocalesBytesAndMessages) {
  struct {
    std::string header, want;
  } locales[] = {
      {"zh-TW", "zh-CN"},
      {"fr, en;q=0.5", "en"},
      {"fr", "en"},
      {"", "en"},
      {"en;q=0.2, zh-Hant;q=0.9", "zh-CN"},
      {"de;q=0.9, ZH", "zh-CN"},
      {"zh;q=x", "en"},
      {"en-GB, zh-CN", "en"},
      {"fr;q=1, zh;q=0.8, en;q=0.8", "zh-CN"},
  };
  // A tag without a weight counts as 1, so "de;q=0.9, ZH" gives Chinese, and case does not matter.
  // Equal weights go to the tag written first. A weight that is not a number drops its tag, so
  // "zh;q=x" falls back to "en".
  for (const auto& c : locales) EXPECT_EQ(preferredLocale(c.header), c.want) << c.header;

  struct {
    int64_t n;
    std::string want;
  } sizes[] = {{0, "0 B"},       {1023, "1023 B"},       {1024, "1.0 KB"},
               {1536, "1.5 KB"}, {1048576, "1.0 MB"},    {1073741824, "1.0 GB"},
               {-5, "-5 B"},     {1048575, "1024.0 KB"}, {int64_t{5} << 40, "5120.0 GB"}};
  // The unit is chosen before rounding: 1048575 is below 1 MB, so it is shown as 1023.999 KB
  // rounded to 1024.0 KB. GB is the largest unit, so 5 << 40 becomes 5120.0 GB, and negative
  // values stay in bytes.
  for (const auto& c : sizes) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;

  EXPECT_EQ(localizedMessage("zh-CN", " Files are temporarily unavailable\n"), "文件暂时不可用");
  // The lookup works in both directions, so a message that is already Chinese comes back in
  // English for an English reader.
  EXPECT_EQ(localizedMessage("en", "文件暂时不可用"), "Files are temporarily unavailable");
  EXPECT_EQ(localizedMessage("zh-CN", "404 page not found"), "404 page not found");
  // Adding or removing a dictionary entry must be matched here.
  EXPECT_EQ(publicDictionary().size(), 195u);  // the whole of Worker Home's dictionary
}

}  // namespace
}  // namespace zanthera::workerfiles
