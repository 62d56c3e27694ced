/*
 * Signs the device in to the control plane and sends its network requests with the token that this
 * yields. FetchDeviceConfig builds its request and goes through fetchConfigWithThroughput, while
 * the exit calls go straight to callAuthed. callAuthed takes a token from accessToken, sends the
 * call and tries once more after an auth rejection; accessToken runs refreshToken when the cache
 * is empty or close to expiry. The cached token, its expiry and the Signal of a running renewal
 * are shared between threads under mu_, which is released before the network is used.
 */
#include "device/tunnel/control/control_client.h"

#include <fmt/format.h>

#include "core/format.h"
#include "device/tunnel/carriers/carrier_profiles.h"
#include "foundations/domain/error.h"
#include "foundations/versioncheck/versioncheck.h"
#include "protocol/connect/error.h"
#include "protocol/connect/unary.h"
#include "protocol/zantherav1connect/auth.connect.h"
#include "protocol/zantherav1connect/edge.connect.h"
#include "protocol/zantherav1connect/feedback.connect.h"
#include "protocol/zantherav1connect/network.connect.h"
#include "protocol/zantherav1connect/public_web.connect.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::zantheraclient {

namespace {

using core::Fail;
using core::Result;
using core::Wrap;

// A domain::Error that keeps `cause` reachable beneath it.
core::Err ErrorOver(const domain::Error& e, const core::Err& cause) {
  return core::Err::WithPayload(e.Text(), e, {cause});
}

}  // namespace

// Only network and auth are called; the others share the transport so that
// later callers find them built the same way.
struct Client::Services {
  Services(const http::HttpDoer& client, std::string_view base)
      : workers(zantherav1connect::NewWorkerServiceClient(client, base)),
        edges(zantherav1connect::NewEdgeServiceClient(client, base)),
        network(zantherav1connect::NewNetworkServiceClient(client, base)),
        publicWeb(zantherav1connect::NewPublicWebServiceClient(client, base)),
        feedback(zantherav1connect::NewFeedbackServiceClient(client, base)),
        auth(zantherav1connect::NewNodeAuthServiceClient(client, base)) {}
  zantherav1connect::WorkerServiceClient workers;
  zantherav1connect::EdgeServiceClient edges;
  zantherav1connect::NetworkServiceClient network;
  zantherav1connect::PublicWebServiceClient publicWeb;
  zantherav1connect::FeedbackServiceClient feedback;
  zantherav1connect::NodeAuthServiceClient auth;
};

// The completion signal of a renewal: fired once, seen by every waiter.
struct Client::Signal {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;  // guarded by m

  void Fire() {
    // The flag changes under m, so a waiter that has just read it as false cannot fall asleep
    // between the change and the notification.
    std::lock_guard lock(m);
    fired = true;
    cv.notify_all();
  }
  // True once fired; false when `ctx` ended first.
  bool Wait(const core::Context& ctx) {
    // The callback takes m before notifying: a waiter that has tested ctx.Done() but is not yet
    // asleep still holds m, so the wake-up cannot slip into that gap. It is registered before this
    // thread locks m, because a callback run on this same thread would otherwise lock m twice.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(m);
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return fired || ctx.Done(); });
    // When both have happened the signal wins, so a caller whose Context has just ended still gets
    // to look at the cache.
    return fired;
  }
};

// The clock is wall time because exp_ is derived from the Unix seconds in the control plane's
// reply.
Client::Client(http::HttpDoer client, std::string_view base_url, std::shared_ptr<Identity> id)
    : services_(std::make_unique<Services>(client, base_url)),
      id_(std::move(id)),
      now_([] { return core::WallNow(); }) {}

// Defined here because unique_ptr needs the complete Services type to delete it, and the header
// only declares that type.
Client::~Client() = default;

// Each pass either returns the cached token, becomes the one renewer, or waits for the renewer and
// starts again. mu_ covers only the decisions, not the exchange itself.
Result<std::string> Client::accessToken(const core::Context& ctx) {
  for (;;) {
    std::unique_lock lock(mu_);
    // With exp_ at 1000, a call at 699 reuses the token (999 < 1000) and a call at 700 renews it
    // (1000 < 1000 is false).
    if (!token_.empty() && now_() + kTokenRenewBefore < exp_) return token_;
    if (id_->WorkerID.empty()) return Fail("zantheraclient: cannot authenticate before bootstrap");
    if (!refreshing_) {
      // Shared ownership keeps the signal alive for waiters that wake after refreshing_ has been
      // reset.
      auto signal = std::make_shared<Signal>();
      refreshing_ = signal;
      // Copied so that the exchange below reads neither value through id_ while the lock is
      // released.
      std::string node_id = id_->WorkerID;
      Ed25519Key key = id_->APIPrivate;
      lock.unlock();
      auto fresh = refreshToken(ctx, node_id, key);
      lock.lock();
      // A failed renewal leaves the cache as it was; the next caller that finds it stale tries
      // again.
      if (fresh) {
        token_ = fresh->token;
        exp_ = fresh->exp;
      }
      // Cleared before the signal fires and under the same lock as the new token. A waiter that
      // woke to find the old signal still set would wait on it again and return at once, in a
      // loop.
      refreshing_.reset();
      signal->Fire();
      lock.unlock();
      if (!fresh) return Fail(fresh.error());
      // Returned without the expiry test, so a token that lives under 300 s still serves the call
      // that fetched it.
      return fresh->token;
    }
    std::shared_ptr<Signal> signal = refreshing_;
    lock.unlock();
    // A fired signal does not say that the renewal worked. The waiter loops, and after a failure
    // the first one to take the lock renews with its own Context.
    if (!signal->Wait(ctx)) return Fail(*ctx.Err());
  }
}

void Client::invalidateToken() {
  // A renewal already in flight is not stopped; it stores its token when it ends.
  std::lock_guard lock(mu_);
  token_.clear();
  exp_ = core::WallTime{};
}

// Two calls: fetch a nonce for the node, then send it back signed. Both bypass callAuthed, which
// would ask accessToken for a token and so wait for the very renewal that is running here.
Result<Client::Token> Client::refreshToken(const core::Context& ctx, const std::string& node_id,
                                           const Ed25519Key& key) {
  connect::Request<v1::GetChallengeRequest> challenge;
  challenge.message.set_node_id(node_id);
  auto nonce = services_->auth.GetChallenge(ctx, challenge);
  if (!nonce) return Fail(Wrap(nonce.error(), "zantheraclient: get challenge"));

  ZA_ASSIGN_OR_RETURN(Ed25519Signature sig, SignEd25519(key, nonce->message.nonce()));
  connect::Request<v1::AuthenticateRequest> auth;
  auth.message.set_node_id(node_id);
  // The nonce goes back unchanged beside the signature, so that the receiver can tell which
  // challenge is being answered and check the signature over the same bytes.
  auth.message.set_nonce(nonce->message.nonce());
  auth.message.set_signature(std::string(sig.begin(), sig.end()));
  auto reply = services_->auth.Authenticate(ctx, auth);
  if (!reply) return Fail(Wrap(reply.error(), "zantheraclient: authenticate"));
  // Taken as it came: an empty or past token makes the next call renew.
  return Token{reply->message.access_token(), core::FromUnixSeconds(reply->message.expires_unix())};
}

// The one path by which NetworkService calls get their token. `call` may run twice, so it must not
// use up what it captures. A failure of accessToken itself returns at once and is not retried.
template <class Res, class Req, class Call>
Result<Res> Client::callAuthed(const core::Context& ctx, const Req& message, Call call) {
  for (int attempt = 0;; ++attempt) {
    ZA_ASSIGN_OR_RETURN(std::string token, accessToken(ctx));
    // Built anew on each attempt, since the second one must carry the new token.
    connect::Request<Req> req;
    req.message = message;
    req.headers.Set("Authorization", "Bearer " + token);
    auto res = call(ctx, req);
    if (res) return std::move(res->message);
    connect::Code code = connect::CodeOf(res.error());
    // Only attempt 0 may renew. A second rejection is returned, so a device that is refused for
    // good costs two calls, not an endless loop.
    if (attempt == 0 && (code == connect::Code::kPermissionDenied || code == connect::Code::kUnauthenticated)) {
      invalidateToken();
      continue;
    }
    return Fail(res.error());
  }
}

// Adds the public key of the lane, derived from the stored private key; the private key is not put
// in the request. An identity without that lane adds nothing.
void Client::privateLaneKeys(v1::GetNetworkConfigRequest& req) const {
  auto lane = id_->PrivateLanes.find(kPrivateLane1);
  if (lane == id_->PrivateLanes.end()) return;
  WGKey pub = platform::wireguard::PublicKeyOf(lane->second.WGPrivate);
  v1::PrivateOverlayLaneKey* key = req.add_private_lane_keys();
  key->set_lane_id(kPrivateLane1);
  key->set_wg_public_key(std::string(pub.begin(), pub.end()));
}

Result<v1::GetNetworkConfigResponse> Client::FetchDeviceConfig(const core::Context& ctx, uint64_t known_version,
                                                               const std::string& known_plan_revision,
                                                               const v1::DeviceLink* link,
                                                               const std::string& client_version,
                                                               const std::vector<v1::ThroughputObservation>& throughput,
                                                               bool supports_path_plan) {
  v1::GetNetworkConfigRequest req;
  req.set_known_version(known_version);
  // Left unset without path plan support, so the request names no plan revision that the caller
  // cannot use.
  if (supports_path_plan) req.set_known_plan_revision(known_plan_revision);
  if (link != nullptr) *req.mutable_link() = *link;
  for (v1::Transport t : {v1::TRANSPORT_WG_TLS, v1::TRANSPORT_WG_QUIC}) {
    req.add_supported_transports(t);
    for (const auto& id : supportedProfileIDs(static_cast<carrierprofile::Transport>(t)))
      req.add_supported_profile_ids(id);
  }
  for (const auto& id : supportedPublicExitProfileIDs()) req.add_supported_public_exit_profile_ids(id);
  req.set_client_version(client_version);
  req.set_supports_edge_relay(true);
  auto* cn = req.add_smart_policy_capabilities();
  cn->set_strategy(v1::SMART_POLICY_STRATEGY_CN_SPLIT);
  cn->set_revision(3);
  auto* standard = req.add_smart_policy_capabilities();
  standard->set_strategy(v1::SMART_POLICY_STRATEGY_STANDARD);
  standard->set_revision(2);
  for (const auto& t : throughput) *req.add_throughput() = t;
  req.set_supports_path_plan(supports_path_plan);
  privateLaneKeys(req);
  // Derived from the keys just added, so it must follow privateLaneKeys; before it the count would
  // be 0 and the flag false.
  req.set_supports_private_multilane(req.private_lane_keys_size() > 0);
  return fetchConfigWithThroughput(ctx, req, client_version);
}

Result<v1::GetNetworkConfigResponse> Client::fetchConfigWithThroughput(const core::Context& ctx,
                                                                       const v1::GetNetworkConfigRequest& req,
                                                                       const std::string& client_version) {
  auto reply = callAuthed<v1::GetNetworkConfigResponse>(
      ctx, req, [this](const core::Context& c, const connect::Request<v1::GetNetworkConfigRequest>& r) {
        return services_->network.GetNetworkConfig(c, r);
      });
  if (!reply) {
    const domain::Error* held = domain::Find(reply.error());
    // The code is looked up through the error chain, so a refusal of the challenge or of the
    // sign-in counts as well as one of the configuration call.
    if (connect::CodeOf(reply.error()) == connect::Code::kFailedPrecondition ||
        (held != nullptr && held->Code == domain::kCodeIncompatible)) {
      return Fail(
          ErrorOver(domain::New(domain::kCodeIncompatible, connectMessage(reply.error())).WithReason("client-outdated"),
                    reply.error()));
    }
    return Fail(Wrap(reply.error(), "zantheraclient: fetch config"));
  }
  // The gate runs after a successful reply, and a failure there discards the configuration. A
  // reply without meta reads as an empty minimum and passes.
  if (!client_version.empty()) {
    ZA_RETURN_IF_ERROR(checkMinimumVersion("client", client_version, &reply->meta(), kClientUpdateHint));
  }
  return reply;
}

Result<std::optional<v1::InternetExitPreference>> Client::GetInternetExitPreference(const core::Context& ctx) {
  ZA_ASSIGN_OR_RETURN(
      auto reply, callAuthed<v1::GetInternetExitPreferenceResponse>(
                      ctx, v1::GetInternetExitPreferenceRequest(),
                      [this](const core::Context& c, const connect::Request<v1::GetInternetExitPreferenceRequest>& r) {
                        return services_->network.GetInternetExitPreference(c, r);
                      }));
  // Presence is tested first because reading an unset message field gives a default message, which
  // would look like a real preference.
  if (!reply.has_exit()) return std::nullopt;
  return reply.exit();
}

Result<std::optional<v1::InternetExitPreference>> Client::SetInternetExitPreference(const core::Context& ctx,
                                                                                    v1::InternetExitMode mode,
                                                                                    const std::string& region) {
  v1::SetInternetExitPreferenceRequest req;
  req.set_mode(mode);
  req.set_region(region);
  ZA_ASSIGN_OR_RETURN(
      auto reply,
      callAuthed<v1::SetInternetExitPreferenceResponse>(
          ctx, req, [this](const core::Context& c, const connect::Request<v1::SetInternetExitPreferenceRequest>& r) {
            return services_->network.SetInternetExitPreference(c, r);
          }));
  if (!reply.has_exit()) return std::nullopt;
  return reply.exit();
}

Result<v1::CancelInternetExitTransitionResponse> Client::CancelInternetExitTransition(const core::Context& ctx,
                                                                                      uint64_t generation) {
  v1::CancelInternetExitTransitionRequest req;
  req.set_generation(generation);
  return callAuthed<v1::CancelInternetExitTransitionResponse>(
      ctx, req, [this](const core::Context& c, const connect::Request<v1::CancelInternetExitTransitionRequest>& r) {
        return services_->network.CancelInternetExitTransition(c, r);
      });
}

Result<v1::AckInternetExitResponse> Client::AckInternetExit(const core::Context& ctx,
                                                            const v1::InternetExitObserved& observed) {
  v1::AckInternetExitRequest req;
  *req.mutable_observed() = observed;
  auto reply = callAuthed<v1::AckInternetExitResponse>(
      ctx, req, [this](const core::Context& c, const connect::Request<v1::AckInternetExitRequest>& r) {
        return services_->network.AckInternetExit(c, r);
      });
  if (!reply) return Fail(Wrap(reply.error(), "zantheraclient: acknowledge Internet Exit"));
  return reply;
}

Result<void> checkMinimumVersion(std::string_view component, std::string_view own, const v1::ResponseMeta* meta,
                                 std::string_view hint) {
  std::string minimum = meta != nullptr ? meta->min_compat_version() : std::string();
  if (minimum.empty()) return core::Ok();
  // The minimum is checked before the own version, so a malformed minimum is not reported as an
  // outdated client.
  if (!versioncheck::Valid(minimum)) {
    return Fail(domain::Newf(domain::kCodeIncompatible, "the control plane advertised an invalid minimum {} version {}",
                             component, core::Quote(minimum))
                    .WithHint("contact support before changing this installation"));
  }
  // An invalid own version counts as too old, and the short circuit keeps it away from Compare.
  // For example "dev" fails against 0.1.0.
  if (!versioncheck::Valid(own) || versioncheck::Compare(own, minimum) < 0) {
    domain::Error e =
        domain::Newf(domain::kCodeIncompatible, "{} version {} is no longer supported; minimum supported version is {}",
                     component, own, minimum)
            .WithHint(std::string(hint));
    if (component == "client") e.WithReason("client-outdated");
    return Fail(e);
  }
  return core::Ok();
}

std::string connectMessage(const core::Err& err) {
  // The Connect error is tried first, so its message wins when the chain also holds a
  // domain::Error.
  if (const connect::ConnectError* ce = connect::AsConnectError(err)) return ce->message;
  if (const domain::Error* e = domain::Find(err)) return e->Msg;
  return err.Message();
}

}  // namespace zanthera::zantheraclient
