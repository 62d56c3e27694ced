/*
 * Builds the inputs of the daemon steps and stands in for what they talk to. `Doc`, `SaveProfile`
 * and `WriteSmartPolicy` supply the document and the state files, while `ControlPlane` serves
 * configuration replies over HTTP to real clients. The recording applier and engine keep what they
 * are given, and `LogCapture` collects log lines, so a test can run a step and then inspect its
 * effects. The device ID ties the pieces together: the document and the identity must use the same
 * one.
 */
#pragma once
// Shared pieces of the daemon step tests: a network document with this
// device and one Worker, profiles and smart-policy caches written the way
// the commands write them.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/zanthera/daemon/loop_state.h"
#include "core/log.h"
#include "device/networkpolicy/test_documents.h"
#include "device/routing/profile_store.h"
#include "device/tunnel/control/control_client.h"
#include "foundations/http/curl_doer.h"
#include "protocol/zantherav1connect/auth.connect.h"
#include "protocol/zantherav1connect/network.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/auth.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd::testfx {

namespace fx = networkpolicy::fixtures;

// Names this device both as a peer in `Doc()` and as the node ID in `DeviceIdentity()`; the two
// must agree.
inline constexpr char kDevice[] = "dev_1";
inline constexpr char kWorker[] = "wkr_1";

// This device and a Worker that publishes its SOCKS egress on 10.20.30.11:1080.
inline v1::NetworkConfig Doc() {
  v1::NetworkConfig doc = fx::Document();
  doc.set_version(7);
  fx::AddPeer(doc, kDevice, "10.20.30.12", 'a');
  auto* w = fx::AddPeer(doc, kWorker, "10.20.30.11", 'b');
  // Without a published port the document has no usable egress, and a route compile fails.
  w->set_egress_socks_port(1080);
  fx::AddEndpoint(w, v1::TRANSPORT_WG_UDP, "198.51.100.7", 51820, "ep1");
  return doc;
}

// Saves through the real store, so the file has the form the loader expects. A failed save throws,
// which fails the calling test at once.
inline void SaveProfile(const std::string& dir, v1::TakeoverMode takeover) {
  v1::RoutingProfile p;
  p.set_mode(v1::ROUTING_MODE_REGION_SMART);
  p.set_takeover(takeover);
  clientrouting::ProfileStore store{dir, nullptr, nullptr, nullptr};
  auto r = store.Save(p);
  if (!r) throw std::runtime_error(r.error().Message());
}

// The arguments go into the JSON text unescaped, so they must hold no quotes or backslashes. Tests
// also search for the "unknown" region, so its spelling matters.
inline void WriteSmartPolicy(const std::string& dir, const std::string& id, uint64_t revision,
                             const std::string& strategy) {
  testsupport::WriteAll(dir + "/smart-policy.json",
                        fmt::format(R"({{"policy_id":"{}","revision":{},"access_region":"unknown","strategy":"{}",)"
                                    R"("selection_reason":"pinned","refresh_after_unix":0,"updated_unix":1}})",
                                    id, revision, strategy));
}

// A control plane that hands out a token to anyone and answers the
// configuration fetch with whatever `answer` says at the time of the call.
class ControlPlane {
 public:
  // Registers the handlers before a test can obtain a client. The configuration handler captures
  // `this` and looks up `answer_` on each call, so a test can change the reply between fetches.
  ControlPlane() : cp_(fakecontrol::Server::StartHTTP()) {
    cp_->On(std::string(zantherav1connect::kNodeAuthServiceGetChallengeProcedure), [](const fakecontrol::Received&) {
      v1::GetChallengeResponse res;
      res.set_nonce(std::string(32, 'n'));
      res.set_expires_unix(1);
      return fakecontrol::Reply::Message(res);
    });
    cp_->On(std::string(zantherav1connect::kNodeAuthServiceAuthenticateProcedure), [](const fakecontrol::Received&) {
      v1::AuthenticateResponse res;
      res.set_access_token("tok");
      // Far enough ahead that a token does not run out during a test.
      res.set_expires_unix(4102444800);  // 2100
      return fakecontrol::Reply::Message(res);
    });
    cp_->On(std::string(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure),
            [this](const fakecontrol::Received&) {
              // Held while the answer runs, so an answer must not call `Answer()` itself: the
              // mutex is not recursive and would deadlock.
              std::lock_guard lock(mu_);
              return answer_();
            });
  }
  void Answer(std::function<fakecontrol::Reply()> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  void AnswerConfig(const v1::GetNetworkConfigResponse& res) {
    // Captures a copy, so the caller's response may go away and the same reply is given on each
    // fetch.
    Answer([res] { return fakecontrol::Reply::Message(res); });
  }
  // Counts from the server's own record of requests, so there is no separate counter to keep in
  // step.
  size_t Fetches() const { return cp_->Requests(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure).size(); }
  // The configuration fetches received so far, decoded.
  std::vector<v1::GetNetworkConfigRequest> FetchRequests() const {
    std::vector<v1::GetNetworkConfigRequest> out;
    for (const auto& r : cp_->Requests(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure))
      out.push_back(r.Decode<v1::GetNetworkConfigRequest>());
    return out;
  }
  std::string BaseURL() const { return cp_->BaseURL(); }
  // Answers another procedure.
  void On(std::string_view procedure, std::function<fakecontrol::Reply(const fakecontrol::Received&)> handler) {
    cp_->On(std::string(procedure), std::move(handler));
  }
  // Each call builds a new client with its own HTTP doer, but the identity is shared with the
  // caller.
  std::shared_ptr<zantheraclient::Client> NewClient(std::shared_ptr<zantheraclient::Identity> id) const {
    return std::make_shared<zantheraclient::Client>(http::NewCurlDoer(), cp_->BaseURL(), std::move(id));
  }

 private:
  std::unique_ptr<fakecontrol::Server> cp_;
  std::mutex mu_;
  // Used until a test sets an answer, so a fetch before that gets an Unavailable error and not an
  // empty configuration.
  std::function<fakecontrol::Reply()> answer_ = [] {
    return fakecontrol::Reply::Error(connect::Code::kUnavailable, "not programmed");
  };
};

// A reply carrying Doc() as a new configuration.
inline v1::GetNetworkConfigResponse ConfigReply() {
  v1::GetNetworkConfigResponse res;
  *res.mutable_config() = Doc();
  return res;
}

// Sets only the flag and carries no configuration, unlike `ConfigReply()`.
inline v1::GetNetworkConfigResponse UnchangedReply() {
  v1::GetNetworkConfigResponse res;
  res.set_unchanged(true);
  return res;
}

// Records every WireGuard configuration; fails while `fail` is set.
class RecordingApplier : public zantheraclient::Applier {
 public:
  core::Result<void> Apply(const networkpolicy::WGConfig& config) override {
    // Checked before recording, so a refused configuration does not show up in `applied`.
    if (fail) return core::Fail("device refused the configuration");
    applied.push_back(config);
    return core::Ok();
  }
  bool fail = false;
  std::vector<networkpolicy::WGConfig> applied;
};

// Records engine applies; starts running on the first.
class RecordingEngine : public deviceRouteEngine {
 public:
  core::Result<void> Apply(const networkpolicy::RouterConfig& config) override {
    applied.push_back(config);
    running = true;
    return core::Ok();
  }
  bool Running() const override { return running; }
  // Clears only the running flag; the recorded configurations remain for the test to read.
  void Stop() override { running = false; }
  bool running = false;
  std::vector<networkpolicy::RouterConfig> applied;
};

// Every line the process logs while it lives.
class LogCapture {
 public:
  // Replaces the process-wide sink and keeps the previous one for the destructor. Nested captures
  // must therefore end in reverse order.
  LogCapture()
      : saved_(core::SetLogSink([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        })) {}
  ~LogCapture() { core::SetLogSink(saved_); }
  // Returns a copy taken under the lock, so the caller can walk it while logging goes on.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view needle) const {
    size_t n = 0;
    // Adds one per line containing the text, however often it occurs there. It works on the copy
    // from `Lines()`, so the lock is not held during the search.
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  // Must stay the last member: its initialiser installs the sink, which may use the mutex and the
  // list right away.
  core::LogSink saved_;
};

// A registered device identity shared by the state and its client.
inline std::shared_ptr<zantheraclient::Identity> DeviceIdentity() {
  // Creating an identity can fail, and the error is thrown because there is no test assertion to
  // report it here.
  auto id = zantheraclient::newIdentity();
  if (!id) throw std::runtime_error(id.error().Message());
  id->SetNodeID(kDevice);
  return std::make_shared<zantheraclient::Identity>(*id);
}

}  // namespace zanthera::cmd::testfx
