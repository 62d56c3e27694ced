// Worker Home on loopback: curl ── 127.0.0.1 ── httpserver::Server ──
// HomeHandler ── Store (a temporary Home). The origin's own rules and the
// ticket and session rules are also checked on the store directly, with a
// fake clock for the expiries.

#include "worker/files/home.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Drives checkedItems with a callback that counts its calls, so the cadence is checked by the
// number of asks and not by time.
TEST(CheckedItems, AsksAtTheFirstPassThenEveryFewItemsOrMiB) {
  // Each step: passes, then bytes counted; what the run must show: the
  // asks it made and whether its last pass let it go on.
  struct Step {
    int passes;
    int64_t bytes;
  };
  // For 200 passes with 32 to an ask the formula gives (200 + 31) / 32 = 7, the asks falling on
  // passes 1, 33, 65, 97, 129, 161 and 193. In the last case the 96 passes after the refusal add
  // no ask, because a "no" is final.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int deny_from_ask;  // the first ask that says no; 0: none
    int want_asks;
    bool want_last;
  } cases[] = {
      {"one pass asks", {{1, 0}}, 0, 1, true},
      {"the items between asks", {{kItemsPerCheck, 0}}, 0, 1, true},
      {"one item past them asks again", {{kItemsPerCheck + 1, 0}}, 0, 2, true},
      {"many small files", {{200, 0}}, 0, (200 + kItemsPerCheck - 1) / kItemsPerCheck, true},
      {"4 MiB read asks at the next pass", {{1, kBytesPerCheck}, {1, 0}}, 0, 2, true},
      {"less than 4 MiB does not", {{1, kBytesPerCheck - 1}, {1, 0}}, 0, 1, true},
      {"a first no stops at once", {{1, 0}}, 1, 1, false},
      {"a later no stops and stays", {{1, kBytesPerCheck}, {1, 0}, {kItemsPerCheck * 3, 0}}, 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asks = 0;
    checkedItems check([&] {
      ++asks;
      // asks was raised just before, so the first ask is number 1. With deny_from_ask 2 the first
      // answer is yes and the later ones are no.
      return c.deny_from_ask == 0 || asks < c.deny_from_ask;
    });
    bool last = true;
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.passes; ++i) last = check.Pass();
      // The bytes are counted after the step's passes, so a step that reaches 4 MiB shows its
      // effect at the first pass of the next step. That is why the byte cases end with a step of
      // one pass.
      check.Count(s.bytes);
    }
    EXPECT_EQ(asks, c.want_asks);
    EXPECT_EQ(last, c.want_last);
  }
}

// Covers the path for callers that must not block: Due, then Settle with an answer found
// elsewhere, then Pass. Both answers are tried, because a settled yes wears off while a settled no
// stays.
TEST(CheckedItems, ASettledAnswerStandsForTheAsk) {
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    int asks = 0;
    checkedItems check([&] {
      ++asks;
      // The callback says yes in both rounds, so a false from Pass can have come from Settle
      // alone.
      return true;
    });
    ASSERT_TRUE(check.Due()) << "the first pass asks";
    check.Settle(answer);
    EXPECT_EQ(check.Pass(), answer);
    EXPECT_EQ(asks, 0) << "the pass took the settled answer";
    EXPECT_EQ(check.Due(), false) << "neither a fresh answer nor a final no asks again";
    // One pass was made above and this loop makes 31 more, which uses up the 32 that one answer
    // covers.
    for (int i = 1; i < kItemsPerCheck; ++i) EXPECT_EQ(check.Pass(), answer);
    EXPECT_EQ(check.Due(), answer) << "after the items between asks only a yes asks again";
    EXPECT_EQ(check.Pass(), answer);
    // After a settled yes the 33rd pass asks the callback once. After a settled no it is not
    // called at all.
    EXPECT_EQ(asks, answer ? 1 : 0);
  }
}

// Goes through ValidateHomeOrigin and compares the exact error text, since the two messages tell a
// malformed origin from a well-formed http origin on a host that is not allowed.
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
  // The brackets stay in HostPort, which has to equal a Host header, and are dropped from Host,
  // which has to parse as an address.
  auto o = ParseHomeOrigin("http://[::1]:9916");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->HostPort, "[::1]:9916");
  EXPECT_EQ(o->Host, "::1");
  EXPECT_EQ(o->Port, "9916");
}

// Feeds privateHomePeer the "ip:port" text of a client. The origins are parsed first, because the
// function takes the parts and not the text.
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
  // Both texts go into the trace, since several cases share an origin and differ in the remote
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + std::string(c.remote));
    auto o = ParseHomeOrigin(c.origin);
    ASSERT_TRUE(o);
    EXPECT_EQ(privateHomePeer(*o, c.remote), c.want);
  }
}

// The escape in "%72ead" is decoded before matching and gives "read". An encoded slash does not
// turn into a path separator or vanish, doubled and trailing slashes are not tidied away, and a
// longer name such as "reads" is no match.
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

// Takes the base name first and escapes it second: "///" has the base name "/", which then becomes
// "%2F". Non-ASCII names are escaped byte by byte in UTF-8, three bytes for each of the two
// characters here, while "$&+:=@~" may stand unescaped in a path segment.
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

// These tests call the store without a server, so origins and cookies are plain arguments.
class HomeStoreTest : public wftest::StoreTest {};

// Nothing listens on this address. The store just validates the text and compares it, so it need
// not exist on the test machine.
constexpr const char* kOrigin = "http://10.64.1.2:9916";

// Follows one ticket through a login from the wrong origin, a good login and a replay. The order
// matters: the first failure must not spend the ticket, or the second step could not succeed.
TEST_F(HomeStoreTest, TicketsAreSpentOnceForTheirOrigin) {
  auto t = store_->NewHomeTicket(kOrigin);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->size(), 48u);
  // The row is found by the ticket's hash, which shows that the hash is what the table keeps.
  EXPECT_EQ(Sql("SELECT count(*) FROM home_tickets WHERE hash = '" + tokenHash(*t) + "'"), "1");

  // The origin is part of the condition of the spending DELETE, so this attempt removes no row and
  // the ticket remains good for its own origin.
  auto other = store_->homeLoginForBrowser("http://10.64.1.3:9916", *t, "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "permission denied");
  EXPECT_EQ(StatusOf(other.error()), 403);

  auto s = store_->homeLoginForBrowser(kOrigin, *t, "");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(store_->homeAuthorized(kOrigin, *s));
  // A session is bound to its origin just as a ticket is: the same token is no good for a
  // neighbouring address.
  EXPECT_FALSE(store_->homeAuthorized("http://10.64.1.3:9916", *s));

  // The row is gone after the first login, so a replay gets the same 403 as a ticket that was
  // never issued.
  auto again = store_->homeLoginForBrowser(kOrigin, *t, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(StatusOf(again.error()), 403);
  // An empty ticket, one that is not hex, one too short and one too long get the same status as a
  // spent one, so the reply does not tell them apart.
  for (std::string bad : {std::string(""), std::string("zz"), std::string(47, 'a'), std::string(50, 'a')}) {
    auto r = store_->homeLoginForBrowser(kOrigin, bad, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), 403);
  }
}

// Uses a fake clock to reach the exact second of expiry without waiting, and to keep all twenty
// tickets on one expiry time.
TEST_F(HomeStoreTest, TicketsExpireAndAreLimited) {
  core::FakeClock clock;
  std::vector<std::string> tickets;
  for (int i = 0; i < 20; ++i) {
    auto t = store_->NewHomeTicket(kOrigin);
    ASSERT_TRUE(t) << i << ": " << t.error().Message();
    tickets.push_back(*t);
  }
  // The 20 tickets are all still live, so the cleanup at the start of NewHomeTicket frees nothing
  // and the limit applies.
  auto t21 = store_->NewHomeTicket(kOrigin);
  ASSERT_FALSE(t21);
  EXPECT_EQ(t21.error().Message(), "too many pending login links; wait two minutes");
  // The table is still full here, yet the error is about the trailing slash: the origin is checked
  // before the tickets are counted.
  auto bad = store_->NewHomeTicket("http://10.64.1.2:9916/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Worker Home requires an exact private origin without a path");

  // The expiry is 120 seconds after issue and must be later than now, so 119 is the last second at
  // which a ticket works.
  clock.Advance(119s);
  EXPECT_TRUE(store_->homeLoginForBrowser(kOrigin, tickets[0], ""));
  clock.Advance(1s);  // 120 s: the rest have expired, though their rows remain
  auto late = store_->homeLoginForBrowser(kOrigin, tickets[1], "");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "permission denied");
  // Of the 20 rows one was spent by the login, and this call deletes the 19 expired ones before it
  // inserts its own, which leaves a count of 1.
  EXPECT_TRUE(store_->NewHomeTicket(kOrigin));
  EXPECT_EQ(Sql("SELECT count(*) FROM home_tickets"), "1");
}

// Fills the session table, then checks the three ways on from there: keeping an old session,
// freeing one by logout, and expiry. The clock stands still until the end, so no session expires
// early.
TEST_F(HomeStoreTest, SessionsLimitRefreshAndRevocation) {
  core::FakeClock clock;
  std::vector<std::string> sessions;
  // Each login spends the ticket made just before it, so this loop can pass 20 rounds without
  // meeting the limit on pending tickets.
  for (int i = 0; i < 32; ++i) {
    auto t = store_->NewHomeTicket(kOrigin);
    ASSERT_TRUE(t);
    auto s = store_->homeLoginForBrowser(kOrigin, *t, "");
    ASSERT_TRUE(s) << i << ": " << s.error().Message();
    sessions.push_back(*s);
  }
  auto t = store_->NewHomeTicket(kOrigin);
  ASSERT_TRUE(t);
  // The refusal comes after the ticket's DELETE but before the commit. The DELETE is therefore
  // undone, and the same ticket can be used again below.
  auto full = store_->homeLoginForBrowser(kOrigin, *t, "");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "too many sessions; run za home logout-all");
  EXPECT_EQ(StatusOf(full.error()), 400);
  // A browser that logs in again keeps its session and spends the ticket.
  auto same = store_->homeLoginForBrowser(kOrigin, *t, sessions[3]);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, sessions[3]);
  auto t2 = store_->NewHomeTicket(kOrigin);
  ASSERT_TRUE(t2);
  // Without a cookie this needs a new session, and the table still holds 32: the login with a
  // cookie before it took over an existing row and added none.
  ASSERT_FALSE(store_->homeLoginForBrowser(kOrigin, *t2, ""));
  ASSERT_TRUE(store_->homeLogout(sessions[0]));
  EXPECT_FALSE(store_->homeAuthorized(kOrigin, sessions[0]));
  auto after = store_->homeLoginForBrowser(kOrigin, *t2, "");  // the same ticket, still unspent
  ASSERT_TRUE(after) << after.error().Message();

  // Sessions last 28800 seconds, eight hours. One second before the end the session is still good,
  // and at the end it is not.
  clock.Advance(28799s);
  EXPECT_TRUE(store_->homeAuthorized(kOrigin, sessions[5]));
  clock.Advance(1s);
  EXPECT_FALSE(store_->homeAuthorized(kOrigin, sessions[5]));

  ASSERT_TRUE(store_->NewHomeTicket(kOrigin));
  ASSERT_TRUE(store_->RevokeHomeSessions());
  // The two counts are joined as text, so "00" means that both tables are empty.
  EXPECT_EQ(Sql("SELECT count(*) FROM home_sessions") + Sql("SELECT count(*) FROM home_tickets"), "00");
  EXPECT_FALSE(store_->homeAuthorized(kOrigin, *after));
}

// Checks that the CSRF token depends on a secret kept in the store, which is what makes the cookie
// alone insufficient.
TEST_F(HomeStoreTest, TheCSRFTokenNeedsTheStoresKey) {
  auto t = store_->NewHomeTicket(kOrigin);
  ASSERT_TRUE(t);
  auto token = store_->homeLoginForBrowser(kOrigin, *t, "");
  ASSERT_TRUE(token);
  auto csrf = store_->homeCSRFOf(*token);
  ASSERT_TRUE(csrf) << csrf.error().Message();
  // An HMAC-SHA-256 has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(csrf->size(), 64u);
  EXPECT_EQ(store_->homeSession(kOrigin, *token), *csrf);
  // homeSession checks the session for this origin before it derives anything, so a wrong origin
  // gives no token at all.
  EXPECT_EQ(store_->homeSession("http://10.64.1.3:9916", *token), std::nullopt);
  // Another server process on the same store agrees; the key is no
  // function of the token and stays in the database.
  {
    // The second Store finds the key row that the first one wrote and derives the same token. Had
    // each process its own key, a page served by one would be refused by the other.
    auto other = Store::Open(home_, state_);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->homeCSRFOf(*token), *csrf);
    ASSERT_TRUE((*other)->Close());
  }
  const std::string key = Sql("SELECT value FROM settings WHERE key = 'home_key'");
  // Recomputes the token with the pure function from the stored key, which ties homeCSRFOf to that
  // row. The next line shows that another key gives another token for the same cookie.
  EXPECT_EQ(homeCSRF(key, *token), *csrf);
  EXPECT_NE(homeCSRF(std::string(96, '0'), *token), *csrf);
  // logout-all makes a new key: a token a page kept is no good any more.
  ASSERT_TRUE(store_->RevokeHomeSessions());
  // homeCSRFOf does not ask whether the session is live, so it still answers for the revoked
  // token. That lets the test see that the key has changed.
  auto renewed = store_->homeCSRFOf(*token);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *csrf);
}

// Checks homeGrant and homeGranted as a pair. They need no session row: a grant depends on the
// CSRF text, the URL and the clock.
TEST_F(HomeStoreTest, GrantsOpenTheirOwnURLForAMinute) {
  core::FakeClock clock;
  const std::string csrf(64, 'c');
  const std::string url = "/home/api/v1/read?path=a.txt&version=1-2";
  const std::string granted = store_->homeGrant(csrf, url);
  ASSERT_TRUE(granted.starts_with(url + "&grant=")) << granted;
  // A URL without a query gets "?" before the grant, one that has a query gets "&".
  EXPECT_TRUE(store_->homeGrant(csrf, "/home/api/v1/read").starts_with("/home/api/v1/read?grant="));
  EXPECT_TRUE(store_->homeGranted(csrf, granted));
  // Each case breaks one thing. "other path" moves a genuine grant to a URL its MAC does not
  // cover, "grant not last" puts another member where the grant is looked for, and "cut mac"
  // leaves 63 digits, which fails on length. "later expiry" puts a 9 before the expiry's digits,
  // which places it far beyond the 60 seconds allowed.
  struct Case {
    std::string name, target;
  } refused[] = {
      {"other session", "x"},
      {"no grant", url},
      {"other path", "/home/api/v1/read?path=b.txt&version=1-2" + granted.substr(url.size())},
      {"grant not last", granted + "&path=b.txt"},
      {"cut mac", granted.substr(0, granted.size() - 1)},
      {"later expiry", url + "&grant=9" + granted.substr(granted.find('=', url.size()) + 1)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The target "x" of the first case is not used: there the genuine URL is tried under a
    // different CSRF token.
    EXPECT_FALSE(store_->homeGranted(c.name == "other session" ? std::string(64, 'd') : csrf,
                                     c.name == "other session" ? granted : c.target));
  }
  // The expiry second itself still counts, so a grant holds at 60 seconds and fails at 61.
  clock.Advance(60s);
  EXPECT_TRUE(store_->homeGranted(csrf, granted));
  clock.Advance(1s);
  EXPECT_FALSE(store_->homeGranted(csrf, granted));
}

// The handler on 127.0.0.1 with a loopback origin, reached by curl.
class HomeServerTest : public wftest::StoreTest {
 public:
  // The order is fixed by the port: port 0 lets the system pick a free one, the origin must
  // contain it, and the handler compares the Host header with that origin. So the listener comes
  // first and the handler second.
  void SetUp() override {
    StoreTest::SetUp();
    if (core::LookPath("curl").empty()) ZA_SKIP_MISSING() << "needs curl (scripts/bootstrap installs it)";
    auto l = net::Listen(rt_.Executor(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    port_ = (*l)->Addr().port;
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    // No publish operation is given, so a POST to /home/api/publish is answered with 503 in these
    // tests.
    auto h = HomeHandler(*store_, origin_, nullptr);
    ASSERT_TRUE(h) << h.error().Message();
    server_ = std::make_unique<httpserver::Server>(rt_.Executor(), std::move(*l), *h, httpserver::Options{});
    server_->Start();
  }
  void TearDown() override {
    // When curl is missing, SetUp ends before it makes the server, so the pointer may be null
    // here.
    if (server_) server_->Stop();
  }

  struct Reply {
    int status = 0;
    std::string head, body;
    std::string Field(const std::string& name) const {
      // Searches a lower-cased copy, because header names ignore case, and cuts the value from the
      // original so that its case is kept; lowering ASCII does not move offsets. The leading line
      // break keeps a name from matching the tail of a longer one. For the last header no line end
      // is found, and substr then stops at the end of the head.
      const std::string lower = core::ToLowerASCII(head), want = core::ToLowerASCII("\r\n" + name + ": ");
      size_t at = lower.find(want);
      if (at == std::string::npos) return {};
      size_t end = head.find("\r\n", at + want.size());
      return head.substr(at + want.size(), end - at - want.size());
    }
  };
  Reply Curl(std::vector<std::string> args, const std::string& target) {
    // With -i curl prints the head before the body, so one output holds both. --path-as-is keeps
    // curl from resolving dot segments, so that the server sees the path as the test wrote it.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "30", "--path-as-is"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://" + host_ + target);
    std::string out = RunProgram(argv);
    Reply r;
    // The first empty line ends the head; later ones belong to the body and stay there.
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      r.head = out.substr(0, end);
      r.body = out.substr(end + 4);
    }
    // In "HTTP/1.1 200 OK" the status starts at offset 9 and has three digits.
    if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
    // No status means that curl got no HTTP reply, so its raw output is reported as a failure here
    // and not as a puzzling status in the caller.
    if (r.status == 0) ADD_FAILURE() << out;
    return r;
  }
  // Logs in with a new ticket; the session token.
  std::string Login(const std::string& cookie = "") {
    auto t = store_->NewHomeTicket(origin_);
    EXPECT_TRUE(t);
    // The member is spelled "Ticket" here and "ticket" in the table of GatesBeforeAnySession; the
    // server reads both.
    std::vector<std::string> args = {"-H", "Origin: " + origin_, "--data-binary", "{\"Ticket\":\"" + *t + "\"}"};
    if (!cookie.empty()) args.insert(args.end(), {"-H", "Cookie: zanthera-home=" + cookie});
    Reply r = Curl(args, "/home/api/login");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string c = r.Field("Set-Cookie");
    EXPECT_TRUE(c.find("; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict") != std::string::npos) << c;
    // The token stands between the first "=" and the first ";" of the Set-Cookie value, before the
    // attributes.
    size_t eq = c.find('='), semi = c.find(';');
    std::string token = c.substr(eq + 1, semi - eq - 1);
    // The reply's token is compared with the one the store derives from the cookie, so the page
    // and the later checks start from the same value.
    auto csrf = store_->homeCSRFOf(token);
    EXPECT_TRUE(csrf);
    EXPECT_EQ(r.body, "{\"csrf\":\"" + csrf.value_or("") + "\"}\n");
    return token;
  }
  // The cookie and the page's CSRF header, as every call of the page sends them.
  std::vector<std::string> Session(const std::string& token) {
    return {"-H", "Cookie: zanthera-home=" + token, "-H", "X-Zanthera-CSRF: " + CSRF(token)};
  }
  std::string CSRF(const std::string& token) { return store_->homeCSRFOf(token).value_or(""); }

  // Declared before server_, so it is destroyed after it: the server runs on this runtime's
  // executor.
  net::Runtime rt_{2};
  std::unique_ptr<httpserver::Server> server_;
  uint16_t port_ = 0;
  std::string host_, origin_;
};

// Sends requests without a session to see which gate answers. The expected text matters as much as
// the status, since several gates share 403.
TEST_F(HomeServerTest, GatesBeforeAnySession) {
  const std::string csp =
      "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; "
      "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  // The Host header must equal the origin's authority byte for byte, so the right address without
  // its port gets 421. The login cases climb through the checks: no Origin, a wrong Origin, a body
  // of the wrong shape, an unknown member, and at last a well-formed but unknown ticket.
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
    // The three headers are expected on refusals too, so a new early return must set them as well.
    EXPECT_EQ(r.Field("Content-Security-Policy"), csp);
    EXPECT_EQ(r.Field("Cache-Control"), "no-store");
    EXPECT_EQ(r.Field("X-Robots-Tag"), "noindex, nofollow");
  }
  Reply dict = Curl({}, "/home/zh-CN.json");
  EXPECT_EQ(dict.Field("Content-Type"), "application/json; charset=utf-8");
  auto parsed = core::ParseJSON(dict.body);
  ASSERT_TRUE(parsed);
  // The same count as in the dictionary test, so the file arrives whole through the server.
  EXPECT_EQ(parsed->size(), 195u);
  EXPECT_EQ((*parsed)["File sharing"], "文件分享");
  // All four paths give the one HTML page, without a session: the page has to load before it can
  // log in.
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
  // -I makes curl send HEAD, which must give the headers of a GET and no body.
  Reply head = Curl({"-I"}, "/home/worker.svg");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Field("Content-Type"), "image/svg+xml");
  EXPECT_TRUE(head.body.empty());
}

// Walks one session from login to logout, through the session call, the mounted private API and
// downloads. The logout comes last because it makes the token useless.
TEST_F(HomeServerTest, SessionCsrfAndTheMountedApi) {
  std::string token = Login();
  // A second login from the same browser keeps its cookie and CSRF token.
  EXPECT_EQ(Login(token), token);
  const std::string csrf = CSRF(token);
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before the store reads its version below.
  std::ofstream(H("notes.txt")) << "hello home\n";
  auto entry = store_->Read("notes.txt", "");
  ASSERT_TRUE(entry);
  // This version must come back as the download's ETag, in double quotes.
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

  // Missing or wrong CSRF tokens get 401 on a read, with the advice to log in again, but 403 on a
  // change. "download stale" names a version that is not the file's and gets 409 instead of the
  // new content. A doubled or trailing slash is another path and gives 404, while "%72ead" decodes
  // to the same route.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"list", with({}), "/home/api/v1/list", 200, ""},
      {"list with the cookie alone",
       {"-H", "Cookie: zanthera-home=" + token},
       "/home/api/v1/list",
       401,
       "请从 Worker 终端运行 za home login，获取新的登录链接\n"},
      {"list with a wrong CSRF",
       {"-H", "Cookie: zanthera-home=" + token, "-H", "X-Zanthera-CSRF: " + std::string(64, '0')},
       "/home/api/v1/list",
       401,
       ""},
      {"mkdir without CSRF",
       {"-H", "Cookie: zanthera-home=" + token, "-H", "Origin: " + origin_, "--data-binary", "{\"Path\":\"d\"}"},
       "/home/api/v1/mkdir",
       403,
       "invalid CSRF token\n"},
      {"mkdir with a wrong CSRF",
       {"-H", "Cookie: zanthera-home=" + token, "-H", "Origin: " + origin_, "-H",
        "X-Zanthera-CSRF: " + std::string(64, '0'), "--data-binary", "{\"Path\":\"d\"}"},
       "/home/api/v1/mkdir",
       403,
       "invalid CSRF token\n"},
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
    if (c.name == "download") {
      EXPECT_EQ(r.Field("ETag"), "\"" + v + "\"");
    }
  }
  EXPECT_TRUE(wftest::Exists(H("d")));

  Reply out =
      Curl(with({"-X", "POST", "-H", "Origin: " + origin_, "-H", "X-Zanthera-CSRF: " + csrf}), "/home/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  // An empty value with Max-Age=0 makes the browser drop the cookie; the other attributes repeat
  // those of the login's cookie.
  EXPECT_EQ(out.Field("Set-Cookie"), "zanthera-home=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // The old cookie and CSRF token are sent once more. The refusal shows that logout ended the
  // session on the server and not just in the browser.
  EXPECT_EQ(Curl(with({}), "/home/api/session").status, 401);
}

// Whatever the spelling that reaches a file's bytes, they come as a download
// the browser does not sniff: served inline on Home's origin, an HTML file
// would run its script with the owner's session.
TEST_F(HomeServerTest, EveryFileServingSpellingIsAnAttachment) {
  const std::string token = Login();
  const std::string page = "<html><script>fetch('/home/api/v1/list')</script></html>\n";
  std::ofstream(H("x.html")) << page;
  std::ofstream(H("x.svg")) << "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
  // The escapes spell letters: %72 is "r", %65 "e", %61 "a" and %64 "d", so the first six all name
  // the same route once decoded.
  const char* const reads[] = {"read", "%72ead", "r%65ad", "re%61d", "rea%64", "%72%65%61%64", "%72%45ad"};
  for (const char* spelling : reads) {
    for (const char* name : {"x.html", "x.svg"}) {
      // HEAD is checked with GET, because both must announce the file as an attachment.
      for (bool head : {false, true}) {
        const std::string target = std::string("/home/api/v1/") + spelling + "?path=" + name;
        SCOPED_TRACE(target + (head ? " HEAD" : " GET"));
        auto args = Session(token);
        if (head) args.push_back("-I");
        Reply r = Curl(args, target);
        // "%45" is "E": another route, which the private API does not know.
        if (std::string_view(spelling) == "%72%45ad") {
          EXPECT_EQ(r.status, 404);
          continue;
        }
        EXPECT_EQ(r.status, 200) << r.body;
        // The type is the same for HTML and SVG: it does not follow the file's extension, which
        // would let a browser render the content.
        EXPECT_EQ(r.Field("Content-Type"), "application/octet-stream");
        EXPECT_EQ(r.Field("Content-Disposition"), std::string("attachment; filename*=UTF-8''") + name);
        EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff");
      }
    }
  }
  // The archive and the preview, however spelled: a zip attachment, and
  // JSON of the text; a spelling that is not theirs reaches nothing.
  for (const char* spelling : {"archive", "%61rchive", "archiv%65"}) {
    const std::string target = std::string("/home/api/") + spelling + "?path=x.html";
    SCOPED_TRACE(target);
    Reply r = Curl(Session(token), target);
    // A spelling may fail to match the route, which is fine. What the test demands is that any
    // other answer is a zip attachment.
    if (r.status == 404) continue;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Field("Content-Type"), "application/zip");
    EXPECT_EQ(r.Field("Content-Disposition"), "attachment; filename=worker-files.zip");
    EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff");
  }
  for (const char* spelling : {"preview", "%70review", "previe%77"}) {
    for (const char* name : {"x.html", "x.svg"}) {
      const std::string target = std::string("/home/api/") + spelling + "?path=" + name;
      SCOPED_TRACE(target);
      Reply r = Curl(Session(token), target);
      if (r.status == 404) continue;
      // The HTML file is previewed as text inside JSON, so its script does not run, while the SVG
      // is refused as a picture.
      EXPECT_EQ(r.status, std::string_view(name) == "x.html" ? 200 : 400);  // no picture of an SVG
      EXPECT_EQ(r.Field("Content-Type"), "application/json");
      EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff");
    }
  }
}

// What another server on the Worker's address receives from the browser is
// the cookie: replayed alone (with the right Origin, which a replay can
// forge) it reads, changes and starts nothing.
TEST_F(HomeServerTest, CookieReplayOpensNothing) {
  const std::string token = Login();
  std::ofstream(H("notes.txt")) << "hello home\n";
  ASSERT_EQ(::mkdir(H("keep").c_str(), 0755), 0);
  // Right cookie and right Origin, but no X-Zanthera-CSRF header, which is the one thing a
  // replayed cookie lacks.
  const std::vector<std::string> cookie = {"-H", "Cookie: zanthera-home=" + token, "-H", "Origin: " + origin_};
  // Names no share or upload. Since the test expects 401 or 403 and not 404, the session check
  // must come before any lookup of the id.
  const std::string id(48, 'a');
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/home/api/session", ""},
      {"GET", "/home/api/v1/list?path=.", ""},
      {"GET", "/home/api/v1/read?path=notes.txt", ""},
      {"HEAD", "/home/api/v1/read?path=notes.txt", ""},
      {"GET", "/home/api/v1/%72ead?path=notes.txt", ""},
      {"GET", "/home/api/preview?path=notes.txt", ""},
      {"GET", "/home/api/archive?path=notes.txt", ""},
      {"GET", "/home/api/v1/shares", ""},
      {"GET", "/home/api/v1/uploads", ""},
      {"POST", "/home/api/grant", "{\"url\":\"/home/api/v1/read?path=notes.txt\"}"},
      {"POST", "/home/api/v1/mkdir", "{\"Path\":\"made\"}"},
      {"POST", "/home/api/v1/rename", "{\"From\":\"keep\",\"To\":\"moved\"}"},
      {"POST", "/home/api/v1/shares", "{\"Paths\":[\"notes.txt\"],\"Days\":1}"},
      {"DELETE", "/home/api/v1/shares/" + id, ""},
      {"POST", "/home/api/v1/uploads", "{\"Path\":\"up.txt\",\"Size\":1}"},
      {"PATCH", "/home/api/v1/uploads/" + id, "x"},
      {"DELETE", "/home/api/v1/uploads/" + id, ""},
      {"POST", "/home/api/v1/uploads/" + id + "/commit", "{}"},
      {"POST", "/home/api/publish", ""},
      {"POST", "/home/api/logout", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto args = cookie;
    if (c.method == "HEAD") {
      // -I, not "-X HEAD": with the latter curl would send HEAD but go on waiting for a body.
      args.push_back("-I");
    } else {
      args.insert(args.end(), {"-X", c.method});
    }
    if (!c.body.empty()) args.insert(args.end(), {"--data-binary", c.body});
    Reply r = Curl(args, c.target);
    EXPECT_TRUE(r.status == 401 || r.status == 403) << r.status << " " << r.body;
    // A refusal must not carry the file's content in its body either.
    EXPECT_EQ(r.body.find("hello home"), std::string::npos);
  }
  // The statuses alone would not show a change made before the refusal, so the disk and the tables
  // are checked too: nothing created, nothing renamed, no share and no upload.
  EXPECT_FALSE(wftest::Exists(H("made")));
  EXPECT_TRUE(wftest::Exists(H("keep")));
  EXPECT_EQ(Sql("SELECT count(*) FROM shares") + Sql("SELECT count(*) FROM uploads"), "00");
  // The session itself is untouched: the page still works.
  EXPECT_EQ(Curl(Session(token), "/home/api/v1/list").status, 200);
}

// A download URL the page asked for with its header opens that download,
// with the cookie, for a minute; nothing else.
TEST_F(HomeServerTest, GrantedDownloads) {
  const std::string token = Login();
  std::ofstream(H("notes.txt")) << "hello home\n";
  // Asks for a grant as the page does, with cookie, CSRF header and Origin.
  auto grant = [&](const std::string& url) {
    auto a = Session(token);
    a.insert(a.end(), {"-H", "Origin: " + origin_, "--data-binary", "{\"url\":\"" + url + "\"}"});
    return Curl(a, "/home/api/grant");
  };
  Reply g = grant("/home/api/v1/read?path=notes.txt");
  ASSERT_EQ(g.status, 200) << g.body;
  auto parsed = core::ParseJSON(g.body);
  ASSERT_TRUE(parsed);
  const std::string url = (*parsed)["url"].get<std::string>();
  ASSERT_TRUE(url.starts_with("/home/api/v1/read?path=notes.txt&grant=")) << url;
  // The cookie without the CSRF header: on a granted URL the grant takes the header's place, as a
  // plain browser download cannot send one.
  const std::vector<std::string> cookie = {"-H", "Cookie: zanthera-home=" + token};
  Reply got = Curl(cookie, url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello home\n");
  EXPECT_EQ(got.Field("Content-Disposition"), "attachment; filename*=UTF-8''notes.txt");
  // The archive route can be granted as well as the file route.
  Reply archive =
      Curl(cookie, (*core::ParseJSON(grant("/home/api/archive?path=notes.txt").body))["url"].get<std::string>());
  EXPECT_EQ(archive.status, 200);
  EXPECT_EQ(archive.Field("Content-Type"), "application/zip");
  // Without the cookie, on another route or spelled otherwise: no.
  EXPECT_EQ(Curl({}, url).status, 401);
  // Cuts off "&grant=" and what follows, to hang it on URLs it was not made for.
  const std::string mac = url.substr(url.find("&grant="));
  EXPECT_EQ(Curl(cookie, "/home/api/v1/list?path=notes.txt" + mac).status, 401);
  // This path decodes to the granted route, yet fails: the grant covers the URL as spelled, not as
  // decoded.
  EXPECT_EQ(Curl(cookie, "/home/api/v1/%72ead?path=notes.txt" + mac).status, 401);
  // Grants are given for downloads alone, so the list, session and preview calls are refused. So
  // are a URL starting with "//", which a browser would take to another host, and one with a
  // fragment.
  for (const std::string bad : {"/home/api/v1/list?path=.", "/home/api/session", "/home/api/preview?path=notes.txt",
                                "//elsewhere/home/api/v1/read", "/home/api/v1/read?path=a#b"}) {
    SCOPED_TRACE(bad);
    Reply r = grant(bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid file request\"}\n");
  }
  // logout-all ends what the page was granted.
  ASSERT_TRUE(store_->RevokeHomeSessions());
  EXPECT_EQ(Curl(cookie, url).status, 401);
}

// Makes one archive from an overlapping selection and reads it back with two independent tools,
// then tries selections that must fail.
TEST_F(HomeServerTest, ArchivesTheSelectionOnce) {
  if (core::LookPath("unzip").empty()) ZA_SKIP_MISSING() << "needs unzip (scripts/bootstrap installs it)";
  std::string token = Login();
  ASSERT_EQ(::mkdir(H("docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(H("docs/sub").c_str(), 0755), 0);
  std::ofstream(H("docs/a.txt")) << "alpha";
  std::ofstream(H("docs/.hidden")) << "secret";
  std::ofstream(H("docs/sub/b.txt")) << "beta";
  std::ofstream(H(".dot")) << "dot";
  // This link must be missing from the folder's archive, and choosing it by itself is an error
  // further down.
  ASSERT_EQ(::symlink("a.txt", H("docs/link").c_str()), 0);
  const std::string zip = dir_ / "got.zip";
  // The folder, a file inside it again, a repeat, and a hidden file chosen by itself.
  std::vector<std::string> fetch = {"curl", "-sS", "--max-time", "30", "-o", zip, "-w", "%{http_code}"};
  for (const auto& a : Session(token)) fetch.push_back(a);
  fetch.push_back("http://" + host_ + "/home/api/archive?path=docs&path=docs/a.txt&path=docs&path=.dot");
  std::string got = RunProgram(fetch);
  EXPECT_EQ(got, "200");
  Reply head = Curl(Session(token), "/home/api/archive?path=docs/a.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Field("Content-Type"), "application/zip");
  EXPECT_EQ(head.Field("Content-Disposition"), "attachment; filename=worker-files.zip");

  std::string test = RunProgram({"unzip", "-t", zip});
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  EXPECT_EQ(RunProgram({"/usr/bin/python3", "-m", "zipfile", "-t", zip}).find("FAILED"), std::string::npos);
  std::string names =
      RunProgram({"/usr/bin/python3", "-c",
                  "import sys,zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)", zip});
  // Fixes names and order. docs/a.txt appears once although it was selected through its folder and
  // by itself, docs/.hidden is left out of its folder, and .dot is present because it was chosen
  // by name.
  EXPECT_EQ(names, "docs/\ndocs/sub/\ndocs/sub/b.txt\ndocs/a.txt\n.dot\n");
  std::string a = RunProgram({"unzip", "-p", zip, "docs/a.txt"});
  EXPECT_EQ(a, "alpha");

  std::string many = "/home/api/archive?path=docs";
  // Makes 101 paths of which two are distinct. The 400 shows that the limit counts paths as asked,
  // before repeats are dropped.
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
    // The first target is well over a thousand characters long, so the trace shows just its
    // beginning.
    SCOPED_TRACE(c.target.substr(0, 60));
    Reply reply = Curl(Session(token), c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

// Fills the eight slots with real, slow downloads, since a slot is held until its reply ends. It
// then checks who is turned away, who is not, and that the slots come back.
TEST_F(HomeServerTest, TheNinthRequestWaitsForASlotButStaticFilesDoNot) {
  std::string token = Login();
  {
    // The inner scope closes the file before the readers start. At 64 KiB a second its 32 MiB
    // would take 512 seconds, far more than this test needs.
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
                 "64K", "-o", outputs.back(), "-H", "Cookie: zanthera-home=" + token, "-H",
                 "X-Zanthera-CSRF: " + CSRF(token), "http://" + host_ + "/home/api/v1/read?path=big.bin"},
    });
    ASSERT_TRUE(pid) << pid.error().Message();
    readers.push_back(*pid);
  }
  // A reader that has bytes of the file holds its slot.
  auto all_reading = [&] {
    for (const auto& o : outputs) {
      std::error_code ec;
      // For a file not yet created file_size sets ec and returns a value other than 0, so both
      // must be tested.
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
  // The reply tells the client to retry but sends no Retry-After header; Field gives "" for a
  // missing one.
  EXPECT_EQ(busy.Field("Retry-After"), "");
  // Static files are answered before the slot gate, so the page itself still loads while the
  // server is busy.
  EXPECT_EQ(Curl({}, "/home/zh-CN.json").status, 200);
  for (pid_t p : readers) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  // The slots come back when the replies end.
  int status = 0;
  // The server may need a moment to notice that the killed readers are gone, so this polls,
  // sleeping 50 ms between tries, 200 tries at most.
  for (int i = 0; i < 200 && status != 200; ++i) {
    status = Curl(Session(token), "/home/api/session").status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

// Starts a download that needs about a minute, revokes the session once bytes flow, and checks
// that the transfer ends early and as an error.
TEST_F(HomeServerTest, RevocationCutsARunningDownload) {
  std::string token = Login();
  // 64 MiB, far above the 8 MiB within which a revocation has to stop a download, so the cut shows
  // clearly in the size received.
  const size_t size = 64 << 20;
  {
    std::ofstream f(H("big.bin"), std::ios::binary);
    std::string block(1 << 20, 'x');
    for (size_t i = 0; i < size / block.size(); ++i) f << block;
  }
  // A slow reader: curl at 1 MiB/s keeps the download running for about a minute.
  const std::string out = dir_ / "got.bin";
  // curl runs as its own process, because the test has to revoke the session while the transfer
  // goes on.
  auto pid = core::SpawnProcess(core::SpawnSpec{
      .path = core::LookPath("curl"),
      .argv = {"curl", "-sS", "--max-time", "120", "--limit-rate", "1M", "-o", out, "-H",
               "Cookie: zanthera-home=" + token, "-H", "X-Zanthera-CSRF: " + CSRF(token),
               "http://" + host_ + "/home/api/v1/read?path=big.bin"},
  });
  ASSERT_TRUE(pid) << pid.error().Message();
  // Wait (bounded) until bytes arrive, then revoke as `home logout-all` does.
  for (int i = 0; i < 1000; ++i) {
    // Waits at most 1000 times 10 ms. Revoking before the first byte would test the refusal of a
    // request and not the cut of a running one.
    struct stat st {};
    if (::stat(out.c_str(), &st) == 0 && st.st_size > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(store_->RevokeHomeSessions());
  int status = 0;
  // Waits for curl to end by itself, so the size read below is final.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_LT(static_cast<size_t>(st.st_size), size);
  // The exit status has a meaning only when curl ended normally and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 18);  // curl's "partial file": cut short, not a clean end
}

// Eight connections that begin a login and never finish its body hold no
// slot: the body is read (within its deadline) before one is taken, so the
// owner is served meanwhile, a login included.
TEST_F(HomeServerTest, UnfinishedBodiesHoldNoSlot) {
  std::string token = Login();
  std::vector<int> stalled;
  // Announces 100 body bytes and sends one, so the server goes on waiting for the other 99.
  const std::string head = "POST /home/api/login HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: " + origin_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // MSG_NOSIGNAL turns a connection closed by the server into an error of send; without it
    // SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);  // the eight heads are in and their handlers wait
  // There are eight slots and eight stalled logins. If each of them held a slot, this request
  // would get 429.
  EXPECT_EQ(Curl(Session(token), "/home/api/session").status, 200);
  EXPECT_EQ(Curl(Session(token), "/home/api/v1/list").status, 200);
  (void)Login();
  // The sockets stay open until here, so the stalled requests were still pending during all the
  // checks above.
  for (int fd : stalled) ::close(fd);
}

}  // namespace
}  // namespace zanthera::workerfiles
