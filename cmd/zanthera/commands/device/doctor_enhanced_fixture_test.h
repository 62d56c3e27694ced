#pragma once
// The enhanced diagnostic command in this process, for its tests: a
// registered device with a session, the fake control plane handing out a
// plan, the project's carrier servers with echoes, their roots trusted, and
// route traces recorded instead of run.
//
//   class MyTest : public EnhancedCommand {};
//   Serve(PlanFor({"anytls-v2"}));
//   auto r = Run({"doctor", "--enhanced"});

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/doctor_enhanced.h"
#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "device/session/session.h"
#include "device/tunnel/control/identity.h"
#include "device/tunnel/diagnostic/enhanced_echo_servers_test.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/device.pb.h"

namespace zanthera::cmd::testutil {

class EnhancedCommand : public ::testing::Test {
 protected:
  // Runs first; a test that needs another network enters it here, so that
  // the servers and their threads live there.
  virtual void BeforeServers() {}

  void SetUp() override {
    BeforeServers();
    if (HasFatalFailure() || IsSkipped()) return;
    world_ = std::make_unique<zantheraclient::testutil::EnhancedEchoServers>();
    auto started = world_->Start();
    ASSERT_TRUE(started) << started.error().Message();
    cp_ = fakecontrol::Server::StartHTTP();
    state_ = tmp_ / "state";
    std::filesystem::create_directory(state_);
    ::chmod(state_.c_str(), 0700);
    clientsession::Session s{.ControlURL = cp_->BaseURL(),
                             .Email = "ann@example.com",
                             .AccountID = "acct_1",
                             .AccessToken = "access-1",
                             .RefreshToken = "refresh-1",
                             .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600};
    testsupport::WriteAll(state_ + "/session.json", clientsession::EncodeSession(s));
    ::chmod((state_ + "/session.json").c_str(), 0600);
    auto identity = zantheraclient::LoadOrCreate(state_);
    ASSERT_TRUE(identity);
    identity->WorkerID = "dev_1";
    ASSERT_TRUE(identity->Save(state_));
  }

  // A plan of the profiles here, each toward its server, expiring in
  // `expires_in` seconds.
  v1::GetEnhancedDiagnosticPlanResponse PlanFor(const std::vector<std::string>& profiles, int64_t expires_in = 120) {
    v1::GetEnhancedDiagnosticPlanResponse p;
    p.set_plan_id("plan_7");
    p.set_expires_unix(core::UnixSeconds(core::WallNow()) + expires_in);
    p.set_duration_seconds_per_candidate(5);
    p.set_packet_bytes(512);
    p.set_packets_per_second(20);
    p.set_logical_flows(4);
    for (const auto& profile : profiles) {
      const auto r = world_->Candidate(profile);
      auto* c = p.add_candidates();
      c->set_id("cand_" + profile);
      c->set_transport(static_cast<v1::Transport>(r.Transport));
      c->set_profile_id(profile);
      c->set_server(r.Server);
      c->set_server_name(r.ServerName);
      c->set_carrier_password(r.CarrierPassword);
      c->set_salamander_password(r.SalamanderPassword);
      c->set_route_ticket(r.RouteTicket);
    }
    return p;
  }

  void Serve(const v1::GetEnhancedDiagnosticPlanResponse& plan) {
    cp_->On(std::string(zantherav1connect::kDeviceServiceGetEnhancedDiagnosticPlanProcedure),
            fakecontrol::Reply::Message(plan));
  }

  InProcessRun Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--state", state_});
    return RunInProcess(args);
  }

  std::string ResultPath() const { return state_ + "/enhanced-diagnostic.json"; }

  std::unique_ptr<zantheraclient::testutil::EnhancedEchoServers> world_;
  testsupport::TempDir tmp_;
  std::string state_;
  std::unique_ptr<fakecontrol::Server> cp_;
  core::ScopedOverride<enhancedCarrierTrust()> trust_{
      enhancedDiagnosticTrust, [this] {
        return enhancedCarrierTrust{.stream = net::TLSConfig{.RootCAs = world_->StreamRoots()},
                                    .datagram = zantheraclient::WGQUICTLSConfig{.RootCAFile = world_->QUICRootFile()}};
      }};
  std::mutex traced_mu_;
  std::vector<std::string> traced_;
  core::ScopedOverride<clienttrace::Trace(const core::Context&, std::string_view)> trace_{
      enhancedDiagnosticTrace, [this](const core::Context&, std::string_view target) {
        std::lock_guard l(traced_mu_);
        traced_.emplace_back(target);
        return clienttrace::Trace{.TargetIP = std::string(target), .Status = "failed", .Failure = "no_hops"};
      }};
};

}  // namespace zanthera::cmd::testutil
