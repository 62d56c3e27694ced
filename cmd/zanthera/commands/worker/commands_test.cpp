// The Worker-side commands as `za` runs them, in this process against a fake
// local agent: conventions, `service`, `cron`, `secrets` and `runtime`.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "cmd/zanthera/commands/shared/scoped_stdin_test.h"
#include "cmd/zanthera/commands/worker/cron.h"
#include "cmd/zanthera/commands/worker/secrets.h"
#include "cmd/zanthera/commands/worker/service.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/program/program.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/process.h"
#include "foundations/domain/error.h"
#include "protocol/agentv1connect/local.connect.h"
#include "testing/fakeagent/fake_agent.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "worker/runtime/workerruntime.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
namespace av1 = agent::v1;
using fakeagent::Reply;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using ZaRun = testutil::InProcessRun;

using testutil::ScopedStdin;

// Runs commands in this process against a fake agent that is started anew for each test. A test
// sets the agent's replies with On, runs a command line with Za and then inspects the output and,
// through Sent, the requests that arrived. Pointing `socket_` elsewhere makes the agent
// unreachable.
class Worker : public ::testing::Test {
 protected:
  // The command tree of a Worker (or of a device), its agent at `socket_`.
  ZaRun Za(const std::vector<std::string>& args, bool worker = true) {
    // The override lasts for this one run and reads `socket_` when asked, so a test may change the
    // path between runs.
    core::ScopedOverride socket(AgentSocketPath, [this] { return socket_; });
    return testutil::RunInProcess(args, worker);
  }
  // Setting a procedure again replaces its reply for later calls, which many tests use to go from
  // one state to the next.
  template <class M>
  void On(std::string_view procedure, const M& reply) {
    agent_->On(std::string(procedure), Reply::Message(reply));
  }
  std::vector<fakeagent::Received> Sent(std::string_view procedure) { return agent_->Requests(procedure); }

  // The request body as protoc decodes it with the schema's own definitions.
  static std::string Protoc(const std::string& type, const std::string& body) {
    // The body goes through a file because it is binary and protoc reads the message from its
    // standard input.
    testsupport::TempDir dir;
    testsupport::WriteAll(dir / "body", body);
    auto r = core::RunCombinedOutput(
        core::Background(), core::Command{.argv = {"sh", "-c",
                                                   std::string("protoc -I") + ZANTHERA_PROTO_DIR + " --decode=" + type +
                                                       " zanthera/agent/v1/local.proto < " + dir / "body"}});
    // A failure comes back as text, so the caller's comparison fails and shows the reason.
    return r ? *r : "protoc failed: " + r.error().Message();
  }

  std::unique_ptr<fakeagent::FakeAgent> agent_ = fakeagent::FakeAgent::Start();
  // Initialised from `agent_`, so it must stay declared after it.
  std::string socket_ = agent_->SocketPath();
  testsupport::TempDir tmp_;
};

// ---- conventions ----

TEST_F(Worker, AgentFailuresBecomeExitCodes) {
  // A socket file with nobody behind it. The user is told the same as when the file is missing.
  const std::string stale = tmp_ / "stale.sock";
  fakeagent::MakeStaleSocket(stale);
  const std::string unreachable =
      "za: cannot reach the Zanthera agent (the agent may still be starting; check again shortly)\n";
  struct Case {
    const char* name;
    std::optional<connect::Code> code;  // unset: no agent at `socket`
    std::string socket;
    std::string message;
    int status;
  };
  // The exit status depends on the error code alone: 2 for a bad argument, 3 for a denied
  // permission, 4 for exhausted resources, 6 for a failed precondition, and 5 for the rest, an
  // unreachable agent included.
  const Case cases[] = {
      {"invalid argument", connect::Code::kInvalidArgument, "", "bad name", 2},
      {"permission denied", connect::Code::kPermissionDenied, "", "not yours", 3},
      {"resource exhausted", connect::Code::kResourceExhausted, "", "too many services", 4},
      {"failed precondition", connect::Code::kFailedPrecondition, "", "upgrade the Worker", 6},
      {"failed precondition naming a refused upstream", connect::Code::kFailedPrecondition, "",
       "dial 127.0.0.1:5432: connection refused", 6},
      {"not found", connect::Code::kNotFound, "", "no such thing", 5},
      {"unavailable", connect::Code::kUnavailable, "", "draining", 5},
      {"missing socket", std::nullopt, tmp_ / "none.sock", "", 5},
      {"stale socket", std::nullopt, stale, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.code)
      agent_->On(std::string(agentv1connect::kLocalServiceListServicesProcedure), Reply::Error(*c.code, c.message));
    // A case without a code uses a path where no agent answers, whatever reply an earlier case
    // left behind.
    socket_ = c.code ? agent_->SocketPath() : c.socket;
    auto text = Za({"service", "list"});
    EXPECT_EQ(text.status, c.status);
    EXPECT_EQ(text.err, c.code ? "za: " + c.message + "\n" : unreachable);
    EXPECT_EQ(text.out, "");

    // Under --json the error goes to stdout as an envelope, while stderr keeps the same line as
    // the text form. The envelope's `code` is the exit status, not the agent's own code.
    auto json = Za({"--json", "service", "list"});
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(json.err, text.err);
    auto envelope = Json::parse(json.out);
    EXPECT_EQ(envelope["schema"], "zanthera.cli.error/v1");
    EXPECT_EQ(envelope["execution_scope"], "worker");
    EXPECT_EQ(envelope["data"]["code"], c.status);
    if (c.code) {
      EXPECT_EQ(envelope["data"]["message"], c.message);
      EXPECT_FALSE(envelope["data"].contains("hint"));
    } else {
      // The hint is a field of its own here; the text form puts it in brackets after the message.
      EXPECT_EQ(envelope["data"]["hint"], "the agent may still be starting; check again shortly");
    }
  }
}

// The first two command lines also lack required flags. That the guard's message appears, and not
// the one about flags, shows that the place is checked before the arguments, and the request count
// shows that no agent is asked.
TEST_F(Worker, OnADeviceTheGuardComesFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string top;
  };
  const Case cases[] = {
      {{"service", "create", "web"}, "service"},  // --command missing
      {{"cron", "add", "job"}, "cron"},           // --schedule and --command missing
      {{"secrets", "list"}, "secrets"},
      {{"runtime", "install", "node@22"}, "runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    auto r = Za(c.args, false);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zanthera: `zanthera " + c.top +
                         "` is a Worker command, and this is a device (enter the Worker "
                         "with `zanthera ssh`, then use `za " +
                         c.top + "`)\n");
  }
  EXPECT_EQ(agent_->RequestCount(), 0u);
}

TEST_F(Worker, ASilentAgentEndsAtTheCallLimit) {
  // Far longer than the limit under test, so the reply cannot be what ends the call.
  agent_->On(std::string(agentv1connect::kLocalServiceListServicesProcedure),
             Reply::Message(av1::ListServicesResponse()).After(600s));
  // The deadline runs on this clock, so the ten seconds pass without being waited for.
  core::FakeClock clock;
  std::atomic<bool> done{false};
  ZaRun r;
  // The call blocks until its limit, so it needs a thread of its own while this one moves the
  // clock. `r` is read only after the join.
  std::thread t([&] {
    r = Za({"service", "list"});
    done = true;
  });
  // The clock may move only once the request is under way: an advance made before the call set its
  // deadline would not count towards it.
  ASSERT_TRUE(agent_->WaitForRequests(1, 5s));
  clock.Advance(9s);
  // Real time, in which a call that ended too early would get to set `done`.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done) << "ended before its limit";
  // Brings the total to 10 seconds, so the limit is shown to lie above 9 and at or below 10.
  clock.Advance(1s);
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(done) << "still waiting after its limit";
  // Stopping the agent breaks the connection of a call that is still waiting; otherwise the join
  // would hang the test.
  if (!done) agent_->Stop();
  t.join();
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("context deadline exceeded"), std::string::npos) << r.err;
}

// ---- service ----

TEST_F(Worker, ServiceCreateSendsWhatWasGiven) {
  // `--runtime` is checked against the runtimes in the Worker's context before the create request,
  // so the context must list one. The last part of the test shows the refusal when it lists none.
  av1::GetContextResponse context;
  context.add_runtimes()->set_id("node@22.23.2");
  On(agentv1connect::kLocalServiceGetContextProcedure, context);
  av1::CreateServiceResponse created;
  auto* s = created.mutable_service();
  s->set_name("web");
  s->set_running(true);
  s->set_pid(77);
  s->set_log_path("/home/u/.zanthera/logs/web.log");
  s->add_runtimes("node@22.23.2");
  s->add_runtimes("python@3.13.15");
  On(agentv1connect::kLocalServiceCreateServiceProcedure, created);

  // `--runtime` is split at commas and `--env` is not, so "A=x,y" stays one variable with the
  // value "x,y". "EMPTY=" is valid and sets an empty value.
  auto r = Za({"service", "create", "web", "--command", "python3 -m http.server 8000", "--runtime",
               "node@22,python@3.13", "--env", "A=x,y", "--env", "EMPTY="});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "created web (running(77))\n"
            "runtime: node@22.23.2, python@3.13.15 (fixed until explicitly changed)\n"
            "logs: /home/u/.zanthera/logs/web.log\n");
  auto sent = Sent(agentv1connect::kLocalServiceCreateServiceProcedure);
  ASSERT_EQ(sent.size(), 1u);
  // The restart policy and the three health numbers were not given on the command line; they are
  // the defaults, and they are sent explicitly.
  EXPECT_EQ(Protoc("zanthera.agent.v1.CreateServiceRequest", sent[0].body),
            "name: \"web\"\n"
            "command: \"python3 -m http.server 8000\"\n"
            "restart: \"always\"\n"
            "environment {\n  name: \"A\"\n  value: \"x,y\"\n}\n"
            "environment {\n  name: \"EMPTY\"\n}\n"
            "health_interval_seconds: 30\n"
            "health_timeout_seconds: 5\n"
            "health_failure_threshold: 3\n"
            "runtimes: \"node@22\"\n"
            "runtimes: \"python@3.13\"\n");

  // Without runtime support the command stops before anything is created.
  On(agentv1connect::kLocalServiceGetContextProcedure, av1::GetContextResponse());
  auto refused = Za({"service", "create", "api", "--command", "x", "--runtime", "node@22"});
  EXPECT_EQ(refused.status, 5);
  EXPECT_EQ(refused.err, "za: this Worker does not support runtime bindings; upgrade it before selecting --runtime\n");
  // Still the one request from the first half.
  EXPECT_EQ(Sent(agentv1connect::kLocalServiceCreateServiceProcedure).size(), 1u);
}

TEST(ValidateHealth, Limits) {
  struct Case {
    std::chrono::nanoseconds interval, timeout;
    int64_t failures;
    std::string error;  // empty: accepted
  };
  const std::string interval = "health interval must be whole seconds between 1s and 1h";
  const std::string timeout = "health timeout must be whole seconds between 1s and 1m, and not exceed the interval";
  const std::string failures = "health failures must be between 1 and 10";
  // The cases sit on both sides of each limit. 90s with 90s fails although the timeout does not
  // exceed the interval, because the timeout has its own cap of one minute. 0s with 1s breaks both
  // rules and reports the interval, which is therefore checked first.
  const Case cases[] = {
      {30s, 5s, 3, ""},       {1s, 1s, 1, ""},           {1h, 60s, 10, ""},      {90s, 90s, 3, timeout},
      {10s, 20s, 3, timeout}, {1500ms, 1s, 3, interval}, {0s, 1s, 3, interval},  {61min, 5s, 3, interval},
      {30s, 0s, 3, timeout},  {30s, 2500ms, 3, timeout}, {30s, 5s, 0, failures}, {30s, 5s, 11, failures},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::FormatDuration(c.interval) + " " + core::FormatDuration(c.timeout) + " " +
                 std::to_string(c.failures));
    auto r = ValidateHealth(c.interval, c.timeout, c.failures);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      // The same status as any other wrong argument, so a caller can pass the error on unchanged.
      EXPECT_EQ(domain::CodeOf(r.error()), 2);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(Worker, ServiceLocalRefusalsContactNoAgent) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each of these can be decided from the command line alone. `remove` without --yes gives the
  // same line with and without --json, and a repeated variable is an error instead of the last one
  // winning.
  const Case cases[] = {
      {{"service", "status", "a", "b"}, "za: accepts 1 arg(s), received 2\n"},
      {{"service", "remove", "web"},
       "za: removing \"web\" stops it and deletes its definition (re-run with --yes to confirm)\n"},
      {{"--json", "service", "remove", "web"},
       "za: removing \"web\" stops it and deletes its definition (re-run with --yes to confirm)\n"},
      {{"service", "create", "web"}, "za: required flag(s) \"command\" not set\n"},
      {{"service", "create", "web", "--command", "x", "--env", "A=1", "--env", "A=2"},
       "za: environment variable \"A\" is specified more than once\n"},
      {{"service", "create", "web", "--command", "x", "--health-interval", "1.5s"},
       "za: health interval must be whole seconds between 1s and 1h\n"},
      {{"service", "create", "web", "--command", "x", "--port", "-1"},
       "za: invalid argument \"-1\" for \"--port\" flag: value out of range\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    auto r = Za(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // Counted over all cases: a command that asked the agent first and refused afterwards would fail
  // here.
  EXPECT_EQ(agent_->RequestCount(), 0u);
}

TEST_F(Worker, ServiceListStatusAndRemove) {
  On(agentv1connect::kLocalServiceListServicesProcedure, av1::ListServicesResponse());
  auto empty = Za({"service", "list"});
  EXPECT_EQ(empty.out, "no services yet — create one with `za service create`\n");
  auto empty_json = Za({"--json", "service", "list"});
  // Compared byte for byte, which fixes the key order, the indentation and the final newline. The
  // empty list is written as [] and not left out.
  EXPECT_EQ(empty_json.out,
            "{\n  \"schema\": \"zanthera.cli.services/v1\",\n  \"contract_version\": \"0.4\",\n"
            "  \"execution_scope\": \"worker\",\n  \"data\": {\n    \"services\": []\n  }\n}\n");

  av1::ListServicesResponse list;
  auto* web = list.add_services();
  web->set_name("web");
  web->set_enabled(true);
  web->set_running(true);
  web->set_pid(4321);
  web->set_restart("always");
  web->set_port(8000);
  web->set_health_status("healthy");
  web->set_command("python3 -m http.server 8000");
  web->set_cwd("/home/u/workspace");
  web->set_log_path("/home/u/web.log");
  auto* env = web->add_environment();
  env->set_name("MODE");
  env->set_value("prod");
  web->set_health_command("curl -fsS localhost:8000");
  web->set_health_interval_seconds(60);
  web->set_health_timeout_seconds(5);
  web->set_health_failure_threshold(3);
  web->set_health_detail("200 OK");
  web->set_health_checked_rfc3339("2026-01-05T09:00:00Z");
  // Left mostly at its defaults: not enabled prints "disabled", no health status prints blanks,
  // and port 0 prints "-".
  auto* worker = list.add_services();
  worker->set_name("a-very-long-worker-name");
  worker->set_restart("never");
  worker->set_command("./work");
  On(agentv1connect::kLocalServiceListServicesProcedure, list);

  // Column widths are minimums. The 23-letter name and "running(4321)" overrun theirs and shift
  // the rest of their rows, but nothing is cut.
  EXPECT_EQ(Za({"service", "list"}).out,
            "NAME             STATE      HEALTH     RESTART    PORT   COMMAND\n"
            "web              running(4321) healthy    always     8000   python3 -m http.server 8000\n"
            "a-very-long-worker-name disabled              never      -      ./work\n");
  // Sixty seconds print as "1m0s", and a service without runtimes gets the "system / user-managed"
  // line.
  EXPECT_EQ(Za({"service", "status", "web"}).out,
            "name     web\n"
            "state    running(4321)\n"
            "restart  always\n"
            "command  python3 -m http.server 8000\n"
            "cwd      /home/u/workspace\n"
            "runtime  system / user-managed (not pinned by Zanthera)\n"
            "port     8000\n"
            "env      MODE=prod\n"
            "health   healthy — 200 OK\n"
            "check    curl -fsS localhost:8000 (every 1m0s, timeout 5s, unhealthy after 3 failures)\n"
            "checked  2026-01-05T09:00:00Z\n"
            "logs     /home/u/web.log\n");
  auto status_json = Json::parse(Za({"--json", "service", "status", "web"}).out);
  EXPECT_EQ(status_json["schema"], "zanthera.cli.service/v1");
  // The data follows the protobuf JSON names, so health_interval_seconds becomes
  // healthIntervalSeconds.
  EXPECT_EQ(status_json["data"]["healthIntervalSeconds"], 60);
  // Names match by exact case. The missing service is found out from the list, and the status is
  // 2, not the 5 of an agent's "not found".
  auto missing = Za({"service", "status", "Web"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "za: no such service \"Web\" (run `za service list`)\n");

  av1::RemoveServiceResponse removed;
  removed.add_unbound_secrets("DB_URL");
  removed.add_unbound_secrets("API_KEY");
  On(agentv1connect::kLocalServiceRemoveServiceProcedure, removed);
  // `remove` prints text even under --json. The secrets appear in the order of the reply,
  // unsorted.
  auto gone = Za({"--json", "service", "remove", "web", "--yes"});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, "removed web\nunbound secrets: DB_URL, API_KEY\n");
  EXPECT_EQ(Sent(agentv1connect::kLocalServiceRemoveServiceProcedure).at(0).Decode<av1::RemoveServiceRequest>().name(),
            "web");
}

TEST_F(Worker, ServiceLogsAreTheFileItself) {
  // The explicit length is needed because the text contains a NUL, at which a plain literal would
  // end: five bytes up to "b" and twelve of JSON make 17. The carriage return, the NUL and the
  // JSON must all come out unchanged and without an envelope, also under --json.
  const std::string bytes("a\r\n\0b{\"schema\":1}", 17);
  testsupport::WriteAll(tmp_ / "web.log", bytes);
  av1::ListServicesResponse list;
  // A service without a log path and one whose file does not exist are told apart: only the second
  // message can name a path.
  list.add_services()->set_name("nolog");
  auto* gone = list.add_services();
  gone->set_name("gone");
  gone->set_log_path(tmp_ / "missing.log");
  auto* web = list.add_services();
  web->set_name("web");
  web->set_log_path(tmp_ / "web.log");
  On(agentv1connect::kLocalServiceListServicesProcedure, list);
  struct Case {
    std::string name;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"web", 0, bytes, ""},
      {"nolog", 2, "", "za: there is no log for this yet\n"},
      {"gone", 2, "",
       "za: no log yet at " + tmp_ / "missing.log" + " (the job or service may not have produced output yet)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Za({"--json", "service", "logs", c.name});
    EXPECT_EQ(r.status, c.status);
    // A failure under --json also writes an error envelope to stdout, so stdout is compared for
    // the successful case alone.
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
  }
}

// The data of our envelopes equals what python3-protobuf's own JSON mapping
// makes of the same bytes (unpopulated fields included; key order aside,
// which follows the field numbers here).
TEST_F(Worker, EnvelopesFollowTheProtobufJSONMapping) {
  testsupport::TempDir py;
  // The Python classes are generated here from the same schema directory, so the comparison cannot
  // drift from the definitions in use.
  auto generated = core::RunCombinedOutput(
      core::Background(),
      core::Command{.argv = {"protoc", std::string("-I") + ZANTHERA_PROTO_DIR, "--python_out=" + py.Path(),
                             "zanthera/agent/v1/local.proto", "zanthera/v1/common.proto", "zanthera/v1/feedback.proto",
                             "zanthera/v1/public_web.proto"}});
  ASSERT_TRUE(generated.has_value()) << generated.error().Message();
  // Returns the failure as a JSON string, which equals no message object and so shows up in the
  // comparison that uses it.
  auto python = [&](const std::string& type, const std::string& body) {
    testsupport::WriteAll(py / "body", body);
    const std::string program =
        "import sys, json\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from google.protobuf.json_format import MessageToDict\n"
        "from zanthera.agent.v1 import local_pb2\n"
        "m = getattr(local_pb2, sys.argv[2])()\n"
        "m.ParseFromString(open(sys.argv[3], 'rb').read())\n"
        "print(json.dumps(MessageToDict(m, including_default_value_fields=True)))\n";
    auto r = core::RunCombinedOutput(
        core::Background(), core::Command{.argv = {"/usr/bin/python3", "-c", program, py.Path(), type, py / "body"}});
    return r ? nlohmann::json::parse(*r) : nlohmann::json("python failed: " + r.error().Message());
  };

  // Values where a mapping easily goes wrong: a negative pid, the largest unsigned 32-bit port
  // (4294967295), which must not turn into -1, a variable without a value, and a second service
  // with every field at its default.
  av1::ListServicesResponse list;
  auto* s = list.add_services();
  s->set_name("web");
  s->set_pid(-1);
  s->set_port(4294967295u);
  s->add_runtimes("node@22.23.2");
  s->add_environment()->set_name("EMPTY");
  list.add_services();
  On(agentv1connect::kLocalServiceListServicesProcedure, list);
  // Parsed as plain json, whose objects are sorted by key, so the order of the keys does not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(Za({"--json", "service", "list"}).out)["data"],
            python("ListServicesResponse", list.SerializeAsString()));

  av1::RunCronResponse ran;
  // Minus (2^53 + 1), which a double cannot hold exactly. The protobuf mapping writes 64-bit
  // integers as strings, and this value shows a digit lost on the way through a number.
  ran.mutable_run()->set_id(-9007199254740993);
  ran.mutable_run()->set_name("backup");
  ran.mutable_run()->set_started_rfc3339("2026-01-05T09:00:00+08:00");
  On(agentv1connect::kLocalServiceRunCronProcedure, ran);
  // The envelope holds the run itself, not the response around it, so it is compared with the type
  // CronRun.
  EXPECT_EQ(nlohmann::json::parse(Za({"--json", "cron", "run", "backup"}).out)["data"],
            python("CronRun", ran.run().SerializeAsString()));

  On(agentv1connect::kLocalServiceListSecretsProcedure, av1::ListSecretsResponse());
  EXPECT_EQ(nlohmann::json::parse(Za({"--json", "secrets", "list"}).out)["data"],
            python("ListSecretsResponse", std::string()));
}

// ---- cron ----

TEST(CronChecks, RetriesAndWarnings) {
  struct Retry {
    int64_t retries;
    std::chrono::nanoseconds backoff;
    std::string error;
  };
  const std::string count = "cron retries must be between 0 and 5";
  const std::string backoff = "cron retry backoff must be whole seconds between 1s and 1h";
  // With no retries a backoff of 0s or 2h is accepted, since it is not used. A negative one, one
  // with a fraction and 1,200,000 hours are refused even then: the last is 4,320,000,000 seconds,
  // more than an unsigned 32-bit count holds (4,294,967,295), although it still fits in 64-bit
  // nanoseconds.
  const Retry retries[] = {
      {0, 30s, ""},     {5, 1h, ""},       {0, 2h, ""},          {0, 0s, ""},
      {6, 30s, count},  {-1, 30s, count},  {2, 0s, backoff},     {2, 500ms, backoff},
      {2, 2h, backoff}, {0, -1s, backoff}, {0, 1500ms, backoff}, {0, 1'200'000h, backoff},
  };
  for (const auto& c : retries) {
    SCOPED_TRACE(std::to_string(c.retries) + " " + core::FormatDuration(c.backoff));
    auto r = checkCronRetries(c.retries, c.backoff);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(domain::CodeOf(r.error()), 2);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }

  const std::string evictable =
      "The command or working directory uses an evictable path; keep scripts and outputs under the durable Home.";
  auto sensitive = [](const std::string& name) {
    return "Environment key " + name + " looks sensitive; store it with `za secrets set` and bind it to the Cron job.";
  };
  struct Warn {
    std::string cwd, command;
    std::vector<std::string> env;
    std::vector<std::string> want;
  };
  // A path counts when it is /tmp, lies below it or passes through a .cache directory; "/tmpfoo"
  // does not. In a command the leading path counts, but a /tmp path further along does not. Two
  // reasons still give one path warning. Variable names are matched without regard to case and
  // reported in the order given, and "KEYS" is not enough to match.
  const Warn warnings[] = {
      {"/tmp", "make", {}, {evictable}},
      {"/tmp/x", "make", {}, {evictable}},
      {"~/.cache/y", "make", {}, {evictable}},
      {"/home/u/p/.cache/z", "make", {}, {evictable}},
      {"~/workspace", "/tmp/job.sh", {}, {evictable}},
      {"/tmp/x", "/tmp/job.sh", {}, {evictable}},
      {"~/workspace", "cd /srv && cp out /tmp/x", {}, {}},
      {"/tmpfoo", "make", {}, {}},
      {"~/workspace",
       "make",
       {"api_key", "GITHUB_TOKEN", "KEYS", "db_password", "Secret_Sauce"},
       {sensitive("api_key"), sensitive("GITHUB_TOKEN"), sensitive("db_password"), sensitive("Secret_Sauce")}},
  };
  for (const auto& c : warnings) {
    SCOPED_TRACE(c.cwd + " | " + c.command);
    EXPECT_EQ(cronWarnings(c.cwd, c.command, c.env), c.want);
  }
}

TEST_F(Worker, CronPreviewNeedsNoAgent) {
  // No agent listens here, so a preview that tried to ask one would fail.
  socket_ = tmp_ / "none.sock";
  // The clock stands at 16:00 in Shanghai, past that day's 09:00, so the first run expected below
  // falls on January 6.
  core::FakeClock clock(core::FromUnixSeconds(1'767'600'000));  // 2026-01-05T08:00:00Z
  // No --command is given: a preview needs just the schedule, and the default of three runs
  // applies.
  auto r = Za({"cron", "preview", "--schedule", "0 9 * * *", "--timezone", "Asia/Shanghai", "--env", "GITHUB_TOKEN=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "schedule: 0 9 * * * (Asia/Shanghai)\n"
            "next 1:   2026-01-06T09:00:00+08:00\n"
            "next 2:   2026-01-07T09:00:00+08:00\n"
            "next 3:   2026-01-08T09:00:00+08:00\n"
            "cwd:      ~/workspace\n"
            "warning:  Environment key GITHUB_TOKEN looks sensitive; store it with `za secrets set` and bind it to "
            "the Cron job.\n");
  // The clock is exactly on a quarter hour, and the first run is 08:15, not 08:00: a run must lie
  // after the present moment. The empty list of warnings is still written.
  auto json = Za({"--json", "cron", "preview", "--schedule", "*/15 * * * *", "--count", "2", "--command", "make"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"schema\": \"zanthera.cli.cron-preview/v1\",\n  \"contract_version\": \"0.4\",\n"
            "  \"execution_scope\": \"worker\",\n  \"data\": {\n    \"schedule\": \"*/15 * * * *\",\n"
            "    \"timezone\": \"UTC\",\n    \"command\": \"make\",\n    \"cwd\": \"~/workspace\",\n"
            "    \"retry_count\": 0,\n    \"retry_backoff\": \"30s\",\n    \"next_runs\": [\n"
            "      \"2026-01-05T08:15:00Z\",\n      \"2026-01-05T08:30:00Z\"\n    ],\n    \"warnings\": []\n  }\n}\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case has two mistakes, six fields and an unknown timezone. The timezone is reported,
  // so it is checked before the schedule.
  const Case cases[] = {
      {{"--schedule", "0 0 9 * * *", "--timezone", "Nowhere/City"},
       "za: unknown timezone \"Nowhere/City\" (use an IANA name such as UTC or Asia/Shanghai)\n"},
      {{"--schedule", "0 0 9 * * *"},
       "za: invalid cron schedule \"0 0 9 * * *\": expected exactly 5 fields, found 6: \"0 0 9 * * *\" (use 5-field "
       "cron, e.g. \"0 9 * * *\" for 09:00 daily)\n"},
      {{"--schedule", "0 9 * * *", "--count", "11"}, "za: preview count must be between 1 and 10\n"},
      {{"--schedule", "0 9 * * *", "--retries", "6"}, "za: cron retries must be between 0 and 5\n"},
      {{"--schedule", "0 9 * * *", "stray"}, "za: unknown command \"stray\" for \"za cron preview\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"cron", "preview"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto bad = Za(args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, c.err);
  }
}

TEST_F(Worker, CronRunFailureIsOneValueUnderJson) {
  av1::RunCronResponse ran;
  auto* run = ran.mutable_run();
  // 2^53 + 1, which would change if it passed through a double.
  run->set_id(9007199254740993);
  run->set_name("backup");
  run->set_exit_code(3);
  run->set_log_path("/home/u/.zanthera/cron/backup/9.log");
  On(agentv1connect::kLocalServiceRunCronProcedure, ran);

  // The command's own status is 2 whatever the job's code was; the job's 3 is in the text. The
  // result and the log path still go to stdout, so the user can find out what happened.
  auto text = Za({"cron", "run", "backup"});
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.out, "ran backup: exit 3\nlog: /home/u/.zanthera/cron/backup/9.log\n");
  EXPECT_EQ(text.err, "za: job exited with code 3 (see the log above, or `za cron logs backup`)\n");

  // The run has already been written as the one JSON value on stdout, so the failure adds just its
  // stderr line and no second envelope.
  auto json = Za({"--json", "cron", "run", "backup"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.err, text.err);
  auto envelope = Json::parse(json.out);  // one value, or this throws
  EXPECT_EQ(envelope["schema"], "zanthera.cli.cron_run/v1");
  EXPECT_EQ(envelope["data"]["id"], "9007199254740993");
  EXPECT_EQ(envelope["data"]["exitCode"], 3);

  // `run` points into `ran`, so changing it and setting the reply again is enough for a successful
  // run.
  run->set_exit_code(0);
  On(agentv1connect::kLocalServiceRunCronProcedure, ran);
  EXPECT_EQ(Za({"cron", "run", "backup"}).status, 0);
}

TEST_F(Worker, CronHistoryAndLogs) {
  // With no runs `logs` fails, since it has nothing to print, while `history` succeeds and says
  // so.
  On(agentv1connect::kLocalServiceCronHistoryProcedure, av1::CronHistoryResponse());
  auto never = Za({"cron", "logs", "backup"});
  EXPECT_EQ(never.status, 2);
  EXPECT_EQ(never.err, "za: job \"backup\" has not run yet (run it now with `za cron run backup`)\n");
  EXPECT_EQ(Za({"cron", "history", "backup"}).out, "no runs yet\n");
  auto asked = Sent(agentv1connect::kLocalServiceCronHistoryProcedure);
  ASSERT_EQ(asked.size(), 2u);
  // `logs` needs only the latest run and asks for one; `history` asks for its default of 20.
  EXPECT_EQ(asked[0].Decode<av1::CronHistoryRequest>().limit(), 1);
  EXPECT_EQ(asked[1].Decode<av1::CronHistoryRequest>().limit(), 20);

  testsupport::WriteAll(tmp_ / "2.log", "second run\n");
  av1::CronHistoryResponse history;
  // The first run has exit code 0 but is still going, so it must print "running" and not "ok". It
  // is also the only one with a log path.
  for (auto [exit, running, path] : {std::tuple{0, true, tmp_ / "2.log"}, std::tuple{1, false, std::string()},
                                     std::tuple{0, false, std::string()}}) {
    auto* r = history.add_runs();
    r->set_started_rfc3339("2026-01-05T09:00:00Z");
    r->set_trigger("schedule");
    r->set_exit_code(exit);
    r->set_running(running);
    r->set_log_path(path);
  }
  On(agentv1connect::kLocalServiceCronHistoryProcedure, history);
  EXPECT_EQ(Za({"cron", "history", "backup", "--limit", "3"}).out,
            "STARTED                TRIGGER    EXIT     RESULT\n"
            "2026-01-05T09:00:00Z   schedule   0        running\n"
            "2026-01-05T09:00:00Z   schedule   1        failed\n"
            "2026-01-05T09:00:00Z   schedule   0        ok\n");
  // The log of the first run in the reply, copied as plain text also under --json.
  EXPECT_EQ(Za({"--json", "cron", "logs", "backup"}).out, "second run\n");
}

TEST_F(Worker, CronAddListAndRemove) {
  av1::AddCronResponse added;
  auto* job = added.mutable_job();
  job->set_name("backup");
  job->set_schedule("0 9 * * *");
  job->set_timezone("Asia/Shanghai");
  job->set_next_run_rfc3339("2026-01-06T09:00:00+08:00");
  job->set_retry_count(2);
  job->set_retry_backoff_seconds(90);
  On(agentv1connect::kLocalServiceAddCronProcedure, added);
  // The backoff is parsed as a duration, sent as 90 whole seconds and printed again from the reply
  // as 1m30s.
  auto r = Za({"cron", "add", "backup", "--schedule", "0 9 * * *", "--command", "make backup", "--timezone",
               "Asia/Shanghai", "--retries", "2", "--retry-backoff", "90s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "added backup: 0 9 * * * (Asia/Shanghai)\n"
            "runtime: system / user-managed (not pinned by Zanthera)\n"
            "next run: 2026-01-06T09:00:00+08:00\n"
            "retries: 2, initial backoff: 1m30s\n");
  auto req = Sent(agentv1connect::kLocalServiceAddCronProcedure).at(0).Decode<av1::AddCronRequest>();
  EXPECT_EQ(req.retry_backoff_seconds(), 90u);
  EXPECT_EQ(req.timezone(), "Asia/Shanghai");

  av1::ListCronResponse list;
  *list.add_jobs() = *job;
  // The copied job has no enabled flag or runtimes of its own; both are set here for the STATE
  // column and the extra runtime line.
  list.mutable_jobs(0)->set_enabled(true);
  list.mutable_jobs(0)->add_runtimes("python@3.13.15");
  On(agentv1connect::kLocalServiceListCronProcedure, list);
  EXPECT_EQ(Za({"cron", "list"}).out,
            "NAME             SCHEDULE       TIMEZONE         STATE    RETRIES  NEXT RUN\n"
            "backup           0 9 * * *      Asia/Shanghai    enabled  2        2026-01-06T09:00:00+08:00\n"
            "  runtime: python@3.13.15 (fixed until explicitly changed)\n");
  On(agentv1connect::kLocalServiceListCronProcedure, av1::ListCronResponse());
  EXPECT_EQ(Za({"cron", "list"}).out, "no jobs yet — create one with `za cron add`\n");

  auto unconfirmed = Za({"cron", "remove", "backup"});
  EXPECT_EQ(unconfirmed.status, 2);
  EXPECT_EQ(unconfirmed.err,
            "za: removing \"backup\" deletes the job and its run history (re-run with --yes to confirm)\n");
  // Without --yes the command stops before the request, so nothing has been deleted.
  EXPECT_TRUE(Sent(agentv1connect::kLocalServiceRemoveCronProcedure).empty());
  On(agentv1connect::kLocalServiceSetCronEnabledProcedure, av1::SetCronEnabledResponse());
  EXPECT_EQ(Za({"--json", "cron", "disable", "backup"}).out, "disabled backup\n");
  EXPECT_EQ(Za({"cron", "enable", "backup"}).out, "enabled backup\n");
  // Both commands use one procedure and differ just in the flag they send, so the flag has to be
  // checked for each.
  auto toggles = Sent(agentv1connect::kLocalServiceSetCronEnabledProcedure);
  ASSERT_EQ(toggles.size(), 2u);
  EXPECT_FALSE(toggles[0].Decode<av1::SetCronEnabledRequest>().enabled());
  EXPECT_TRUE(toggles[1].Decode<av1::SetCronEnabledRequest>().enabled());
}

// ---- secrets ----

TEST(ReadSecretValue, PipedInput) {
  struct Case {
    std::string input;
    std::string want;
    std::string error;
  };
  const std::string limit_error = "the secret value is longer than 65536 bytes";
  // Just one final newline is removed: "v\n\n" keeps one, and "v\r\n" keeps its carriage return.
  // The limit applies to what remains, so 65536 bytes and a newline are accepted although 65537
  // bytes were read, while a second newline makes the value 65537 long. Too long a value is
  // refused, not cut.
  const Case cases[] = {
      {"v\n", "v", ""},
      {"v\n\n", "v\n", ""},
      {"v\r\n", "v\r", ""},
      {"no newline", "no newline", ""},
      {"", "", ""},
      {std::string(65536, 's'), std::string(65536, 's'), ""},
      {std::string(65536, 's') + "\n", std::string(65536, 's'), ""},
      {std::string(65536, 's') + "\n\n", "", limit_error},
      {std::string(65536, 's') + "\nx", "", limit_error},
      {std::string(65537, 's'), "", limit_error},
      {std::string(65537, 's') + "\n", "", limit_error},
      {std::string(70000, 's'), "", limit_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    ScopedStdin in(c.input);
    std::string prompt;
    auto r = readSecretValue(core::Background(), STDIN_FILENO, "K", core::StringOutput(&prompt));
    // Standard input is not a terminal here, so no prompt may be written.
    EXPECT_EQ(prompt, "");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(domain::CodeOf(r.error()), 2);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(Worker, SecretsSetStoresTheValueAndShowsItNowhere) {
  // The reply decides the wording: with `replaced` set the command prints "replaced".
  av1::SetSecretResponse replaced;
  replaced.set_replaced(true);
  On(agentv1connect::kLocalServiceSetSecretProcedure, replaced);
  const std::string value = "s3cr3t-value-xyz";
  {
    // The piped line ends in a newline, and the value checked in the request below has none.
    ScopedStdin in(value + "\n");
    auto r = Za({"secrets", "set", "API_TOKEN"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "replaced API_TOKEN\n");
    EXPECT_EQ(r.err, "");
  }
  auto sent = Sent(agentv1connect::kLocalServiceSetSecretProcedure);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Decode<av1::SetSecretRequest>().value(), value);
  EXPECT_EQ(sent[0].Decode<av1::SetSecretRequest>().name(), "API_TOKEN");

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    bool stdin_read;
  };
  // In the second case the value is given as an extra argument: it is refused before stdin is
  // read, and the message must not repeat it. In the third the input is read and found too long.
  const Case cases[] = {
      {{"--json", "secrets", "set", "API_TOKEN"}, value, 0, true},
      {{"secrets", "set", "API_TOKEN", value}, value, 2, false},
      {{"secrets", "set", "API_TOKEN"}, std::string(65537, 'x'), 2, true},
  };
  for (const auto& c : cases) {
    // Traces the number of arguments, not their text, since one of them is the value.
    SCOPED_TRACE(c.args.size());
    ScopedStdin in(c.input);
    auto r = Za(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(in.Consumed() > 0, c.stdin_read);
    EXPECT_EQ(r.out.find(value), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(value), std::string::npos) << r.err;
  }
  EXPECT_EQ(Sent(agentv1connect::kLocalServiceSetSecretProcedure).size(), 2u);  // the refusals sent nothing

  // A value read and then an agent out of reach: consumed, nothing stored, nothing shown.
  socket_ = tmp_ / "none.sock";
  // The value is read before the agent is contacted, so this run already holds it when it fails
  // with status 5. Neither the error line nor the JSON envelope may contain it.
  ScopedStdin in(value);
  auto r = Za({"--json", "secrets", "set", "API_TOKEN"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out.find(value), std::string::npos);
  EXPECT_EQ(r.err.find(value), std::string::npos);
}

TEST_F(Worker, SecretsBindListAndRemove) {
  // No target and two targets are the same mistake, since a binding has exactly one. Both are
  // refused before any request.
  for (const auto& flags : std::vector<std::vector<std::string>>{{}, {"--service", "web", "--cron", "backup"}}) {
    std::vector<std::string> args = {"secrets", "bind", "DB_URL"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = Za(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "za: name exactly one target (--service NAME or --cron NAME)\n");
  }
  EXPECT_EQ(agent_->RequestCount(), 0u);

  av1::BindSecretResponse bound;
  bound.set_restart_hint("restart web to apply: za service restart web");
  On(agentv1connect::kLocalServiceBindSecretProcedure, bound);
  // `bind` prints text even under --json, and passes on the agent's restart hint as it stands.
  auto b = Za({"--json", "secrets", "bind", "DB_URL", "--cron", "backup"});
  EXPECT_EQ(b.out, "bound DB_URL -> cron backup\nrestart web to apply: za service restart web\n");
  auto req = Sent(agentv1connect::kLocalServiceBindSecretProcedure).at(0).Decode<av1::BindSecretRequest>();
  EXPECT_EQ(req.target_kind(), "cron");
  EXPECT_EQ(req.target_name(), "backup");
  On(agentv1connect::kLocalServiceUnbindSecretProcedure, av1::UnbindSecretResponse());
  EXPECT_EQ(Za({"secrets", "unbind", "DB_URL", "--service", "web"}).out, "unbound DB_URL from service web\n");

  av1::ListSecretsResponse list;
  auto* s = list.add_secrets();
  s->set_name("DB_URL");
  s->set_updated_rfc3339("2026-01-05T09:00:00Z");
  auto* t = list.add_secrets();
  t->set_name("API_TOKEN");
  t->set_updated_rfc3339("2026-01-05T10:00:00Z");
  // `t` points into `list` and is used again further down, so `list` must outlive the removal
  // check.
  auto* bind = t->add_bindings();
  bind->set_target_kind("service");
  bind->set_target_name("web");
  bind = t->add_bindings();
  bind->set_target_kind("cron");
  bind->set_target_name("backup");
  On(agentv1connect::kLocalServiceListSecretsProcedure, list);
  // A secret without bindings shows "-"; several are written as kind:name and joined by commas.
  EXPECT_EQ(Za({"secrets", "list"}).out,
            "NAME                     UPDATED                BOUND TO\n"
            "DB_URL                   2026-01-05T09:00:00Z   -\n"
            "API_TOKEN                2026-01-05T10:00:00Z   service:web, cron:backup\n");

  auto unconfirmed = Za({"secrets", "remove", "API_TOKEN"});
  EXPECT_EQ(unconfirmed.status, 2);
  EXPECT_EQ(unconfirmed.err, "za: removing \"API_TOKEN\" cannot be undone (re-run with --yes to confirm)\n");
  av1::RemoveSecretResponse removed;
  *removed.mutable_was_bound() = t->bindings();
  On(agentv1connect::kLocalServiceRemoveSecretProcedure, removed);
  EXPECT_EQ(Za({"secrets", "remove", "API_TOKEN", "--yes"}).out,
            "removed API_TOKEN\n"
            "was bound to service:web, cron:backup; running targets keep the old value until restarted\n");
  // Unlike `bind` and `unbind`, `remove` does write an envelope under --json.
  EXPECT_EQ(Json::parse(Za({"--json", "secrets", "remove", "API_TOKEN", "--yes"}).out)["data"]["wasBound"].size(), 2u);
}

// A real terminal: tmux runs a shell that records `stty -a`, runs `za
// secrets set` at its hidden prompt, and records `stty -a` again. No agent
// answers, so the command ends after reading the value.
class TerminalSecret : public ::testing::Test {
 protected:
  // When tmux is missing `socket_` stays empty, which tells TearDown, run after a skip as well,
  // that there is no server to stop.
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) ZA_SKIP_MISSING() << "tmux is not installed";
    socket_ = tmp_ / "tmux.sock";
    fs::create_symlink(ZANTHERA_BINARY, tmp_ / "za");
  }
  void TearDown() override {
    if (!socket_.empty()) (void)Tmux({"kill-server"});
  }
  // Its own socket gives the test a tmux server of its own, so a user's sessions are not touched.
  // The ten-second limit keeps a stuck tmux from hanging the test.
  core::Result<std::string> Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket_});
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 10s);
    auto r = core::RunCombinedOutput(ctx, core::Command{.argv = args});
    cancel();
    return r;
  }
  bool WaitFor(const std::function<bool()>& done) {
    // Two hundred rounds of 50 ms, so it gives up after about 10 seconds.
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Shows what a person would see on the screen, so an echoed character would be in it. An error
  // reads as an empty screen.
  std::string Pane() { return Tmux({"capture-pane", "-p", "-t", "t"}).value_or(""); }
  void Start() {
    // `trap : INT` lets the shell outlive Ctrl-C without its children ignoring it: a trapped
    // signal returns to its default on exec, while an ignored one would stay ignored. The closing
    // sleep keeps the pane open so that it can still be read after the command has ended.
    const std::string script = "trap : INT; stty -a > " + tmp_ / "before" + "; env -i PATH=/usr/bin:/bin " +
                               tmp_ / "za secrets set API_TOKEN; echo $? > " + tmp_ / "rc" + "; stty -a > " +
                               tmp_ / "after" + "; sleep 60";
    ASSERT_TRUE(Tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "20", "sh", "-c", script}));
    // Keys may be sent only once the prompt is there; before that the terminal would still echo
    // them.
    ASSERT_TRUE(WaitFor([&] { return Pane().find("value for API_TOKEN (input hidden):") != std::string::npos; }))
        << Pane();
  }
  // The shell creates the file before stty fills it, so its existence alone is not enough. It is
  // written last, so `rc` is complete by then.
  bool Finished() { return fs::exists(tmp_ / "after") && fs::file_size(tmp_ / "after") > 0; }
  testsupport::TempDir tmp_;
  std::string socket_;
};

TEST_F(TerminalSecret, TypedValueIsNotEchoed) {
  Start();
  // With -l the text is typed literally and not taken for key names, so Enter has to be sent by
  // itself.
  ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "-l", "typed-s3cret"}));
  ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "Enter"}));
  ASSERT_TRUE(WaitFor([&] { return Finished(); })) << Pane();
  EXPECT_NE(testsupport::ReadAll(tmp_ / "rc"), "0\n");
  EXPECT_EQ(Pane().find("typed-s3cret"), std::string::npos) << Pane();
  // The command got as far as the agent, so the typed value was read to its end.
  EXPECT_NE(Pane().find("za: cannot reach the Zanthera agent"), std::string::npos) << Pane();
  // `stty -a` lists every terminal setting, so equal files mean that echo is on again and nothing
  // else has changed.
  EXPECT_EQ(testsupport::ReadAll(tmp_ / "before"), testsupport::ReadAll(tmp_ / "after"));
}

TEST_F(TerminalSecret, InterruptRestoresTheTerminal) {
  Start();
  ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "-l", "half"}));
  // Sent as a key through the terminal, as a user would, while input is hidden. The command must
  // put the settings back before it ends, or the shell would be left without echo.
  ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "C-c"}));
  ASSERT_TRUE(WaitFor([&] { return Finished(); })) << Pane();
  EXPECT_NE(testsupport::ReadAll(tmp_ / "rc"), "0\n");
  EXPECT_EQ(Pane().find("half"), std::string::npos) << Pane();
  EXPECT_EQ(testsupport::ReadAll(tmp_ / "before"), testsupport::ReadAll(tmp_ / "after"));
}

// ---- runtime ----

TEST_F(Worker, RuntimeListAndLocalRefusals) {
  av1::GetContextResponse context;
  context.set_worker_id("wkr_01");
  auto* r = context.add_runtimes();
  r->set_id("node@22.23.2");
  r->set_line("node@22");
  r->set_recommended(true);
  r->set_support_until("2027-04-30");
  On(agentv1connect::kLocalServiceGetContextProcedure, context);
  // The line shows both names of a runtime: the exact id and the `line` that a user may give in
  // its place.
  EXPECT_EQ(Za({"runtime", "list"}).out,
            "node@22.23.2             line=node@22      recommended=true support-until=2027-04-30\n");
  auto json = Json::parse(Za({"--json", "runtime", "list"}).out);
  EXPECT_EQ(json["schema"], "zanthera.cli.runtime-catalog/v1");
  EXPECT_EQ(json["data"]["workerId"], "wkr_01");
  On(agentv1connect::kLocalServiceGetContextProcedure, av1::GetContextResponse());
  EXPECT_EQ(Za({"runtime", "list"}).out, "This Worker does not provide managed runtime bundles.\n");
  // The count so far; the refusals below must leave it as it is.
  const size_t asked = agent_->RequestCount();

  struct Case {
    std::vector<std::string> args;
    bool root;
    int status;
    std::string err;
  };
  // A wrong number of arguments gives 2, while the refusals that concern the runtimes or the user
  // give 5. Two node lines in one selection are refused, since one environment can hold just one
  // of a kind.
  const Case cases[] = {
      {{"runtime", "install", "node@22"}, true, 5, "za: runtime installation must run as the Worker user, not root\n"},
      {{"runtime", "run", "--", "true"}, true, 5, "za: runtime installation must run as the Worker user, not root\n"},
      {{"runtime", "install", "ruby"}, false, 5, "za: unsupported runtime \"ruby\"; use za runtime list\n"},
      {{"runtime", "run", "--runtime", "node@22,node@24", "--", "true"},
       false,
       5,
       "za: multiple node runtimes in one environment\n"},
      {{"runtime", "run"}, false, 2, "za: requires at least 1 arg(s), only received 0\n"},
      {{"runtime", "install", "node@24.20.0"}, false, 5, "za: runtime node@24.20.0 is not bundled on this Worker\n"},
  };
  core::ScopedOverride image(workerruntime::ImageRoot, [this] { return tmp_ / "image"; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    // The user id is substituted, so the refusal for root is tested without being root, and the
    // others also when the tests run as root.
    core::ScopedOverride uid(workerruntime::EffectiveUID, [&] { return c.root ? uid_t{0} : uid_t{1000}; });
    auto run = Za(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(agent_->RequestCount(), asked);
  // The refused commands must not have created the image directory either.
  EXPECT_FALSE(fs::exists(tmp_ / "image"));
}

}  // namespace
}  // namespace zanthera::cmd
