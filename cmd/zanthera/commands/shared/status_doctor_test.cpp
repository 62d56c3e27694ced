/*
 * Drives the program's real command tree in process and checks what status and doctor print,
 * return and ask for on a device and on a Worker. The fixture replaces the side check, the agent
 * socket and the four device doctor functions, so a test picks a side, scripts the fake agent's
 * replies and calls Run. Evidence then comes from three places: the result of Run, the text in
 * out_, and the calls recorded in modes_ or by the fake agent. The last two build up over a whole
 * test, while out_ holds the latest run.
 */
#include "cmd/zanthera/commands/shared/status_doctor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/program/program.h"
#include "core/context.h"
#include "core/output.h"
#include "foundations/domain/error.h"
#include "protocol/agentv1connect/local.connect.h"
#include "testing/fakeagent/fake_agent.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {
namespace {

using fakeagent::Reply;

// Counts line feeds, so a last line without one would not be counted; the expected totals
// therefore also rely on each line being ended.
int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The program's command tree on one side, its output kept, the Worker side
// talking to a fake agent and the device doctor modes counted.
class StatusFront : public ::testing::Test {
 protected:
  // The override reads worker_ each time OnWorker is called, so a test can change sides between
  // two runs; set it before Run, which builds the command tree.
  void Side(bool worker) { worker_ = worker; }

  // Builds a new root for each call, so flags parsed in one run do not carry over to the next.
  // out_ is emptied first and err_ is not; a test that compares two runs has to copy out_ in
  // between.
  core::Result<void> Run(const std::vector<std::string>& args) {
    out_.clear();
    auto root = newRoot();
    root->SetOut(core::StringOutput(&out_));
    root->SetErr(core::StringOutput(&err_));
    return root->Execute(core::Background(), args);
  }

  std::unique_ptr<fakeagent::FakeAgent> agent_ = fakeagent::FakeAgent::Start();
  // A copy of the path, taken while the agent is up, so it stays usable as an address after agent_
  // is reset. It must be declared after agent_, because members are initialised in declaration
  // order.
  std::string socket_ = agent_->SocketPath();
  bool worker_ = false;
  std::string out_, err_;
  std::vector<std::string> modes_;
  // The overrides from here down capture this and come after the fields their lambdas use. Members
  // are destroyed in reverse order, so each override is gone before worker_, socket_ or modes_ is.
  core::ScopedOverride<bool()> side_{OnWorker, [this] { return worker_; }};
  core::ScopedOverride<clientcli::Runtime(const cmdline::Invocation&)> runtime_{
      WorkerRuntime, [this](const cmdline::Invocation& inv) {
        // Starts from the runtime the command would have had and changes nothing but the socket,
        // so output format and error wrapping are still those of the program.
        clientcli::Runtime rt = commandRuntime(inv);
        rt.agentSocket = socket_;
        return rt;
      }};
  core::ScopedOverride<deviceDoctorMode> doctor_{runDeviceDoctor,
                                                 [this](const cmdline::Invocation&, const std::string& d) {
                                                   // The prefix tells which function ran and the rest
                                                   // is the device it was given, so one vector shows
                                                   // the choice, the argument and the order of calls.
                                                   modes_.push_back("doctor " + d);
                                                   return core::Ok();
                                                 }};
  core::ScopedOverride<deviceDoctorMode> bundle_{runDeviceBundle,
                                                 [this](const cmdline::Invocation&, const std::string& d) {
                                                   modes_.push_back("bundle " + d);
                                                   return core::Ok();
                                                 }};
  core::ScopedOverride<deviceDoctorMode> report_{runDeviceDiagnosticReport,
                                                 [this](const cmdline::Invocation&, const std::string& d) {
                                                   modes_.push_back("report " + d);
                                                   return core::Ok();
                                                 }};
  core::ScopedOverride<core::Result<void>(const cmdline::Invocation&)> enhanced_{runDeviceEnhancedDiagnostic,
                                                                                 [this](const cmdline::Invocation&) {
                                                                                   // This mode has no device parameter, so its entry is
                                                                                   // the bare word.
                                                                                   modes_.push_back("enhanced");
                                                                                   return core::Ok();
                                                                                 }};
};

// Three pairs and the full triple, on both sides, make eight runs. Each must end with code 2 and
// the same message, whichever flags were given.
TEST_F(StatusFront, DoctorModesExcludeEachOtherOnBothSides) {
  const std::vector<std::vector<std::string>> pairs = {{"--bundle", "--enhanced"},
                                                       {"--bundle", "--report"},
                                                       {"--report", "--enhanced"},
                                                       {"--bundle", "--report", "--enhanced"}};
  for (bool worker : {false, true}) {
    Side(worker);
    for (const auto& flags : pairs) {
      std::vector<std::string> args = {"doctor"};
      args.insert(args.end(), flags.begin(), flags.end());
      auto r = Run(args);
      ASSERT_FALSE(r) << worker << " " << flags[0];
      EXPECT_EQ(domain::CodeOf(r), 2);
      EXPECT_EQ(r.error().Message(), "--bundle, --report, and --enhanced cannot be used together");
    }
  }
  // modes_ and the agent's request list were never cleared, so these two checks cover the eight
  // runs together: the conflict is found before any work starts.
  EXPECT_TRUE(modes_.empty()) << "nothing was collected";
  EXPECT_TRUE(agent_->Requests().empty()) << "the agent was not asked";
}

// Without --device the functions receive za0; with --device za9 they receive za9. The final
// comparison also fixes the order and shows that each run called exactly one function.
TEST_F(StatusFront, DeviceDoctorRunsTheChosenModeWithTheDevice) {
  Side(false);
  ASSERT_TRUE(Run({"doctor"}));
  ASSERT_TRUE(Run({"doctor", "--bundle", "--device", "za9"}));
  ASSERT_TRUE(Run({"doctor", "--report"}));
  ASSERT_TRUE(Run({"doctor", "--enhanced"}));
  EXPECT_EQ(modes_, (std::vector<std::string>{"doctor za0", "bundle za9", "report za0", "enhanced"}));
}

// Each flag is given alone, so the refusal comes from the Worker side and not from the rule
// against combining flags. The hint must name the command to use instead.
TEST_F(StatusFront, WorkerRefusesTheDeviceCollectionModes) {
  Side(true);
  for (const char* flag : {"--bundle", "--report", "--enhanced"}) {
    auto r = Run({"doctor", flag});
    ASSERT_FALSE(r) << flag;
    EXPECT_EQ(domain::CodeOf(r), 2);
    const auto* e = domain::Find(r.error());
    // Has to be an ASSERT: the next line reads through the pointer, and an EXPECT would carry on
    // with null.
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->Hint.find("`za doctor`"), std::string::npos) << e->Hint;
  }
  EXPECT_TRUE(agent_->Requests().empty());
}

// Runs status three times on one reply without limits and with a process limit added, then once as
// JSON; the same message object is changed and registered again between them.
TEST_F(StatusFront, WorkerStatusPrintsOneLinePerFieldAndSkipsMissingLimits) {
  Side(true);
  agent::v1::GetStatusResponse status;
  status.set_worker_id("wkr_1");
  status.set_workspace_id("ws_1");
  status.set_state("ready");
  status.set_overlay_ip("10.20.30.11");
  status.set_config_version(7);
  status.set_network_up(true);
  status.set_peers(2);
  status.set_last_handshake_age_seconds(4);
  status.set_agent_version("1.2.3");
  agent_->On(std::string(agentv1connect::kLocalServiceGetStatusProcedure), Reply::Message(status));

  ASSERT_TRUE(Run({"status"}));
  EXPECT_EQ(Lines(out_), 8) << out_;
  // Takes the text up to and including the first line feed, so this fixes the first line exactly.
  // Labels fill a column of 11 characters: "worker" is 6 letters followed by 5 spaces.
  EXPECT_EQ(out_.substr(0, out_.find('\n') + 1), "worker     wkr_1\n");
  EXPECT_NE(out_.find("config     version 7\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("network    up, 2 peer(s), last handshake 4s ago\n"), std::string::npos) << out_;
  // Cuts from the last "agent" to the end of the output, which proves that the version is the
  // final line.
  EXPECT_EQ(out_.substr(out_.rfind("agent")), "agent      1.2.3\n");
  EXPECT_EQ(out_.find("resources"), std::string::npos);
  // Kept because the next Run clears out_.
  const std::string without_flag = out_;
  ASSERT_TRUE(Run({"status", "--local", "--state", "/nonexistent"}));
  EXPECT_EQ(out_, without_flag) << "--local and --state change nothing on a Worker";

  // Touching the submessage makes it present in the reply. With one limit set, the output grows
  // from 8 lines to 9 and the new line speaks of processes alone.
  status.mutable_resources()->set_proc_limit(64);
  agent_->On(std::string(agentv1connect::kLocalServiceGetStatusProcedure), Reply::Message(status));
  ASSERT_TRUE(Run({"status"}));
  EXPECT_EQ(Lines(out_), 9) << out_;
  EXPECT_NE(out_.find("resources  max 64 processes\n"), std::string::npos) << out_;

  // The flag stands before the subcommand, so the root has to accept it. The fields sit under
  // "data", beside the schema name, with keys in lower camel case.
  ASSERT_TRUE(Run({"--json", "status"}));
  auto j = nlohmann::json::parse(out_);
  EXPECT_EQ(j["schema"], "zanthera.cli.status/v1");
  EXPECT_EQ(j["data"]["workerId"], "wkr_1");
}

TEST_F(StatusFront, UnreachableAgentIsCodeFive) {
  Side(true);
  // Stops the agent while socket_ still names its path, so the command dials a socket that nobody
  // serves.
  agent_.reset();
  auto r = Run({"status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r), 5);
  const auto* e = domain::Find(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Msg, "cannot reach the Zanthera agent");
}

// A failed check is a result to show, not a reason to stay silent: the report must be in out_ even
// though the command returns code 5.
TEST_F(StatusFront, WorkerDoctorPrintsItsChecksThenFailsWhenUnhealthy) {
  Side(true);
  agent::v1::DoctorResponse res;
  auto* ok = res.add_checks();
  ok->set_name("disk");
  ok->set_status(agent::v1::CHECK_STATUS_OK);
  auto* bad = res.add_checks();
  bad->set_name("control plane");
  bad->set_status(agent::v1::CHECK_STATUS_FAIL);
  bad->set_detail("no contact for 10 minutes");
  res.set_healthy(false);
  agent_->On(std::string(agentv1connect::kLocalServiceDoctorProcedure), Reply::Message(res));

  auto r = Run({"doctor"});
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r), 5);
  EXPECT_EQ(r.error().Message(), "one or more checks failed");
  EXPECT_NE(out_.find("disk"), std::string::npos) << out_;
  EXPECT_NE(out_.find("control plane"), std::string::npos) << out_;
  EXPECT_NE(out_.find("no contact for 10 minutes"), std::string::npos) << out_;

  // Turns the same reply into a healthy one by setting the verdict and dropping the last check,
  // "control plane". The "disk" check remains and must still be printed on success.
  res.set_healthy(true);
  res.mutable_checks()->RemoveLast();
  agent_->On(std::string(agentv1connect::kLocalServiceDoctorProcedure), Reply::Message(res));
  EXPECT_TRUE(Run({"doctor"}));
  EXPECT_NE(out_.find("disk"), std::string::npos) << out_;
}

}  // namespace
}  // namespace zanthera::cmd
