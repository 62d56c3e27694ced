/*
 * Checks the portal probe at two levels. The helpers for URL validation, HTML evidence and
 * consensus run directly over tables, while the whole probe runs against three local HTTP servers.
 * For those runs the fixture points the probe's targets at the servers, and a test programs the
 * replies, calls ProbeCaptivePortal and compares the verdict. Since a verdict needs two agreeing
 * answers, the tests either program replies in pairs or arrange the other two targets so that the
 * reply under test tips the result.
 */
#include "device/state/portal_probe.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "testing/fakecontrol/server.h"
#include "testing/support/scoped_env.h"

namespace zanthera::clientstate {
namespace {

using namespace std::chrono_literals;
using fakecontrol::Reply;
using fakecontrol::Server;

// Results compare by both fields, so the empty URL here also asserts that no sign-in page is
// reported without a captive verdict.
const PortalProbeResult kOnline{"online", ""};
const PortalProbeResult kUnknown{"unknown", ""};
PortalProbeResult Captive(std::string url) { return {"captive", std::move(url)}; }

TEST(ValidPortalURL, Table) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"http://portal.test/login", true},
      {"https://portal.test:8443/a?b=c#d", true},
      {"HTTP://Portal.Test/", true},
      {"http://10.0.0.1/", true},
      {"http://[fe80::1]/", true},
      {"ftp://portal.test/", false},
      {"javascript:alert(1)", false},
      {"http://user@portal.test/", false},
      {"http://user:pw@portal.test/", false},
      {"http://@portal.test/", false},
      {"http:///path", false},
      {"/relative/path", false},
      {"portal.test/login", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValidPortalURL(c.text), c.valid);
  }
}

TEST(PortalProbe, DomainsOfTheTargets) {
  auto domains = PortalProbeDomains();
  ASSERT_EQ(domains.size(), 3u);
  const auto& targets = PortalProbeTargets();
  for (size_t i = 0; i < 3; ++i) {
    // Pairs domain i with target i, so a reordering of either list fails here and not only a
    // missing name.
    EXPECT_EQ(domains[i], detail::HostName(targets[i].URL));
    EXPECT_FALSE(domains[i].empty());
    EXPECT_EQ(domains[i].find(':'), std::string::npos);
    // The checks must stay on plain HTTP: a portal can answer such a request in the server's
    // place, while over HTTPS its reply would fail certificate verification.
    EXPECT_TRUE(targets[i].URL.starts_with("http://"));
  }
  EXPECT_EQ(targets[0].Status, 204);
  EXPECT_EQ(targets[0].BodyMode, PortalBodyMode::kNone);
  EXPECT_EQ(targets[1].Status, 200);
  EXPECT_EQ(targets[1].Body, "Microsoft Connect Test");
  EXPECT_EQ(targets[1].BodyMode, PortalBodyMode::kExact);
  EXPECT_EQ(targets[2].Status, 200);
  EXPECT_EQ(targets[2].Body, "Success");
  EXPECT_EQ(targets[2].BodyMode, PortalBodyMode::kContains);
}

// A form or the gateway marker names no address of its own, so the expected URL is that of the
// fetched page. A meta refresh yields its own address, but only if that is http or https and on
// another host: "/next" resolves to check.test, the host just asked, and proves nothing. An
// unusable refresh does not end the search, so a form after it still counts.
TEST(PortalProbe, EvidenceInHTML) {
  const std::string target = "http://check.test/hotspot.html";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"wispr marker", "<!-- <WISPAccessGatewayParam> -->", target},
      {"a form", "<html><body><form action=/login method=post></form></body></html>", target},
      {"meta refresh in single quotes", R"(<meta http-equiv="Refresh" content="0; URL='http://portal.test/welcome'">)",
       "http://portal.test/welcome"},
      {"meta refresh in double quotes, spaces",
       R"(<META HTTP-EQUIV=" refresh " CONTENT='5;url= "https://portal.test/a?b=1" '>)", "https://portal.test/a?b=1"},
      {"meta refresh to the same host", R"(<meta http-equiv="refresh" content="0;url=/next">)", std::nullopt},
      {"meta refresh to ftp", R"(<meta http-equiv="refresh" content="0;url=ftp://portal.test/">)", std::nullopt},
      {"meta refresh without a url", R"(<meta http-equiv="refresh" content="30">)", std::nullopt},
      {"meta that is not a refresh", R"(<meta name="refresh" content="0;url=http://portal.test/">)", std::nullopt},
      {"an unusable refresh, then a form",
       R"(<head><meta http-equiv="refresh" content="0;url=/x"></head><body><form></form></body>)", target},
      {"the first match wins",
       R"(<head><meta http-equiv="refresh" content="0;url=http://b.test/"></head><body><form></form></body>)",
       "http://b.test/"},
      {"a plain page", "<html><body><p>Success</p></body></html>", std::nullopt},
      {"not html at all", "\x01\x02\x03", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is passed along with the body because relative refresh addresses resolve against
    // it and the host comparison needs it.
    EXPECT_EQ(detail::PortalEvidence(target, c.body), c.want);
  }
}

TEST(PortalProbe, Consensus) {
  struct Case {
    std::string name;
    std::vector<PortalProbeResult> answers;
    PortalProbeResult want;
  } cases[] = {
      {"none", {}, kUnknown},
      {"one online", {kOnline}, kUnknown},
      {"two online", {kOnline, kUnknown, kOnline}, kOnline},
      {"captive, online, unknown", {Captive("http://a.test/"), kOnline, kUnknown}, kUnknown},
      {"two captive: the smaller url",
       {Captive("http://b.test/"), kOnline, Captive("http://B.test/")},
       Captive("http://B.test/")},
      {"captive wins over online",
       {kOnline, Captive("http://b.test/"), Captive("http://a.test/"), kOnline},
       Captive("http://a.test/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::Consensus(c.answers), c.want);
  }
}

// Three local servers stand in for the three public checks.
class ProbeAgainstServers : public ::testing::Test {
 protected:
  // Runs before each test, so no programmed reply leaks from one test into another. The targets
  // are built only after the servers have started because they contain the base URLs. Server i
  // must serve target i; Answer relies on that pairing.
  void SetUp() override {
    for (auto& s : servers_) s = Server::StartHTTP();
    options_.targets = {
        {servers_[0]->BaseURL() + "/generate_204", 204, "", PortalBodyMode::kNone},
        {servers_[1]->BaseURL() + "/connecttest.txt", 200, "Microsoft Connect Test", PortalBodyMode::kExact},
        {servers_[2]->BaseURL() + "/hotspot.html", 200, "Success", PortalBodyMode::kContains},
    };
    // Long enough that only the probe's own decision ends it early.
    options_.bound = 60s;
    // Raised together with the bound. With the default of 4 s a stalled request would time out by
    // itself, and the 20 s checks below would pass even if the probe waited for every answer.
    options_.request_timeout = 60s;
  }
  // Cuts the base URL off the target's URL to get the path to program, for example "/generate_204"
  // for target 0. Tests call this repeatedly for one path and count on the latest reply being
  // served.
  void Answer(int i, Reply reply) {
    std::string path = options_.targets[i].URL.substr(servers_[i]->BaseURL().size());
    servers_[i]->On(path, std::move(reply));
  }
  // Replies that satisfy each target's own body mode: the newline after the connect-test text has
  // to be trimmed before the exact comparison, and "Success" sits inside markup because that
  // target only needs to contain it.
  void AnswerExpected(int i) {
    if (i == 0) Answer(0, Reply::Raw(204, "text/plain", ""));
    if (i == 1) Answer(1, Reply::Raw(200, "text/plain", "Microsoft Connect Test\n"));
    if (i == 2) Answer(2, Reply::Raw(200, "text/html", "<HTML><BODY>Success</BODY></HTML>"));
  }
  // The location is sent just as given, so cases can use relative, protocol-relative and unusable
  // addresses.
  static Reply Redirect(std::string location) {
    return Reply::Raw(302, "text/html", "").WithHeader("Location", location);
  }

  std::unique_ptr<Server> servers_[3];
  PortalProbeOptions options_;
};

TEST_F(ProbeAgainstServers, AllExpectedIsOnline) {
  for (int i = 0; i < 3; ++i) AnswerExpected(i);
  // The environment's proxy is never used.
  testsupport::ScopedEnv env({{"http_proxy", "http://127.0.0.1:1"}, {"HTTP_PROXY", "http://127.0.0.1:1"}});
  // Were the environment's proxy used, the requests would go to port 1 on the loopback address
  // instead of the local servers, and the online verdict would not come about.
  EXPECT_EQ(ProbeCaptivePortal(core::Background(), options_), kOnline);
  // Two answers decide, so the third request may have been cancelled unsent.
  size_t received = 0;
  for (int i = 0; i < 3; ++i) {
    auto sent = servers_[i]->Requests();
    // At most one request per target: the probe does not retry.
    ASSERT_LE(sent.size(), 1u);
    received += sent.size();
    for (const auto& r : sent) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.headers.Get("User-Agent"), "Zanthera-Connectivity/1");
    }
  }
  // An online verdict needs two answers, so at least two servers must have been asked.
  EXPECT_GE(received, 2u);
}

TEST_F(ProbeAgainstServers, TwoAgreeingAnswersReturnWhileTheThirdStalls) {
  AnswerExpected(0);
  AnswerExpected(1);
  // The stall lies well below the 60 s limits and above the 20 s allowed below, so a quick return
  // can only come from the early decision.
  Answer(2, Reply::Raw(200, "text/html", "<p>Success</p>").After(30s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ProbeCaptivePortal(core::Background(), options_), kOnline);
  // Well before the stalled answer could have come.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // Two portal answers decide the same way.
  Answer(0, Redirect("http://portal.test/a"));
  Answer(1, Redirect("http://portal.test/b"));
  start = std::chrono::steady_clock::now();
  // The third target still stalls here. Both redirects count as captive and differ only in the
  // path, so "/a" wins as the smaller URL.
  EXPECT_EQ(ProbeCaptivePortal(core::Background(), options_), Captive("http://portal.test/a"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(ProbeAgainstServers, TheBoundEndsAStalledProbe) {
  // Only target 0 expects a 204, so even if all three replies arrived there would be one online
  // answer and the verdict would still be unknown. The elapsed time is therefore what shows that
  // the bound worked.
  for (int i = 0; i < 3; ++i) Answer(i, Reply::Raw(204, "text/plain", "").After(30s));
  options_.bound = 300ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ProbeCaptivePortal(core::Background(), options_), kUnknown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The caller's context ends it the same way.
  options_.bound = 60s;
  // The bound is back at 60 s, which leaves the context's 300 ms deadline as the first limit to
  // expire.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 300ms);
  EXPECT_EQ(ProbeCaptivePortal(ctx, options_), kUnknown);
  cancel();
}

// Each case programs two targets alike (two answers are needed for a
// verdict) and lets the third fail.
TEST_F(ProbeAgainstServers, WhatCountsAsAPortal) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want_state;
    std::string want_url;  // "<target>" for the first programmed target's own URL
  } cases[] = {
      {"redirect to another host", Redirect("http://portal.test/login"), "captive", "http://portal.test/login"},
      {"redirect to another path on the same host", Redirect("/login"), "unknown", ""},
      {"redirect to the same host on another port", Redirect("http://127.0.0.1:1/login"), "unknown", ""},
      {"redirect to ftp", Redirect("ftp://portal.test/"), "unknown", ""},
      {"redirect with user information", Redirect("http://user@portal.test/"), "unknown", ""},
      {"redirect with empty user information", Redirect("http://@portal.test/"), "unknown", ""},
      {"protocol-relative redirect with user information", Redirect("//u:p@portal.test/"), "unknown", ""},
      {"protocol-relative redirect", Redirect("//portal.test/x"), "captive", "http://portal.test/x"},
      {"redirect without a location", Reply::Raw(302, "text/html", ""), "unknown", ""},
      {"a form served as text/plain", Reply::Raw(200, "text/plain", "<form action=/login></form>"), "unknown", ""},
      {"a form served as html", Reply::Raw(200, "Text/HTML; charset=utf-8", "<form action=/login></form>"), "captive",
       "<target>"},
      {"a meta refresh with quotes",
       Reply::Raw(200, "text/html", R"(<meta http-equiv="refresh" content="1; URL='http://portal.test/welcome'">)"),
       "captive", "http://portal.test/welcome"},
      {"a redirect status with a form is judged by its location",
       Reply::Raw(302, "text/html", "<form></form>").WithHeader("Location", "/same"), "unknown", ""},
      {"a plain error page", Reply::Raw(503, "text/html", "<p>down</p>"), "unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(0, c.reply);
    Answer(1, c.reply);
    // A 500 with plain text is an unknown answer, so it supports neither verdict and the two
    // programmed targets decide alone.
    Answer(2, Reply::Raw(500, "text/plain", "no"));
    auto got = ProbeCaptivePortal(core::Background(), options_);
    EXPECT_EQ(got.State, c.want_state);
    // Both targets give evidence; a form names each target's own URL and
    // the smaller one wins.
    std::string want_url =
        c.want_url == "<target>" ? std::min(options_.targets[0].URL, options_.targets[1].URL) : c.want_url;
    EXPECT_EQ(got.URL, want_url);
  }
}

// The body limit explains two rows: 9000 leading spaces push "Success" beyond the 8192 bytes
// looked at, so it is not found, while a long tail after it is cut off without harm. The search is
// also case-sensitive, so "SUCCESS" does not match.
TEST_F(ProbeAgainstServers, AnswersThatAreNotExpected) {
  struct Case {
    std::string name;
    int target;
    Reply reply;
    bool online;
  } cases[] = {
      {"204 with a body still counts", 0, Reply::Raw(204, "text/plain", ""), true},
      {"200 instead of 204", 0, Reply::Raw(200, "text/plain", ""), false},
      {"exact text with surrounding space", 1, Reply::Raw(200, "text/plain", "  Microsoft Connect Test \r\n"), true},
      {"exact text with more", 1, Reply::Raw(200, "text/plain", "Microsoft Connect Test!"), false},
      {"contains, far into a long page", 2, Reply::Raw(200, "text/html", std::string(9000, ' ') + "<p>Success</p>"),
       false},
      {"contains, then a long tail", 2, Reply::Raw(200, "text/html", "Success" + std::string(20000, ' ')), true},
      {"contains in another case", 2, Reply::Raw(200, "text/html", "SUCCESS"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other two: one expected answer, one failure, so this answer decides.
    for (int i = 0; i < 3; ++i) {
      if (i == c.target) continue;
      // The next target in the ring answers as expected and the remaining one fails. For target 2
      // that means target 0 is online and target 1 unknown.
      if (i == (c.target + 1) % 3) {
        AnswerExpected(i);
      } else {
        Answer(i, Reply::Raw(500, "text/plain", ""));
      }
    }
    Answer(c.target, c.reply);
    // With one online answer already in place, an accepted reply makes the pair, and a rejected
    // one leaves a single online answer, which is unknown.
    EXPECT_EQ(ProbeCaptivePortal(core::Background(), options_), c.online ? kOnline : kUnknown);
  }
}

}  // namespace
}  // namespace zanthera::clientstate
