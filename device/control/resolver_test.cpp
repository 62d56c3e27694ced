/*
 * Tests the health probe on its own, then the choice built on it. Fake servers play control planes
 * that are up, sick or gone; hand-written HttpDoers take the network's place where a test must
 * count probes or end the Context at an exact point.
 */
#include "device/control/resolver.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "foundations/domain/control_plane.h"
#include "testing/fakecontrol/server.h"

namespace zanthera::clientcontrol {
namespace {

using namespace std::chrono_literals;
using fakecontrol::Reply;
using fakecontrol::Server;

// A base URL on which nothing listens (a port just freed).
std::string DeadURL() {
  auto s = Server::StartHTTP();
  std::string url = s->BaseURL();
  s->Stop();
  return url;
}

// Uses the command line's real client, so its URL check, proxy lookup and redirect handling apply
// to these probes too.
Resolver ResolverOf(std::vector<std::string> candidates, std::chrono::nanoseconds timeout = kProbeTimeout) {
  return Resolver(CommandLineTransport().Client(), std::move(candidates), timeout);
}

TEST(HealthProbe, OnlyAPlainOKPasses) {
  auto cp = Server::StartHTTP();
  std::string base = cp->BaseURL();
  struct Case {
    std::string name;
    Reply reply;
    bool want;
  } cases[] = {
      {"200", Reply::Raw(200, "text/plain", "ok"), true},
      {"204", Reply::Raw(204, "text/plain", ""), false},
      {"503", Reply::Raw(503, "text/html", "<p>down</p>"), false},
      {"redirect to 404", Reply::Raw(302, "text/plain", "").WithHeader("Location", base + "/gone"), false},
      {"redirect to 200", Reply::Raw(307, "text/plain", "").WithHeader("Location", base + "/alive"), true},
  };
  cp->On("/gone", Reply::Raw(404, "text/plain", "no"));
  cp->On("/alive", Reply::Raw(200, "text/plain", "ok"));
  // No candidates are needed, as reachable probes the URL it is given.
  Resolver r = ResolverOf({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's reply; clearing the requests makes the count below belong to
    // this case alone.
    cp->On("/healthz", c.reply);
    cp->ClearRequests();
    EXPECT_EQ(r.reachable(core::Background(), base), c.want);
    auto probes = cp->Requests("/healthz");
    // Counts /healthz only, so the redirect cases also give 1 although /gone or /alive is fetched
    // after it.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, "GET");
    EXPECT_TRUE(probes[0].body.empty());
  }
  EXPECT_FALSE(r.reachable(core::Background(), DeadURL()));
  // Without a scheme the URL fails the client's own check, and the probe reports that error as
  // unreachable.
  EXPECT_FALSE(r.reachable(core::Background(), "not a url"));
}

TEST(HealthProbe, TrailingSlashesAreDropped) {
  auto cp = Server::StartHTTP();
  cp->On("/healthz", Reply::Raw(200, "text/plain", "ok"));
  Resolver r = ResolverOf({});
  EXPECT_TRUE(r.reachable(core::Background(), cp->BaseURL() + "/"));
  EXPECT_TRUE(r.reachable(core::Background(), cp->BaseURL() + "///"));
  auto all = cp->Requests();
  // Untrimmed, the two paths would have been //healthz and ////healthz.
  ASSERT_EQ(all.size(), 2u);
  for (const auto& req : all) EXPECT_EQ(req.path, "/healthz");
}

// A zero probe time-out means the standard 5 s, on core's clock: a reply
// that would come after 6 s is given up at 5 s.
TEST(HealthProbe, SlowReplyFailsAfterFiveSeconds) {
  auto cp = Server::StartHTTP();
  cp->On("/healthz", Reply::Raw(200, "text/plain", "ok").After(6s));
  core::FakeClock clock;
  Resolver r = ResolverOf({}, 0s);
  // -1 means the probe is still running; the bool from reachable turns it into 0 or 1.
  std::atomic<int> result{-1};
  std::thread probe([&] { result = r.reachable(core::Background(), cp->BaseURL()); });
  // The request has to arrive before the clock moves: by then the probe's time-out has been set,
  // so the advances below count against it.
  ASSERT_TRUE(cp->WaitForRequests(1, 5s));
  // 4.9 s is just short of the limit. The later 200 ms bring the clock to 5.1 s, past the limit
  // but before the reply due at 6 s.
  clock.Advance(4900ms);
  // Real time, which gives the probe thread a chance to finish too early and be caught.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(result.load(), -1) << "gave up before 5 s";
  auto start = std::chrono::steady_clock::now();
  clock.Advance(200ms);
  probe.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "waited for the slow reply";
}

TEST(Resolver, SelectAndEffective) {
  auto up = Server::StartHTTP();
  up->On("/healthz", Reply::Raw(200, "text/plain", "ok"));
  auto sick = Server::StartHTTP();
  sick->On("/healthz", Reply::Raw(503, "text/plain", "busy"));
  std::string dead = DeadURL();

  // The first reachable candidate, probed in order.
  Resolver r = ResolverOf({sick->BaseURL(), up->BaseURL()});
  // The 503 server comes first, so this result shows that Select moved past it.
  EXPECT_EQ(r.Select(core::Background()), std::make_pair(up->BaseURL(), true));
  EXPECT_EQ(sick->Requests("/healthz").size(), 1u);

  // None reachable: the first, with false.
  Resolver none = ResolverOf({dead, sick->BaseURL()});
  EXPECT_EQ(none.Select(core::Background()), std::make_pair(dead, false));
  EXPECT_EQ(none.Effective(core::Background(), "", ""), dead);
  EXPECT_EQ(ResolverOf({}).Select(core::Background()), std::make_pair(std::string(), false));

  // A reachable current URL stays; an unreachable one gives way.
  up->ClearRequests();
  // Slashes are trimmed for the probe only; the URL comes back as it was passed in.
  EXPECT_EQ(r.Effective(core::Background(), up->BaseURL() + "/", ""), up->BaseURL() + "/");
  // This server is a candidate as well, so a single probe shows that Select did not run once the
  // current URL had passed.
  EXPECT_EQ(up->Requests("/healthz").size(), 1u);
  EXPECT_EQ(r.Effective(core::Background(), dead, ""), up->BaseURL());
}

// Which URL a run uses, and whether the session's URL is replaced for good.
TEST(Resolver, ChooseKeepsACustomControlPlane) {
  auto up = Server::StartHTTP();
  up->On("/healthz", Reply::Raw(200, "text/plain", "ok"));
  auto also_up = Server::StartHTTP();
  also_up->On("/healthz", Reply::Raw(200, "text/plain", "ok"));
  const std::string dead = DeadURL();
  const std::string custom_dead = DeadURL();
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string current;
    std::string want;
    bool replace;
  } cases[] = {
      {"a reachable current URL stays", {up->BaseURL()}, also_up->BaseURL(), also_up->BaseURL(), false},
      {"a built-in URL fails over for good", {dead, up->BaseURL()}, dead, up->BaseURL(), true},
      {"a custom one is kept: the backup serves this run", {up->BaseURL()}, custom_dead, up->BaseURL(), false},
      {"nothing reachable: the current one stays", {dead}, custom_dead, custom_dead, false},
      {"no current URL: the first reachable", {dead, up->BaseURL()}, "", up->BaseURL(), true},
  };
  // In the second row the probe of dead fails, Select probes it again and moves on to the live
  // server; dead is in the list, so replace is true. In the third row the failed URL is not in the
  // list, so the same move gives false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = ResolverOf(c.candidates).Choose(core::Background(), c.current, "");
    EXPECT_EQ(choice.url, c.want);
    EXPECT_EQ(choice.replace, c.replace);
  }
}

// A probe that the Context ended decides nothing, whenever in the probe
// window it ends: in the current URL's probe, between probes, in a
// candidate's probe.
TEST(Resolver, ACancelledProbeDecidesNothing) {
  auto up = Server::StartHTTP();
  up->On("/healthz", Reply::Raw(200, "text/plain", "ok"));
  struct Case {
    const char* name;
    int cancel_on_probe;  // the probe (from 1) during which the Context ends
    bool before_reply;    // ends before that probe's reply, else right after a failed one
  } cases[] = {
      {"in the current URL's probe", 1, true},
      {"after the current URL's probe failed", 1, false},
      {"in the first candidate's probe", 2, true},
      {"after the first candidate's probe failed", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = core::WithCancel(core::Background());
    int probes = 0;
    // Each call counts as one probe and answers 503, so no URL is ever reachable. The chosen probe
    // also ends the Context, then either returns the Context's error or goes on to the 503.
    http::HttpDoer doer = [&](const core::Context& probe_ctx,
                              const http::HttpRequest&) -> core::Result<http::HttpResponse> {
      ++probes;
      if (probes == c.cancel_on_probe) {
        cancel();
        // probe_ctx is derived from the Context just cancelled, so Err() holds a value here.
        if (c.before_reply) return core::Fail(*probe_ctx.Err());
      }
      return http::HttpResponse{.status = 503};
    };
    const std::string custom = "https://control.example.test";
    Resolver r(doer, {"https://primary.example.test", up->BaseURL()}, kProbeTimeout);
    // With cancel_on_probe 1 the Context ends in the current URL's probe and Choose returns before
    // Select. With 2 it ends inside Select, which still tries the second candidate; the check
    // after Select then drops the verdict.
    auto choice = r.Choose(ctx, custom, "");
    EXPECT_EQ(choice.url, custom);
    EXPECT_FALSE(choice.replace);
    // Here the current URL is itself a candidate, the case where a wrong verdict would replace it
    // for good.
    Resolver built_in(doer, {"https://primary.example.test", up->BaseURL()}, kProbeTimeout);
    // The doer holds probes and cancel by reference, so both are renewed for the second round.
    // With the old cancel it would end the first Context and leave ctx2 running.
    probes = 0;
    auto [ctx2, cancel2] = core::WithCancel(core::Background());
    cancel = cancel2;
    auto from_primary = built_in.Choose(ctx2, "https://primary.example.test", "");
    EXPECT_EQ(from_primary.url, "https://primary.example.test");
    EXPECT_FALSE(from_primary.replace);
  }
}

TEST(Resolver, OverrideIsNeverProbed) {
  auto up = Server::StartHTTP();
  up->On("/healthz", Reply::Raw(200, "text/plain", "ok"));
  int calls = 0;
  http::HttpDoer counting = [&](const core::Context&, const http::HttpRequest&) -> core::Result<http::HttpResponse> {
    ++calls;
    return http::HttpResponse{.status = 200};
  };
  Resolver r(counting, {up->BaseURL()}, kProbeTimeout);
  // The current URL would pass its probe, as this doer answers 200 to everything, yet the override
  // wins and the count stays at zero.
  EXPECT_EQ(r.Effective(core::Background(), up->BaseURL(), "https://unreachable.invalid"),
            "https://unreachable.invalid");
  EXPECT_EQ(calls, 0);
}

TEST(Resolver, CommandLineCandidatesAreTheBuiltInList) {
  Resolver r = CommandLineResolver(CommandLineTransport());
  std::vector<std::string> want(domain::kBuiltinControlPlaneURLs.begin(), domain::kBuiltinControlPlaneURLs.end());
  EXPECT_EQ(r.Candidates(), want);
  ASSERT_EQ(want.size(), 2u);
  for (const auto& url : want) {
    // Plain http to a host that is not loopback would be refused by the client before any probe
    // was sent.
    EXPECT_TRUE(url.starts_with("https://"));
    EXPECT_FALSE(url.ends_with("/"));
  }
}

}  // namespace
}  // namespace zanthera::clientcontrol
