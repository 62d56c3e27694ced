#pragma once
// Client: the device talking to the control plane as itself.
//
//   auto id = std::make_shared<Identity>(*LoadOrCreate(state_dir));
//   zantheraclient::Client cp(transport.Client(), session.ControlURL, id);
//   ZA_ASSIGN_OR_RETURN(auto reply, cp.FetchDeviceConfig(ctx, 0, "", nullptr, kVersion, {}, true));
//
// The device proves its identity with a challenge signed by its Ed25519 API
// key and gets a node token, which the client caches and puts on every
// NetworkService call. The token is renewed once it has 300 s or less left,
// and once more when a call is rejected with permission denied or
// unauthenticated. Nothing else is retried; each call is bounded by the
// caller's Context and the HTTP client's own time-out.
//
// Thread-safety: a Client may be used from several threads at once. At most
// one renewal is in flight per Client; other callers wait for it or for their
// own Context, and a caller holding a valid token never waits on the network
// of another. The identity is read, not guarded: change it only from the
// task that drives the Client.
//
// Messages are forward-declared; callers include "zanthera/v1/network.pb.h".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "device/tunnel/control/identity.h"
#include "foundations/http/http.h"

namespace zanthera::v1 {
class AckInternetExitResponse;
class CancelInternetExitTransitionResponse;
class DeviceLink;
class GetNetworkConfigRequest;
class GetNetworkConfigResponse;
class InternetExitObserved;
class InternetExitPreference;
class ResponseMeta;
class ThroughputObservation;
enum InternetExitMode : int;
}  // namespace zanthera::v1

namespace zanthera::zantheraclient {

// A cached node token is renewed when this little of it remains.
inline constexpr auto kTokenRenewBefore = std::chrono::seconds(300);

inline constexpr char kClientUpdateHint[] = "run `zanthera update` or update the Zanthera Desktop app";

class Client {
 public:
  // Builds the service clients on `http` and `base_url`; makes no call.
  Client(http::HttpDoer client, std::string_view base_url, std::shared_ptr<Identity> id);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole network document. `link` may be null. Failures:
  //   domain::Error code 6, reason "client-outdated", when the control plane
  //     answers failed precondition (on any of the calls) or a code-6 Error
  //     is in the chain;
  //   the minimum-version gate's Error (see checkMinimumVersion), when
  //     `client_version` is not empty;
  //   "zantheraclient: fetch config: %w" otherwise.
  [[nodiscard]] core::Result<v1::GetNetworkConfigResponse> FetchDeviceConfig(
      const core::Context& ctx, uint64_t known_version, const std::string& known_plan_revision,
      const v1::DeviceLink* link, const std::string& client_version,
      const std::vector<v1::ThroughputObservation>& throughput, bool supports_path_plan);

  // The reply's exit preference, nothing when the reply has none; failures
  // as they came.
  [[nodiscard]] core::Result<std::optional<v1::InternetExitPreference>> GetInternetExitPreference(
      const core::Context& ctx);
  [[nodiscard]] core::Result<std::optional<v1::InternetExitPreference>> SetInternetExitPreference(
      const core::Context& ctx, v1::InternetExitMode mode, const std::string& region);
  // The reply (its `exit` and `accepted`); failures as they came.
  [[nodiscard]] core::Result<v1::CancelInternetExitTransitionResponse> CancelInternetExitTransition(
      const core::Context& ctx, uint64_t generation);
  // Failure: "zantheraclient: acknowledge Internet Exit: %w".
  [[nodiscard]] core::Result<v1::AckInternetExitResponse> AckInternetExit(const core::Context& ctx,
                                                                          const v1::InternetExitObserved& observed);

  // The cached node token while more than 300 s of it remain, else a fresh
  // one. Failures: "zantheraclient: cannot authenticate before bootstrap"
  // (no call made), the renewal's, or the Context's own error while waiting
  // for another caller's renewal.
  [[nodiscard]] core::Result<std::string> accessToken(const core::Context& ctx);

  // Forgets the cached token.
  void invalidateToken();

 private:
  struct Services;
  struct Signal;
  struct Token {
    std::string token;
    core::WallTime exp;
  };

  [[nodiscard]] core::Result<Token> refreshToken(const core::Context& ctx, const std::string& node_id,
                                                 const Ed25519Key& key);
  template <class Res, class Req, class Call>
  [[nodiscard]] core::Result<Res> callAuthed(const core::Context& ctx, const Req& message, Call call);
  [[nodiscard]] core::Result<v1::GetNetworkConfigResponse> fetchConfigWithThroughput(
      const core::Context& ctx, const v1::GetNetworkConfigRequest& req, const std::string& client_version);
  void privateLaneKeys(v1::GetNetworkConfigRequest& req) const;

  std::unique_ptr<Services> services_;
  std::shared_ptr<Identity> id_;
  std::function<core::WallTime()> now_;

  std::mutex mu_;  // guards the three fields below
  std::string token_;
  core::WallTime exp_{};
  std::shared_ptr<Signal> refreshing_;  // the renewal in flight, if any
};

// The minimum-version gate. Passes for an empty minimum in `meta` (null:
// empty). A minimum that is not a valid version: code 6 "the control plane
// advertised an invalid minimum <component> version %q" with the hint
// "contact support before changing this installation". An own version that
// is invalid or below the minimum: code 6 "<component> version <own> is no
// longer supported; minimum supported version is <min>" with `hint`, and the
// reason "client-outdated" for the component "client".
[[nodiscard]] core::Result<void> checkMinimumVersion(std::string_view component, std::string_view own,
                                                     const v1::ResponseMeta* meta, std::string_view hint);

// The text to show for a failure: a Connect error's message without its
// code; else an Error's Msg; else the whole text.
std::string connectMessage(const core::Err& err);

}  // namespace zanthera::zantheraclient
