/*
 * Runs a real Client over HTTP against a fake control plane and checks the token life cycle, the
 * retry rule, the version gate and the request contents. NodeAuthPlane answers the challenge
 * exchange and numbers its tokens, so a test can tell from the recorded "Bearer tok-N" headers
 * which sign-in a call relied on. The fixture gives one shared identity to both plane and clients,
 * so signatures verify unless a test sets up another key. Most checks count recorded requests, so
 * tests with several cases clear the record between them and build a new Client to start with an
 * empty token cache.
 */
#include "device/tunnel/control/control_client.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/random.h"
#include "foundations/domain/error.h"
#include "foundations/http/curl_doer.h"
#include "protocol/connect/error.h"
#include "protocol/zantherav1connect/auth.connect.h"
#include "protocol/zantherav1connect/network.connect.h"
#include "testing/fakecontrol/server.h"
#include "zanthera/v1/auth.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
using connect::Code;
using fakecontrol::Received;
using fakecontrol::Reply;
namespace stubs = zantherav1connect;

// Carries a build suffix on purpose of the gate cases: against a minimum of 0.2.176 it must count
// as equal, not lower.
constexpr char kVersion[] = "0.2.176+50697214";

// A control plane that runs the real challenge exchange: it issues random
// nonces, checks the signature against the device's registered key and hands
// out numbered tokens that expire `lifetime` after the (possibly fake) clock.
class NodeAuthPlane {
 public:
  // The handlers are installed in the body, when all members exist, because they use the lock,
  // nonces and settings declared after cp_.
  explicit NodeAuthPlane(std::shared_ptr<Identity> id) : id_(std::move(id)), cp_(fakecontrol::Server::StartHTTP()) {
    cp_->On(std::string(stubs::kNodeAuthServiceGetChallengeProcedure), [this](const Received& r) {
      auto req = r.Decode<v1::GetChallengeRequest>();
      v1::GetChallengeResponse res;
      std::string nonce(32, '\0');
      (void)core::FillRandom(nonce.data(), nonce.size());
      {
        // The nonce is recorded before the reply leaves, so the matching sign-in finds it.
        std::lock_guard lock(mu_);
        nonces_.insert(nonce);
        challenge_nodes_.push_back(req.node_id());
      }
      res.set_nonce(nonce);
      // Far in the past, yet the exchange must still succeed: the client does not read the expiry
      // of a challenge.
      res.set_expires_unix(1);
      // The delay holds a renewal in flight long enough for other callers to arrive.
      return Reply::Message(res).After(challenge_delay_);
    });
    cp_->On(std::string(stubs::kNodeAuthServiceAuthenticateProcedure), [this](const Received& r) {
      auto req = r.Decode<v1::AuthenticateRequest>();
      std::lock_guard lock(mu_);
      // erase comes first and makes a nonce good for one attempt, even when the node or signature
      // check then fails. An unknown or reused nonce erases nothing and is refused.
      if (!nonces_.erase(req.nonce()) || req.node_id() != id_->WorkerID ||
          !VerifyEd25519(id_->APIPublic(), req.nonce(),
                         std::span(reinterpret_cast<const uint8_t*>(req.signature().data()), req.signature().size()))) {
        return Reply::Error(Code::kUnauthenticated, "bad signature");
      }
      v1::AuthenticateResponse res;
      // The counter rises before use, so the first token is "tok-1" and each further sign-in is
      // visible as a new number.
      res.set_access_token("tok-" + std::to_string(++issued_));
      // Uses the same clock as the client, so under a FakeClock the remaining lifetime is exact to
      // the second.
      res.set_expires_unix(core::UnixSeconds(core::WallNow()) + lifetime_.count());
      return Reply::Message(res);
    });
  }

  fakecontrol::Server& Server() { return *cp_; }
  std::string BaseURL() const { return cp_->BaseURL(); }
  // Counts sign-ins started since the last ClearRequests, whether or not they succeeded.
  size_t Challenges() const { return cp_->Requests(stubs::kNodeAuthServiceGetChallengeProcedure).size(); }
  // A plain write without mu_; set it before starting threads that call the plane.
  void SetLifetime(std::chrono::seconds s) { lifetime_ = s; }
  void SetChallengeDelay(std::chrono::milliseconds d) { challenge_delay_ = d; }
  // Returns the whole header values, "Bearer " included, one per recorded request to `path`.
  std::vector<std::string> Tokens(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : cp_->Requests(path)) out.push_back(r.headers.Get("Authorization"));
    return out;
  }

 private:
  std::shared_ptr<Identity> id_;
  std::unique_ptr<fakecontrol::Server> cp_;
  std::mutex mu_;
  std::set<std::string> nonces_;
  std::vector<std::string> challenge_nodes_;
  int issued_ = 0;
  std::chrono::seconds lifetime_{3600};
  std::chrono::milliseconds challenge_delay_{0};
};

// Each call makes new keys but sets the same node ID. Two such identities therefore differ only in
// their keys, which the wrong-key test relies on.
std::shared_ptr<Identity> Registered() {
  auto id = newIdentity();
  EXPECT_TRUE(id);
  id->SetNodeID("node_01JTEST");
  return std::make_shared<Identity>(*id);
}

v1::GetNetworkConfigResponse ConfigReply(std::string min_version = {}) {
  v1::GetNetworkConfigResponse res;
  res.mutable_config()->set_version(7);
  // With an empty argument meta stays absent, which is how the gate is tested against a reply that
  // names no minimum.
  if (!min_version.empty()) res.mutable_meta()->set_min_compat_version(min_version);
  return res;
}

class ControlClientTest : public ::testing::Test {
 protected:
  // id_ is declared before plane_ and so is ready when the plane takes its share of it.
  ControlClientTest() : id_(Registered()), plane_(id_) {}

  // Client can be neither copied nor moved; returning the temporary directly builds it in the
  // caller's variable.
  Client NewClient() { return Client(http::NewCurlDoer(), plane_.BaseURL(), id_); }
  // The plainest request: nothing known yet, no link, no throughput, path plans supported.
  core::Result<v1::GetNetworkConfigResponse> Fetch(Client& c, const std::string& version = kVersion) {
    return c.FetchDeviceConfig(core::Background(), 0, "", nullptr, version, {}, true);
  }
  // A later call replaces the earlier reply, so a test can change the answer halfway.
  void ServeConfig(Reply reply) {
    plane_.Server().On(std::string(stubs::kNetworkServiceGetNetworkConfigProcedure), reply);
  }
  std::vector<std::string> ConfigTokens() { return plane_.Tokens(stubs::kNetworkServiceGetNetworkConfigProcedure); }

  std::shared_ptr<Identity> id_;
  NodeAuthPlane plane_;
};

TEST_F(ControlClientTest, ChallengeExchangeAndTokenReuse) {
  ServeConfig(Reply::Message(ConfigReply()));
  Client c = NewClient();
  auto first = Fetch(c);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->config().version(), 7u);
  ASSERT_TRUE(Fetch(c));
  // The default lifetime of 3600 s is well above the 300 s margin, so the second fetch must not
  // sign in again.
  EXPECT_EQ(plane_.Challenges(), 1u);
  EXPECT_EQ(ConfigTokens(), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1"}));
  // The exchange itself carries no authorisation.
  for (auto path : {stubs::kNodeAuthServiceGetChallengeProcedure, stubs::kNodeAuthServiceAuthenticateProcedure}) {
    for (const auto& r : plane_.Server().Requests(path)) EXPECT_FALSE(r.headers.Has("Authorization")) << path;
  }
  auto challenge =
      plane_.Server().Requests(stubs::kNodeAuthServiceGetChallengeProcedure).at(0).Decode<v1::GetChallengeRequest>();
  EXPECT_EQ(challenge.node_id(), "node_01JTEST");
  EXPECT_FALSE(challenge.has_meta());
}

// Covers both sides of the margin, first with two calls at one instant and then with time moving
// under a single token.
TEST_F(ControlClientTest, RenewsWhenFiveMinutesOrLessRemain) {
  ServeConfig(Reply::Message(ConfigReply()));
  struct Case {
    std::chrono::seconds lifetime;
    size_t challenges_after_two_calls;
  } cases[] = {{299s, 2}, {300s, 2}, {301s, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime.count());
    // The fake clock stands still, so no real second can pass between the two calls and shift a
    // case across the boundary.
    core::FakeClock clock;
    plane_.Server().ClearRequests();
    plane_.SetLifetime(c.lifetime);
    Client client = NewClient();
    // Succeeds even at 299 s, because a newly fetched token is used without a margin test.
    ASSERT_TRUE(Fetch(client));
    ASSERT_TRUE(Fetch(client));
    EXPECT_EQ(plane_.Challenges(), c.challenges_after_two_calls);
  }
  // A token used within its window is renewed once time moves past it.
  core::FakeClock clock;
  plane_.Server().ClearRequests();
  plane_.SetLifetime(400s);
  Client client = NewClient();
  ASSERT_TRUE(Fetch(client));
  // 400 - 99 leaves 301 s, one more than the margin, so the token is still reused.
  clock.Advance(99s);
  ASSERT_TRUE(Fetch(client));
  EXPECT_EQ(plane_.Challenges(), 1u);
  // 101 s have now passed and 299 s are left, which forces the second sign-in.
  clock.Advance(2s);
  ASSERT_TRUE(Fetch(client));
  EXPECT_EQ(plane_.Challenges(), 2u);
}

TEST_F(ControlClientTest, ConcurrentCallersShareOneRenewal) {
  ServeConfig(Reply::Message(ConfigReply()));
  // Keeps the first renewal open while the other threads start. A thread that comes later finds
  // the token cached, so one challenge is expected in either case.
  plane_.SetChallengeDelay(300ms);
  Client c = NewClient();
  constexpr int kCallers = 32;
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // Adds 1 for a success and 0 for a failure; the total reaches 32 only if every caller got its
    // configuration.
    callers.emplace_back([&] { ok += Fetch(c).has_value(); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCallers);
  EXPECT_EQ(plane_.Challenges(), 1u);
  auto tokens = ConfigTokens();
  ASSERT_EQ(tokens.size(), static_cast<size_t>(kCallers));
  // The waiters must have picked up the renewer's token from the cache.
  for (const auto& t : tokens) EXPECT_EQ(t, "Bearer tok-1");
}

TEST_F(ControlClientTest, WaiterGivesUpWithItsOwnContext) {
  plane_.SetChallengeDelay(4s);
  Client c = NewClient();
  std::thread renewer([&] { (void)c.accessToken(core::Background()); });
  // Waits until the challenge has reached the server. Without this the main thread could start
  // first and become the renewer, and no waiting would be tested.
  ASSERT_TRUE(plane_.Server().WaitForRequests(1, 5s));
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c.accessToken(ctx);
  cancel();
  ASSERT_FALSE(r);
  // The error must be the waiter's own deadline, not a failure of the exchange.
  EXPECT_TRUE(r.error().Is(core::DeadlineExceeded())) << r.error().Message();
  // Its own 100 ms, not the renewal's 4 s (the margin is for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The thread uses c, so it must end before c is destroyed.
  renewer.join();
  // Giving up must not start a second exchange.
  EXPECT_EQ(plane_.Challenges(), 1u);
}

// Checks which codes lead to a second attempt, and that there is no third.
TEST_F(ControlClientTest, RejectionRenewsOnceOnlyForAuthCodes) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    size_t calls;
    // Includes the first sign-in, so 2 means one renewal and 1 means none.
    size_t challenges;
    bool ok;
  } cases[] = {
      {"unauthenticated then ok",
       {Reply::Error(Code::kUnauthenticated, "expired"), Reply::Message(ConfigReply())},
       2,
       2,
       true},
      {"permission denied then ok",
       {Reply::Error(Code::kPermissionDenied, "revoked"), Reply::Message(ConfigReply())},
       2,
       2,
       true},
      {"unauthenticated twice", {Reply::Error(Code::kUnauthenticated, "expired")}, 2, 2, false},
      {"not found", {Reply::Error(Code::kNotFound, "no such device"), Reply::Message(ConfigReply())}, 1, 1, false},
      {"unavailable", {Reply::Raw(503, "text/html", "<p>busy</p>"), Reply::Message(ConfigReply())}, 1, 1, false},
  };
  // In the cases that must not retry, a good reply stands second in the sequence; a wrong retry
  // would turn the expected failure into a success.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plane_.Server().ClearRequests();
    // "unauthenticated twice" lists a single reply, which has to answer both attempts.
    plane_.Server().OnSequence(std::string(stubs::kNetworkServiceGetNetworkConfigProcedure), c.replies);
    Client client = NewClient();
    auto r = Fetch(client);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(ConfigTokens().size(), c.calls);
    EXPECT_EQ(plane_.Challenges(), c.challenges);
    if (c.calls == 2) {
      // The second attempt must carry a new token rather than repeat the rejected one.
      EXPECT_NE(ConfigTokens()[0], ConfigTokens()[1]);
    }
    if (!r) {
      EXPECT_TRUE(r.error().Message().starts_with("zantheraclient: fetch config: ")) << r.error().Message();
      // These failures must not take on code 6, which is kept for incompatible versions.
      EXPECT_EQ(domain::CodeOf(r.error()), 5);
    }
  }
  // A failure other than a rejection keeps the cached token.
  plane_.Server().ClearRequests();
  // An internal error is not an auth rejection, so the token from this failed fetch serves the
  // next one and the challenge count stays at 1.
  ServeConfig(Reply::Error(Code::kInternal, "boom"));
  Client client = NewClient();
  EXPECT_FALSE(Fetch(client));
  ServeConfig(Reply::Message(ConfigReply()));
  EXPECT_TRUE(Fetch(client));
  EXPECT_EQ(plane_.Challenges(), 1u);
}

TEST_F(ControlClientTest, UnregisteredIdentityMakesNoCall) {
  // The client shares this identity, so clearing the ID here puts it in the state before
  // bootstrap.
  id_->SetNodeID("");
  Client c = NewClient();
  auto r = Fetch(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "zantheraclient: fetch config: zantheraclient: cannot authenticate before bootstrap");
  // Not even a challenge may go out, since the ID is checked before the exchange starts.
  EXPECT_EQ(plane_.Server().RequestCount(), 0u);
}

TEST_F(ControlClientTest, ExchangeFailuresAreNamed) {
  plane_.Server().On(std::string(stubs::kNodeAuthServiceGetChallengeProcedure), Reply::Error(Code::kNotFound, "who?"));
  Client c = NewClient();
  auto r = c.accessToken(core::Background());
  ASSERT_FALSE(r);
  // The step's prefix comes first, then the Connect code and message, so a log line shows which
  // half of the exchange failed.
  EXPECT_EQ(r.error().Message(), "zantheraclient: get challenge: not_found: who?");
  // A signature over the wrong key is refused by the control plane.
  plane_.Server().ClearRequests();
  // The second plane has the same node ID but different keys. The nonce and the ID therefore pass,
  // and only the signature can cause the refusal.
  NodeAuthPlane other(Registered());
  Client stranger(http::NewCurlDoer(), other.BaseURL(), id_);
  auto a = stranger.accessToken(core::Background());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "zantheraclient: authenticate: unauthenticated: bad signature");
}

// Runs the gate through a whole fetch, so it also covers how the minimum is read from the reply.
TEST_F(ControlClientTest, MinimumVersionGate) {
  struct Case {
    std::string name;
    std::string minimum;
    std::string version;
    // 0 stands for a fetch that passes the gate; the message, reason and hint are then not looked
    // at.
    int code;
    std::string message;
    std::string reason;
    std::string hint;
  } cases[] = {
      {"newer minimum", "0.3.0", kVersion, 6,
       "client version 0.2.176+50697214 is no longer supported; minimum supported version is 0.3.0", "client-outdated",
       kClientUpdateHint},
      {"empty minimum", "", kVersion, 0, "", "", ""},
      {"equal minimum", "0.2.176", kVersion, 0, "", "", ""},
      {"older minimum", "v0.1.9", kVersion, 0, "", "", ""},
      {"empty own version skips the gate", "9.9.9", "", 0, "", "", ""},
      {"invalid own version", "0.1.0", "dev", 6,
       "client version dev is no longer supported; minimum supported version is 0.1.0", "client-outdated",
       kClientUpdateHint},
      {"invalid minimum", "latest", kVersion, 6,
       "the control plane advertised an invalid minimum client version \"latest\"", "",
       "contact support before changing this installation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeConfig(Reply::Message(ConfigReply(c.minimum)));
    Client client = NewClient();
    auto r = Fetch(client, c.version);
    EXPECT_EQ(domain::CodeOf(r), c.code);
    // A result that passed holds no error to take apart.
    if (c.code == 0) continue;
    const domain::Error* e = domain::Find(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Msg, c.message);
    EXPECT_EQ(e->Reason, c.reason);
    EXPECT_EQ(e->Hint, c.hint);
  }
}

// A refusal by the control plane must end up with the same code and reason as a failed version
// gate, but with the server's own wording.
TEST_F(ControlClientTest, FailedPreconditionMeansOutdated) {
  ServeConfig(Reply::Error(Code::kFailedPrecondition, "this client is too old", "client-outdated"));
  Client c = NewClient();
  auto r = Fetch(c);
  ASSERT_FALSE(r);
  const domain::Error* e = domain::Find(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 6);
  EXPECT_EQ(e->Msg, "this client is too old");
  EXPECT_EQ(e->Reason, "client-outdated");
  // Only the local gate adds the update hint; a refusal passes on none.
  EXPECT_EQ(e->Hint, "");
  // The same refusal of the challenge counts too.
  plane_.Server().On(std::string(stubs::kNodeAuthServiceGetChallengeProcedure),
                     Reply::Error(Code::kFailedPrecondition, "upgrade first"));
  // A new client is needed: c already holds a token and would skip the challenge that now refuses.
  Client fresh = NewClient();
  auto f = Fetch(fresh);
  EXPECT_EQ(domain::CodeOf(f), 6);
  // This refusal was sent without a reason, so the client must have set it itself.
  EXPECT_EQ(domain::ReasonOf(f), "client-outdated");
  EXPECT_EQ(domain::Find(f.error())->Msg, "upgrade first");
}

// Decodes what was sent, field by field, since the server's answer would not show a missing
// capability.
TEST_F(ControlClientTest, ConfigurationRequestFields) {
  ServeConfig(Reply::Message(ConfigReply()));
  v1::DeviceLink link;
  link.set_endpoint_host("edge-1.test");
  // Two default entries are enough, as only their number is checked.
  std::vector<v1::ThroughputObservation> seen(2);
  struct Case {
    std::string name;
    bool lane;
    bool path_plan;
  } cases[] = {{"no lane", false, true}, {"lane one", true, true}, {"no path plans", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plane_.Server().ClearRequests();
    if (c.lane) {
      ASSERT_TRUE(id_->EnsurePrivateLane1());
    }
    Client client = NewClient();
    ASSERT_TRUE(client.FetchDeviceConfig(core::Background(), 41, "rev-9", &link, kVersion, seen, c.path_plan));
    auto req = plane_.Server()
                   .Requests(stubs::kNetworkServiceGetNetworkConfigProcedure)
                   .at(0)
                   .Decode<v1::GetNetworkConfigRequest>();
    EXPECT_EQ(req.known_version(), 41u);
    // A revision that is left out decodes as the empty string.
    EXPECT_EQ(req.known_plan_revision(), c.path_plan ? "rev-9" : "");
    EXPECT_EQ(req.supports_path_plan(), c.path_plan);
    EXPECT_EQ(req.link().endpoint_host(), "edge-1.test");
    ASSERT_EQ(req.supported_transports_size(), 2);
    EXPECT_EQ(req.supported_transports(0), v1::TRANSPORT_WG_TLS);
    EXPECT_EQ(req.supported_transports(1), v1::TRANSPORT_WG_QUIC);
    // Checks order as well as content: the profiles of the first transport come before those of
    // the second.
    EXPECT_EQ(std::vector<std::string>(req.supported_profile_ids().begin(), req.supported_profile_ids().end()),
              (std::vector<std::string>{"stls-go-v1", "anytls-v2", "hy2-h3-v1", "hy2-salamander-v1"}));
    EXPECT_EQ(std::vector<std::string>(req.supported_public_exit_profile_ids().begin(),
                                       req.supported_public_exit_profile_ids().end()),
              (std::vector<std::string>{"stls-go-v1", "anytls-v2"}));
    EXPECT_EQ(req.client_version(), kVersion);
    EXPECT_TRUE(req.supports_edge_relay());
    ASSERT_EQ(req.smart_policy_capabilities_size(), 2);
    EXPECT_EQ(req.smart_policy_capabilities(0).strategy(), v1::SMART_POLICY_STRATEGY_CN_SPLIT);
    EXPECT_EQ(req.smart_policy_capabilities(0).revision(), 3u);
    EXPECT_EQ(req.smart_policy_capabilities(1).strategy(), v1::SMART_POLICY_STRATEGY_STANDARD);
    EXPECT_EQ(req.smart_policy_capabilities(1).revision(), 2u);
    EXPECT_EQ(req.throughput_size(), 2);
    // This and the next two checks pin down fields that the client leaves unset.
    EXPECT_FALSE(req.has_meta());
    EXPECT_EQ(req.workspace_id(), "");
    EXPECT_FALSE(req.has_deviation());
    // The flag must follow the presence of a lane key, not the path plan setting.
    EXPECT_EQ(req.supports_private_multilane(), c.lane);
    ASSERT_EQ(req.private_lane_keys_size(), c.lane ? 1 : 0);
    if (c.lane) {
      // Derives the public key again from the stored private key, so sending the wrong half would
      // be noticed.
      WGKey pub = platform::wireguard::PublicKeyOf(id_->PrivateLanes.at(1).WGPrivate);
      EXPECT_EQ(req.private_lane_keys(0).lane_id(), 1u);
      EXPECT_EQ(req.private_lane_keys(0).wg_public_key(), std::string(pub.begin(), pub.end()));
    }
  }
}

// Makes five calls through four methods with one client, which also shows that they share one
// token.
TEST_F(ControlClientTest, InternetExitCalls) {
  auto& cp = plane_.Server();
  v1::GetInternetExitPreferenceResponse get;
  get.mutable_exit()->set_desired_region("sg");
  // The first reply has a preference and the second has none, to tell a value apart from an empty
  // optional that is still a success.
  cp.OnSequence(std::string(stubs::kNetworkServiceGetInternetExitPreferenceProcedure),
                {Reply::Message(get), Reply::Message(v1::GetInternetExitPreferenceResponse())});
  v1::SetInternetExitPreferenceResponse set;
  set.mutable_exit()->set_desired_region("jp");
  cp.On(std::string(stubs::kNetworkServiceSetInternetExitPreferenceProcedure), Reply::Message(set));
  v1::CancelInternetExitTransitionResponse cancel;
  cancel.set_accepted(true);
  cp.On(std::string(stubs::kNetworkServiceCancelInternetExitTransitionProcedure), Reply::Message(cancel));
  // Fails on purpose, because the acknowledgement is the one exit call that adds its own prefix to
  // an error.
  cp.On(std::string(stubs::kNetworkServiceAckInternetExitProcedure), Reply::Error(Code::kInternal, "store down"));

  Client c = NewClient();
  auto g = c.GetInternetExitPreference(core::Background());
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_TRUE(g->has_value());
  EXPECT_EQ((*g)->desired_region(), "sg");
  auto none = c.GetInternetExitPreference(core::Background());
  ASSERT_TRUE(none);
  // The outer result succeeded; only the inner optional is empty.
  EXPECT_FALSE(none->has_value());

  auto s = c.SetInternetExitPreference(core::Background(), v1::INTERNET_EXIT_MODE_EDGE, "jp");
  ASSERT_TRUE(s && s->has_value());
  auto sent = cp.Requests(stubs::kNetworkServiceSetInternetExitPreferenceProcedure).at(0);
  EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent.Decode<v1::SetInternetExitPreferenceRequest>().mode(), v1::INTERNET_EXIT_MODE_EDGE);
  EXPECT_EQ(sent.Decode<v1::SetInternetExitPreferenceRequest>().region(), "jp");

  auto k = c.CancelInternetExitTransition(core::Background(), 12);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->accepted());
  EXPECT_EQ(cp.Requests(stubs::kNetworkServiceCancelInternetExitTransitionProcedure)
                .at(0)
                .Decode<v1::CancelInternetExitTransitionRequest>()
                .generation(),
            12u);

  v1::InternetExitObserved observed;
  observed.set_generation(5);
  auto a = c.AckInternetExit(core::Background(), observed);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "zantheraclient: acknowledge Internet Exit: internal: store down");
  EXPECT_EQ(cp.Requests(stubs::kNetworkServiceAckInternetExitProcedure)
                .at(0)
                .Decode<v1::AckInternetExitRequest>()
                .observed()
                .generation(),
            5u);
  // One sign-in for all five calls; the internal error at the end did not trigger another.
  EXPECT_EQ(plane_.Challenges(), 1u);
}

TEST(ConnectMessage, PicksTheShownText) {
  EXPECT_EQ(connectMessage(connect::NewError(Code::kNotFound, "no such device")), "no such device");
  // The wrapper's text "outer" is dropped, because the domain::Error found beneath it supplies the
  // message.
  EXPECT_EQ(connectMessage(core::Wrap(domain::New(6, "too old"), "outer")), "too old");
  EXPECT_EQ(connectMessage(core::Err("plain failure")), "plain failure");
}

}  // namespace
}  // namespace zanthera::zantheraclient
