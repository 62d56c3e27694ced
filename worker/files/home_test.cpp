// Worker Home on loopback: curl ── 127.0.0.1 ── httpserver::Server ──
// HomeHandler ── Store (a temporary Home). The origin's own rules and the
// ticket and session rules are also checked on the store directly, with a
// fake clock for the expiries.

#include "worker/files/home.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/format.h"
#include "platform/httpserver/server.h"
#include "platform/net/listener.h"
#include "testing/support/wait.h"
#include "worker/files/api.h"
#include "worker/files/home_origin.h"
#include "worker/files/ids.h"
#include "worker/files/path_match.h"
#include "worker/files/store_test.h"

namespace zanthera::workerfiles {
namespace {

using namespace std::chrono_literals;
using wftest::RunProgram;

TEST(HomeOrigin, Rules) {
  constexpr std::string_view kExact = "Worker Home requires an exact private origin without a path";
  constexpr std::string_view kLiteral = "HTTP Home requires a literal Worker overlay or loopback IP";
  struct Case {
    std::string_view origin, want;  // want "" for accepted
  } cases[] = {
      {"http://10.64.1.2:9916", ""},
      {"http://10.64.1.2:9916/", kExact},
      {"http://10.64.1.2:9916?", kExact},
      {"http://10.64.1.2:9916?a=b", kExact},
      {"http://10.64.1.2:9916#x", kExact},
      {"http://u@10.64.1.2:9916", kExact},
      {"http://", kExact},
      {"ftp://10.64.1.2", kExact},
      {"HTTP://10.64.1.2", kExact},
      {"10.64.1.2:9916", kExact},
      {"http://10.64.1.2:99a", kExact},
      {"http://192.168.1.2:9916", kLiteral},
      {"http://home.test:9916", kLiteral},
      {"http://10.128.0.1:9916", kLiteral},
      {"http://127.0.0.1:9916", ""},
      {"http://127.8.9.1", ""},
      {"http://[::1]:9916", ""},
      {"http://[::ffff:127.0.0.1]:9916", ""},
      {"http://[::ffff:10.64.1.2]:9916", kLiteral},
      {"http://[fe80::1%25eth0]:9916", kExact},
      {"https://home.test:9916", ""},
      {"https://home.test", ""},
      {"https://home.test/", kExact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto r = ValidateHomeOrigin(c.origin);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  auto o = ParseHomeOrigin("http://[::1]:9916");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->HostPort, "[::1]:9916");
  EXPECT_EQ(o->Host, "::1");
  EXPECT_EQ(o->Port, "9916");
}

TEST(HomeOrigin, PrivatePeer) {
  struct Case {
    std::string_view origin, remote;
    bool want;
  } cases[] = {
      {"http://10.64.1.2:9916", "10.64.1.77:50000", true},
      {"http://10.64.1.2:9916", "10.64.1.2:50000", true},
      {"http://10.64.1.2:9916", "10.64.2.5:50000", false},
      {"http://10.64.1.2:9916", "[::ffff:10.64.1.77]:50000", true},
      {"http://10.64.1.2:9916", "127.0.0.1:50000", false},
      {"http://10.64.1.2:9916", "garbage", false},
      {"http://127.0.0.1:9916", "127.0.0.1:50000", true},
      {"http://127.0.0.1:9916", "127.9.9.9:50000", true},
      {"http://127.0.0.1:9916", "[::1]:50000", true},
      {"http://127.0.0.1:9916", "10.64.1.77:50000", false},
      {"https://home.test:9916", "10.64.1.77:50000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + std::string(c.remote));
    auto o = ParseHomeOrigin(c.origin);
    ASSERT_TRUE(o);
    EXPECT_EQ(privateHomePeer(*o, c.remote), c.want);
  }
}

TEST(HomePathMatch, OneFormWithThePrivateRouter) {
  struct Case {
    std::string_view path;
    bool want;
  } cases[] = {
      {"/v1/read", true},   {"/v1/%72ead", true},   {"/v1//read", false},
      {"/v1/read/", false}, {"/v1/read%2F", false}, {"/v1/reads", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(privateRouteIs(c.path, "/v1/read"), c.want);
  }
}

TEST(HomeAttachment, BaseNameEscaped) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"a/b/report final.txt", "report%20final.txt"},
      {"dir/", "dir"},
      {"", "."},
      {"///", "%2F"},
      {"x/$&+:=@~.txt", "$&+:=@~.txt"},
      {"文件", "%E6%96%87%E4%BB%B6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(homeAttachmentName(c.path), c.want);
  }
}

class HomeStoreTest : public wftest::StoreTest {};

constexpr const char* kOrigin = "http://10.64.1.2:9916";

TEST_F(HomeStoreTest, TicketsAreSpentOnceForTheirOrigin) {
  auto t = store_->NewHomeTicket(kOrigin);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->size(), 48u);
  EXPECT_EQ(Sql("SELECT count(*) FROM home_tickets WHERE hash = '" + tokenHash(*t) + "'"), "1");

  auto other = store_->homeLoginForBrowser("http://10.64.1.3:9916", *t, "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "permission denied");
  EXPECT_EQ(StatusOf(other.error()), 403);

  auto s = store_->homeLoginForBrowser(kOrigin, *t, "");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(store_->homeAuthorized(kOrigin, *s));
  EXPECT_FALSE(store_->homeAuthorized("http://10.64.1.3:9916", *s));

  auto again = store_->homeLoginForBrowser(kOrigin, *t, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(StatusOf(again.error()), 403);
  for (std::string bad : {std::string(""), std::string("zz"), std::string(47, 'a'), std::string(50, 'a')}) {
    auto r = store_->homeLoginForBrowser(kOrigin, bad, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), 403);
  }
}

TEST_F(HomeStoreTest, TicketsExpireAndAreLimited) {
  core::FakeClock clock;
  std::vector<std::string> tickets;
  for (int i = 0; i < 20; ++i) {
    auto t = store_->NewHomeTicket(kOrigin);
    ASSERT_TRUE(t) << i << ": " << t.error().Message();
    tickets.push_back(*t);
  }
  auto t21 = store_->NewHomeTicket(kOrigin);
  ASSERT_FALSE(t21);
  EXPECT_EQ(t21.error().Message(), "too many pending login links; wait two minutes");
  auto bad = store_->NewHomeTicket("http://10.64.1.2:9916/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Worker Home requires an exact private origin without a path");

  clock.Advance(119s);
  EXPECT_TRUE(store_->homeLoginForBrowser(kOrigin, tickets[0], ""));
  clock.Advance(1s);  // 120 s: the rest have expired, though their rows remain
  auto late = store_->homeLoginForBrowser(kOrigin, tickets[1], "");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "permission denied");
  EXPECT_TRUE(store_->NewHomeTicket(kOrigin));
  EXPECT_EQ(Sql("SELECT count(*) FROM home_tickets"), "1");
}

TEST_F(HomeStoreTest, SessionsLimitRefreshAndRevocation) {
  core::FakeClock clock;
  std::vector<std::string> sessions;
  for (int i = 0; i < 32; ++i) {
    auto t = store_->NewHomeTicket(kOrigin);
    ASSERT_TRUE(t);
    auto s = store_->homeLoginForBrowser(kOrigin, *t, "");
    ASSERT_TRUE(s) << i << ": " << s.error().Message();
    sessions.push_back(*s);
  }
  auto t = store_->NewHomeTicket(kOrigin);
  ASSERT_TRUE(t);
  auto full = store_->homeLoginForBrowser(kOrigin, *t, "");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "too many sessions; run za home logout-all");
  EXPECT_EQ(StatusOf(full.error()), 400);
  // A browser that logs in again keeps its session and spends the ticket.
  auto same = store_->homeLoginForBrowser(kOrigin, *t, sessions[3]);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, sessions[3]);
  EXPECT_EQ(homeCSRF(*same), homeCSRF(sessions[3]));
  auto t2 = store_->NewHomeTicket(kOrigin);
  ASSERT_TRUE(t2);
  ASSERT_FALSE(store_->homeLoginForBrowser(kOrigin, *t2, ""));
  ASSERT_TRUE(store_->homeLogout(sessions[0]));
  EXPECT_FALSE(store_->homeAuthorized(kOrigin, sessions[0]));
  auto after = store_->homeLoginForBrowser(kOrigin, *t2, "");  // the same ticket, still unspent
  ASSERT_TRUE(after) << after.error().Message();

  clock.Advance(28799s);
  EXPECT_TRUE(store_->homeAuthorized(kOrigin, sessions[5]));
  clock.Advance(1s);
  EXPECT_FALSE(store_->homeAuthorized(kOrigin, sessions[5]));

  ASSERT_TRUE(store_->NewHomeTicket(kOrigin));
  ASSERT_TRUE(store_->RevokeHomeSessions());
  EXPECT_EQ(Sql("SELECT count(*) FROM home_sessions") + Sql("SELECT count(*) FROM home_tickets"), "00");
  EXPECT_FALSE(store_->homeAuthorized(kOrigin, *after));
}

// The handler on 127.0.0.1 with a loopback origin, reached by curl.
class HomeServerTest : public wftest::StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    if (core::LookPath("curl").empty()) ZA_SKIP_MISSING() << "needs curl (scripts/bootstrap installs it)";
    auto l = net::Listen(rt_.Executor(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    port_ = (*l)->Addr().port;
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    auto h = HomeHandler(*store_, origin_, nullptr);
    ASSERT_TRUE(h) << h.error().Message();
    server_ = std::make_unique<httpserver::Server>(rt_.Executor(), std::move(*l), *h, httpserver::Options{});
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  struct Reply {
    int status = 0;
    std::string head, body;
    std::string Field(const std::string& name) const {
      const std::string lower = core::ToLowerASCII(head), want = core::ToLowerASCII("\r\n" + name + ": ");
      size_t at = lower.find(want);
      if (at == std::string::npos) return {};
      size_t end = head.find("\r\n", at + want.size());
      return head.substr(at + want.size(), end - at - want.size());
    }
  };
  Reply Curl(std::vector<std::string> args, const std::string& target) {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "30", "--path-as-is"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://" + host_ + target);
    std::string out = RunProgram(argv);
    Reply r;
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      r.head = out.substr(0, end);
      r.body = out.substr(end + 4);
    }
    if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
    if (r.status == 0) ADD_FAILURE() << out;
    return r;
  }
  // Logs in with a new ticket; the session token.
  std::string Login(const std::string& cookie = "") {
    auto t = store_->NewHomeTicket(origin_);
    EXPECT_TRUE(t);
    std::vector<std::string> args = {"-H", "Origin: " + origin_, "--data-binary", "{\"Ticket\":\"" + *t + "\"}"};
    if (!cookie.empty()) args.insert(args.end(), {"-H", "Cookie: zanthera-home=" + cookie});
    Reply r = Curl(args, "/home/api/login");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string c = r.Field("Set-Cookie");
    EXPECT_TRUE(c.find("; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict") != std::string::npos) << c;
    size_t eq = c.find('='), semi = c.find(';');
    std::string token = c.substr(eq + 1, semi - eq - 1);
    EXPECT_EQ(r.body, "{\"csrf\":\"" + homeCSRF(token) + "\"}\n");
    return token;
  }
  std::vector<std::string> Session(const std::string& token) { return {"-H", "Cookie: zanthera-home=" + token}; }

  net::Runtime rt_{2};
  std::unique_ptr<httpserver::Server> server_;
  uint16_t port_ = 0;
  std::string host_, origin_;
};

TEST_F(HomeServerTest, GatesBeforeAnySession) {
  const std::string csp =
      "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; "
      "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string target;
    int status;
    std::string body;  // "" to skip
  } cases[] = {
      {"static dictionary", {}, "/home/zh-CN.json", 200, ""},
      {"static with query", {}, "/home/brand.svg?x=1", 200, ""},
      {"page with a query", {}, "/home/files?x=1", 200, ""},
      {"trailing slash needs a session", {}, "/home/", 401, "请从 Worker 终端运行 za home login，获取新的登录链接\n"},
      {"host without port", {"-H", "Host: 127.0.0.1"}, "/home/zh-CN.json", 421, "invalid private origin\n"},
      {"other host", {"-H", "Host: localhost:1"}, "/home/zh-CN.json", 421, "invalid private origin\n"},
      {"cross-site", {"-H", "Sec-Fetch-Site: cross-site"}, "/home/zh-CN.json", 403, "cross-site request denied\n"},
      {"none passes", {"-H", "Sec-Fetch-Site: none"}, "/home/zh-CN.json", 200, ""},
      {"login without Origin", {"--data-binary", "{}"}, "/home/api/login", 403, "cross-site request denied\n"},
      {"login from elsewhere",
       {"-H", "Origin: http://127.0.0.1:1", "--data-binary", "{}"},
       "/home/api/login",
       403,
       "cross-site request denied\n"},
      {"login body not an object",
       {"-H", "Origin: " + origin_, "--data-binary", "[]"},
       "/home/api/login",
       400,
       "{\"error\":\"invalid file request\"}\n"},
      {"login unknown member",
       {"-H", "Origin: " + origin_, "--data-binary", "{\"ticket\":\"\",\"x\":1}"},
       "/home/api/login",
       400,
       "{\"error\":\"invalid file request\"}\n"},
      {"login bad ticket",
       {"-H", "Origin: " + origin_, "--data-binary", "{\"ticket\":\"" + std::string(48, 'a') + "\"}"},
       "/home/api/login",
       403,
       "{\"error\":\"permission denied\"}\n"},
      {"api needs a session", {}, "/home/api/v1/list", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(c.args, c.target);
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.Field("Content-Security-Policy"), csp);
    EXPECT_EQ(r.Field("Cache-Control"), "no-store");
    EXPECT_EQ(r.Field("X-Robots-Tag"), "noindex, nofollow");
  }
  Reply dict = Curl({}, "/home/zh-CN.json");
  EXPECT_EQ(dict.Field("Content-Type"), "application/json; charset=utf-8");
  auto parsed = core::ParseJSON(dict.body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 178u);
  EXPECT_EQ((*parsed)["File sharing"], "文件分享");
  for (const char* page : {"/", "/home", "/home/files", "/home/links"}) {
    Reply r = Curl({}, page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.Field("Content-Type"), "text/html; charset=utf-8") << page;
    EXPECT_NE(r.body.find("<script type=\"module\" src=\"/home/app.js\">"), std::string::npos) << page;
  }
  for (const auto& [path, type] :
       std::vector<std::pair<std::string, std::string>>{{"/home/app.js", "text/javascript; charset=utf-8"},
                                                        {"/home/hash.js", "text/javascript; charset=utf-8"},
                                                        {"/home/i18n.js", "text/javascript; charset=utf-8"},
                                                        {"/home/style.css", "text/css; charset=utf-8"}}) {
    Reply r = Curl({}, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Field("Content-Type"), type) << path;
    EXPECT_FALSE(r.body.empty()) << path;
  }
  Reply head = Curl({"-I"}, "/home/worker.svg");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Field("Content-Type"), "image/svg+xml");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(HomeServerTest, SessionCsrfAndTheMountedApi) {
  std::string token = Login();
  // A second login from the same browser keeps its cookie and CSRF token.
  EXPECT_EQ(Login(token), token);
  const std::string csrf = homeCSRF(token);
  std::ofstream(H("notes.txt")) << "hello home\n";
  auto entry = store_->Read("notes.txt", "");
  ASSERT_TRUE(entry);
  const std::string v = version(entry->Stat);

  auto with = [&](std::vector<std::string> extra) {
    auto a = Session(token);
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  Reply s = Curl(Session(token), "/home/api/session");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "{\"csrf\":\"" + csrf + "\",\"hostname\":\"\",\"max_file_size\":2147483648}\n");
  EXPECT_EQ(Curl(with({"-I"}), "/home/api/session").status, 404);  // GET only

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"list needs no CSRF", with({}), "/home/api/v1/list", 200, ""},
      {"mkdir without CSRF", with({"-H", "Origin: " + origin_, "--data-binary", "{\"Path\":\"d\"}"}),
       "/home/api/v1/mkdir", 403, "invalid CSRF token\n"},
      {"mkdir with a wrong CSRF",
       with({"-H", "Origin: " + origin_, "-H", "X-Zanthera-CSRF: " + std::string(64, '0'), "--data-binary",
             "{\"Path\":\"d\"}"}),
       "/home/api/v1/mkdir", 403, "invalid CSRF token\n"},
      {"mkdir",
       with({"-H", "Origin: " + origin_, "-H", "X-Zanthera-CSRF: " + csrf, "--data-binary", "{\"Path\":\"d\"}"}),
       "/home/api/v1/mkdir", 200, "{\"ok\":true}\n"},
      {"download", with({}), "/home/api/v1/read?path=notes.txt", 200, "hello home\n"},
      {"download escaped", with({}), "/home/api/v1/%72ead?path=notes.txt", 200, "hello home\n"},
      {"download double slash", with({}), "/home/api/v1//read?path=notes.txt", 404, ""},
      {"download trailing slash", with({}), "/home/api/v1/read/?path=notes.txt", 404, ""},
      {"download stale", with({}), "/home/api/v1/read?path=notes.txt&version=1-1", 409,
       "{\"error\":\"file changed; refresh before retrying\"}\n"},
      {"download PUT", with({"-X", "PUT", "-H", "Origin: " + origin_, "-H", "X-Zanthera-CSRF: " + csrf}),
       "/home/api/v1/read?path=notes.txt", 405, "method not allowed\n"},
      {"unknown api path", with({}), "/home/api/v1/nothing", 404, ""},
      {"unknown home path", with({}), "/home/api/nothing", 404, "404 page not found\n"},
      {"publish without an operation",
       with({"-X", "POST", "-H", "Origin: " + origin_, "-H", "X-Zanthera-CSRF: " + csrf}), "/home/api/publish", 503,
       "File sharing is not configured\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(c.args, c.target);
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 200 && c.target.find("read") != std::string::npos) {
      EXPECT_EQ(r.Field("Content-Type"), "application/octet-stream");
      EXPECT_EQ(r.Field("Content-Disposition"), "attachment; filename*=UTF-8''notes.txt");
      EXPECT_EQ(r.Field("ETag"), "\"" + v + "\"");
    }
  }
  EXPECT_TRUE(wftest::Exists(H("d")));

  Reply out =
      Curl(with({"-X", "POST", "-H", "Origin: " + origin_, "-H", "X-Zanthera-CSRF: " + csrf}), "/home/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.Field("Set-Cookie"), "zanthera-home=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(Curl(with({}), "/home/api/session").status, 401);
}

TEST_F(HomeServerTest, ArchivesTheSelectionOnce) {
  if (core::LookPath("unzip").empty()) ZA_SKIP_MISSING() << "needs unzip (scripts/bootstrap installs it)";
  std::string token = Login();
  ASSERT_EQ(::mkdir(H("docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(H("docs/sub").c_str(), 0755), 0);
  std::ofstream(H("docs/a.txt")) << "alpha";
  std::ofstream(H("docs/.hidden")) << "secret";
  std::ofstream(H("docs/sub/b.txt")) << "beta";
  std::ofstream(H(".dot")) << "dot";
  ASSERT_EQ(::symlink("a.txt", H("docs/link").c_str()), 0);
  const std::string zip = dir_ / "got.zip";
  // The folder, a file inside it again, a repeat, and a hidden file chosen by itself.
  std::string got = RunProgram({"curl", "-sS", "--max-time", "30", "-o", zip, "-w", "%{http_code}", "-H",
                                "Cookie: zanthera-home=" + token,
                                "http://" + host_ + "/home/api/archive?path=docs&path=docs/a.txt&path=docs&path=.dot"});
  EXPECT_EQ(got, "200");
  Reply head = Curl({"-H", "Cookie: zanthera-home=" + token}, "/home/api/archive?path=docs/a.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Field("Content-Type"), "application/zip");
  EXPECT_EQ(head.Field("Content-Disposition"), "attachment; filename=worker-files.zip");

  std::string test = RunProgram({"unzip", "-t", zip});
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  EXPECT_EQ(RunProgram({"/usr/bin/python3", "-m", "zipfile", "-t", zip}).find("FAILED"), std::string::npos);
  std::string names =
      RunProgram({"/usr/bin/python3", "-c",
                  "import sys,zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)", zip});
  EXPECT_EQ(names, "docs/\ndocs/sub/\ndocs/sub/b.txt\ndocs/a.txt\n.dot\n");
  std::string a = RunProgram({"unzip", "-p", zip, "docs/a.txt"});
  EXPECT_EQ(a, "alpha");

  std::string many = "/home/api/archive?path=docs";
  for (int i = 0; i < 100; ++i) many += "&path=docs/a.txt";
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {many, 400, "{\"error\":\"invalid file request\"}\n"},
      {"/home/api/archive", 400, "{\"error\":\"invalid file request\"}\n"},
      {"/home/api/archive?path=.", 400, "{\"error\":\"invalid file request\"}\n"},
      {"/home/api/archive?path=docs/link", 400, "{\"error\":\"open docs/link: too many levels of symbolic links\"}\n"},
      {"/home/api/archive?path=missing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 60));
    Reply reply = Curl({"-H", "Cookie: zanthera-home=" + token}, c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(HomeServerTest, TheNinthRequestWaitsForASlotButStaticFilesDoNot) {
  std::string token = Login();
  {
    std::ofstream f(H("big.bin"), std::ios::binary);
    std::string block(1 << 20, 'y');
    for (int i = 0; i < 32; ++i) f << block;
  }
  // Eight slow readers hold the eight slots for as long as they read.
  std::vector<pid_t> readers;
  std::vector<std::string> outputs;
  for (int i = 0; i < 8; ++i) {
    outputs.push_back(H("reader-" + std::to_string(i) + ".out"));
    auto pid = core::SpawnProcess(core::SpawnSpec{
        .path = core::LookPath("curl"),
        // A reader that came while another request held a slot got 429
        // (written nowhere, --fail): it comes back after a second.
        .argv = {"curl", "-sS", "--fail", "--max-time", "120", "--retry", "100", "--retry-delay", "1", "--limit-rate",
                 "64K", "-o", outputs.back(), "-H", "Cookie: zanthera-home=" + token,
                 "http://" + host_ + "/home/api/v1/read?path=big.bin"},
    });
    ASSERT_TRUE(pid) << pid.error().Message();
    readers.push_back(*pid);
  }
  // A reader that has bytes of the file holds its slot.
  auto all_reading = [&] {
    for (const auto& o : outputs) {
      std::error_code ec;
      if (std::filesystem::file_size(o, ec) == 0 || ec) return false;
    }
    return true;
  };
  const bool reading = ::zanthera::testsupport::WaitFor(all_reading, std::chrono::seconds(60));
  EXPECT_TRUE(reading) << "the eight readers never all got a slot";
  EXPECT_EQ(Curl(Session(token), "/home/api/v1/list").status, 429);
  Reply busy = Curl(Session(token), "/home/api/session");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, "Worker busy; retry shortly\n");
  EXPECT_EQ(busy.Field("Retry-After"), "");
  EXPECT_EQ(Curl({}, "/home/zh-CN.json").status, 200);
  for (pid_t p : readers) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  // The slots come back when the replies end.
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    status = Curl(Session(token), "/home/api/session").status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(HomeServerTest, RevocationCutsARunningDownload) {
  std::string token = Login();
  const size_t size = 64 << 20;
  {
    std::ofstream f(H("big.bin"), std::ios::binary);
    std::string block(1 << 20, 'x');
    for (size_t i = 0; i < size / block.size(); ++i) f << block;
  }
  // A slow reader: curl at 1 MiB/s keeps the download running for about a minute.
  const std::string out = dir_ / "got.bin";
  auto pid = core::SpawnProcess(core::SpawnSpec{
      .path = core::LookPath("curl"),
      .argv = {"curl", "-sS", "--max-time", "120", "--limit-rate", "1M", "-o", out, "-H",
               "Cookie: zanthera-home=" + token, "http://" + host_ + "/home/api/v1/read?path=big.bin"},
  });
  ASSERT_TRUE(pid) << pid.error().Message();
  // Wait (bounded) until bytes arrive, then revoke as `home logout-all` does.
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    if (::stat(out.c_str(), &st) == 0 && st.st_size > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(store_->RevokeHomeSessions());
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_LT(static_cast<size_t>(st.st_size), size);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 18);  // curl's "partial file": cut short, not a clean end
}

}  // namespace
}  // namespace zanthera::workerfiles
