// `files` driven through the program's root as a user runs it, with HOME and
// the state directory in a temporary folder, the local agent a fake on a
// unix socket, the share site's health answer a loopback server, and the
// detached job runner counted at the process seam.

#include "cmd/zanthera/commands/shared/files.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/shared/files_request.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/program/program.h"
#include "device/daemon/process_runtime.h"
#include "device/files/client.h"
#include "device/files/jobs.h"
#include "foundations/domain/error.h"
#include "platform/httpserver/test_server.h"
#include "protocol/agentv1connect/local.connect.h"
#include "testing/fakeagent/fake_agent.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {
namespace {

using fakeagent::Reply;
namespace agentv1 = zanthera::agent::v1;

// Fixture of every test here. Each seam override captures `this` and reads a member when it is
// called, so a test changes `worker_` or `input_` and the next command sees it. Members are
// destroyed in reverse order, so the overrides end before the state they read; keep them declared
// last.
class FilesCommand : public ::testing::Test {
 protected:
  // Runs one command line on a new root, so no parsed flag carries over from one run to the next.
  // Output, input and read position start afresh, but `started_` is kept: the runner counts add up
  // over a whole test.
  core::Result<void> Run(std::vector<std::string> args, std::string input = "") {
    out_.clear();
    err_.clear();
    input_ = std::move(input);
    read_ = 0;
    auto root = newRoot();
    root->SetOut(core::StringOutput(&out_));
    root->SetErr(core::StringOutput(&err_));
    return root->Execute(core::Background(), args);
  }
  // The request's failure text, or "ok".
  std::string Request(const std::string& json) {
    auto r = Run({"files", "request"}, json);
    return r ? "ok" : r.error().Message();
  }
  std::string Home() const { return dir_ / "home"; }

  // Must stay ahead of `env_`, whose initialiser takes its paths from here.
  testsupport::TempDir dir_;
  // False is a device, true a Worker.
  bool worker_ = false;
  std::string out_, err_, input_;
  // How much of `input_` the command has read; never more than its size, which keeps the
  // subtraction in `stdin_` from wrapping.
  size_t read_ = 0;
  // The argv of each runner that would have been started, in order.
  std::vector<std::vector<std::string>> started_;
  std::unique_ptr<fakeagent::FakeAgent> agent_ = fakeagent::FakeAgent::Start();
  // The sudo and pkexec variables are given no value. Otherwise a test run that was itself started
  // through sudo would inherit them, and as root every command here would be refused as acting for
  // another user.
  testsupport::ScopedEnv env_{{"HOME", dir_ / "home"},
                              {"ZANTHERA_STATE_DIR", dir_ / "state"},
                              {"SUDO_UID", std::nullopt},
                              {"SUDO_USER", std::nullopt},
                              {"PKEXEC_UID", std::nullopt}};
  core::ScopedOverride<bool()> side_{OnWorker, [this] { return worker_; }};
  core::ScopedOverride<std::string()> socket_{AgentSocketPath, [this] { return agent_->SocketPath(); }};
  core::ScopedOverride<core::Result<size_t>(std::span<char>)> stdin_{
      detail::FilesStdin, [this](std::span<char> buf) -> core::Result<size_t> {
        // A short read is allowed and 0 means end of input. With {"action":"jobs"} and a larger
        // buffer, the first call gives 17 bytes and the next gives 0, which is how the decoder
        // learns that nothing trails the request.
        const size_t n = std::min(buf.size(), input_.size() - read_);
        std::copy_n(input_.data() + read_, n, buf.data());
        read_ += n;
        return n;
      }};
  core::ScopedOverride<core::Result<pid_t>(const clientdaemon::DetachedCommand&)> start_{
      clientdaemon::StartDetachedProcess, [this](const clientdaemon::DetachedCommand& c) -> core::Result<pid_t> {
        started_.push_back(c.argv);
        // A made-up process id: the caller sees a successful start, yet no process exists, so
        // nothing will ever work on the job.
        return pid_t{424242};
      }};

  void SetUp() override {
    // `env_` already names both folders, but creates neither; they have to exist before a test
    // runs its first command.
    ASSERT_EQ(::mkdir(Home().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "state").c_str(), 0700), 0);
  }
};

TEST_F(FilesCommand, DecodesOneStrictRequest) {
  struct {
    // `want` is the exact failure text, or empty where any failure will do because the wording is
    // not pinned. Keys match in any case and white space may follow the value, but a second value
    // or a stray letter may not. The 65537-byte destination is well-formed JSON under a known key,
    // so it is there for its length.
    std::string input, want;
  } cases[] = {
      {R"({"action":"jobs"})", "ok"},
      {"{\"ACTION\":\"jobs\"}  \n\t", "ok"},
      {R"({"action":"jobs","extra":1})", "json: unknown field \"extra\""},
      {R"({"action":"jobs"}{"action":"jobs"})", "unexpected request data"},
      {R"({"action":"jobs"} x)", "unexpected request data"},
      {R"({"action":"jobs")", ""},
      {R"({"action":7})", ""},
      {"{\"action\":\"jobs\",\"destination\":\"" + std::string(65537, 'd') + "\"}", ""},
      {R"({"action":"nothing"})", "unknown file action"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the oversized case does not flood the failure message.
    SCOPED_TRACE(c.input.substr(0, 60));
    const std::string got = Request(c.input);
    if (c.want.empty()) {
      EXPECT_NE(got, "ok");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // No jobs prints as an empty array, not as null. With --json the answer carries the schema name,
  // written out here so that a change to the constant shows up as a failure.
  ASSERT_TRUE(Run({"files", "request"}, R"({"action":"jobs"})"));
  EXPECT_EQ(out_, "[]\n");
  ASSERT_TRUE(Run({"files", "request", "--json"}, R"({"action":"jobs"})"));
  EXPECT_NE(out_.find("\"schema\": \"zanthera.cli.files/v1\""), std::string::npos) << out_;
}

// Refusals that come before anything is sent: on a device without any SSH
// key or Worker, each fails with its own text, never the SSH target's.
TEST_F(FilesCommand, RefusesBeforeReachingTheWorker) {
  // A valid first path, so that the case pairing it with `sibling` shows that each path is checked
  // and not just the first.
  ASSERT_EQ(::mkdir((Home() + "/docs").c_str(), 0755), 0);
  // Never created: the refusal rests on where the path lies, not on whether it exists. The case
  // with Home + "/../other" reaches the same place through a string that begins with Home, so a
  // plain prefix comparison would let it through.
  const std::string sibling = dir_ / "other";
  struct {
    // The endpoint "/v1/list?x=/shares" is refused on the local side although its path is a plain
    // listing: the text counts wherever it stands, the query included. Home is tried as ".", as
    // its full path and with a trailing slash, because all three name the same folder.
    std::string request, want;
  } cases[] = {
      {R"({"action":"api","side":"worker","method":"PATCH","endpoint":"/v1/list"})", "invalid file request"},
      {R"({"action":"api","side":"worker","method":"GET","endpoint":"/v1/read?path=a"})", "invalid file request"},
      {R"({"action":"api","side":"worker","method":"POST","endpoint":"/v1/uploads"})", "invalid file request"},
      {R"({"action":"api","side":"worker","method":"GET","endpoint":"/v1/list\r\n"})", "invalid file request"},
      {R"({"action":"api","side":"local","method":"GET","endpoint":"/v1/shares"})", "publish Worker files only"},
      {R"({"action":"api","side":"local","method":"GET","endpoint":"/v1/list?x=/shares"})",
       "publish Worker files only"},
      {R"({"action":"api","side":"mars","method":"GET","endpoint":"/v1/list"})", "choose local or Worker"},
      {R"({"action":"transfer","direction":"upload","paths":["."],"destination":"in","policy":"keep"})",
       "Home itself cannot be uploaded into itself; choose files or folders inside it"},
      {R"({"action":"transfer","direction":"upload","paths":[")" + Home() + R"("],"destination":"in","policy":"keep"})",
       "Home itself cannot be uploaded into itself; choose files or folders inside it"},
      {R"({"action":"transfer","direction":"upload","paths":[")" + Home() +
           R"(/"],"destination":"in","policy":"keep"})",
       "Home itself cannot be uploaded into itself; choose files or folders inside it"},
      {R"({"action":"transfer","direction":"upload","paths":["docs",")" + sibling +
           R"("],"destination":"in","policy":"keep"})",
       "choose files inside your Home folder"},
      {R"({"action":"transfer","direction":"upload","paths":[")" + Home() +
           R"(/../other"],"destination":"in","policy":"keep"})",
       "choose files inside your Home folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Request(c.request), c.want);
  }
  // A path inside Home passes these checks and only then needs the Worker.
  const std::string inside = Request(R"({"action":"transfer","direction":"upload","paths":[")" + Home() +
                                     R"(/docs"],"destination":"in","policy":"keep"})");
  // Only what the failure is not gets checked; its real text comes from whichever later step first
  // misses the Worker.
  EXPECT_NE(inside, "choose files inside your Home folder");
  EXPECT_NE(inside, "ok");
  // Covers the last request too, which got furthest: a transfer that fails must not leave a runner
  // behind.
  EXPECT_TRUE(started_.empty());
}

TEST_F(FilesCommand, LocalSideListsTheOwnHomeEncoded) {
  ASSERT_EQ(::mkdir((Home() + "/a b&c").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((Home() + "/workspace").c_str(), 0755), 0);
  ASSERT_TRUE(Run({"files", "request"},
                  R"({"action":"api","side":"local","method":"GET","endpoint":"/v1/list?path=a+b%26c"})"));
  EXPECT_NE(out_.find("\"path\": \"a b\\u0026c\""), std::string::npos) << out_;
  // On a Worker, side "worker" and ls are served in process.
  worker_ = true;
  ASSERT_TRUE(Run({"files", "ls"}));
  EXPECT_NE(out_.find("\"path\": \"workspace\""), std::string::npos) << out_;
  // Here the name is given raw, as a shell would pass it, and must reach the same folder as the
  // encoded query above.
  ASSERT_TRUE(Run({"files", "ls", "a b&c"}));
  EXPECT_NE(out_.find("\"path\": \"a b\\u0026c\""), std::string::npos) << out_;
  // Neither folder exists, yet the error is about the count: arguments are checked before anything
  // is listed.
  auto two = Run({"files", "ls", "a", "b"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "accepts at most 1 arg(s), received 2");
}

TEST_F(FilesCommand, RunStartsOneRunnerAndPauseNone) {
  testsupport::WriteAll(Home() + "/a.txt", "a\n");
  std::string id;
  {
    // The job is made directly in the stores, since a transfer request would need a Worker. The
    // paths must be those the command opens itself: ".zanthera/files" under Home, and "files"
    // under the state directory.
    auto store = workerfiles::Store::Open(Home(), Home() + "/.zanthera/files");
    ASSERT_TRUE(store);
    auto local = clientfiles::Local(core::Background(), **store);
    auto jobs = clientfiles::OpenJobs(dir_ / "state/files");
    ASSERT_TRUE(jobs) << jobs.error().Message();
    auto job = (*jobs)->Create(core::Background(), *local, "wkr_test", "upload", {"a.txt"}, "in", "keep");
    ASSERT_TRUE(job) << job.error().Message();
    id = job->ID;
    // `local` was built on the store, so it is closed first. Everything is closed before the
    // commands below run, because each of them opens its own.
    local->Close();
    ASSERT_TRUE((*jobs)->Close());
    ASSERT_TRUE((*store)->Close());
  }
  // Runs on one job in turn, so the "run" further down also shows that a cancelled transfer can be
  // started again.
  for (const std::string action : {"pause", "cancel"}) {
    ASSERT_TRUE(Run({"files", "request"},
                    R"({"action":"job-control","job_id":")" + id + R"(","job_action":")" + action + R"("})"))
        << action;
    EXPECT_NE(out_.find(id), std::string::npos);
  }
  EXPECT_TRUE(started_.empty());
  ASSERT_TRUE(Run({"files", "request"}, R"({"action":"job-control","job_id":")" + id + R"(","job_action":"run"})"));
  ASSERT_EQ(started_.size(), 1u);
  ASSERT_EQ(started_[0].size(), 4u);
  // Element 0 is skipped: it is the path of the running executable, which here is the test
  // program.
  EXPECT_EQ(std::vector<std::string>(started_[0].begin() + 1, started_[0].end()),
            (std::vector<std::string>{"files", "job-run", id}));
  EXPECT_EQ(Request(R"({"action":"job-control","job_id":")" + id + R"(","job_action":"jump"})"),
            "invalid transfer action");
  EXPECT_EQ(Request(R"({"action":"job-control","job_id":"nope","job_action":"run"})"), "transfer not found");
  // Still the one runner from before: neither the unknown action nor the unknown job started
  // another.
  EXPECT_EQ(started_.size(), 1u);
}

// `worker_` stays false, so `serve` and `transport` are refused for the side they run on. The
// other two never get that far: `job-run` fails on its argument count, while a stray word after
// `request` is taken for a subcommand.
TEST_F(FilesCommand, WorkerOnlyAndArgumentCounts) {
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"files", "serve"}, "public file serving requires a Linux Worker"},
      {{"files", "transport"}, "file transport runs on a Worker"},
      {{"files", "job-run"}, "accepts 1 arg(s), received 0"},
      {{"files", "request", "x"}, "unknown command \"x\" for \"zanthera files request\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = Run(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(FilesCommand, RefusesRootActingForAnotherUser) {
  // The check lets every process through that is not root, so without root there is no refusal to
  // see.
  if (::geteuid() != 0) ZA_SKIP_MACHINE() << "needs root (sudo is what it refuses)";
  worker_ = true;  // home is a Worker command
  // The `home` commands are held to the same rule as `files`. The request text given to all of
  // them below is meant for `files request`.
  const std::vector<std::vector<std::string>> commands = {{"files", "ls"},
                                                          {"files", "request"},
                                                          {"files", "serve"},
                                                          {"files", "job-run", "x"},
                                                          {"home", "login"},
                                                          {"home", "logout-all"},
                                                          {"home", "serve", "--listen", "127.0.0.1:1"}};
  auto refused = [&](const std::string& why) {
    for (const auto& args : commands) {
      SCOPED_TRACE(why + ": " + args[0] + " " + args[1]);
      auto r = Run(args, R"({"action":"jobs"})");
      ASSERT_FALSE(r);
      // The code matters as well as the text: this is the user's mistake, not an internal failure.
      EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodeUser) << r.error().Message();
      EXPECT_NE(r.error().Message().find("not as root for another user"), std::string::npos) << r.error().Message();
    }
    // Nothing was made in the other user's home.
    EXPECT_FALSE(std::filesystem::exists(Home() + "/.zanthera")) << why;
  };
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    // Set for one pass of the loop only, so each variable has to cause the refusal by itself.
    testsupport::ScopedEnv as_other{{var, "1000"}};
    refused(var);
  }
  {
    // sudo names the user; its home is theirs even without SUDO_UID.
    testsupport::ScopedEnv as_other{{"SUDO_USER", "daemon"}};
    refused("SUDO_USER");
  }
  {
    // Root that kept another user's HOME (su -m): the home is not root's.
    ASSERT_EQ(::chown(Home().c_str(), 1000, 1000), 0);
    refused("HOME owned by 1000");
    ASSERT_EQ(::chown(Home().c_str(), 0, 0), 0);
  }
  // sudo from root to root: the variables being present is not enough, they must name someone
  // else. This run comes last because it is allowed to open stores, and what it makes in Home
  // could upset the check that nothing was made.
  testsupport::ScopedEnv as_root{{"SUDO_UID", "0"}, {"SUDO_USER", "root"}};
  EXPECT_TRUE(Run({"files", "request"}, R"({"action":"jobs"})"));
}

// Publishing against the fake agent, with the share site's health address
// served (or not) on loopback.
class FilesPublish : public FilesCommand {
 protected:
  // Sets up the case where everything succeeds: an agent that supports files, no services yet, and
  // a files endpoint as the answer to publishing. A test then replaces single replies. The base
  // class goes first, since the store needs its Home folder.
  void SetUp() override {
    FilesCommand::SetUp();
    agentv1::GetWebResponse web;
    web.set_supports_files(true);
    agent_->On(std::string(agentv1connect::kLocalServiceGetWebProcedure), Reply::Message(web));
    agentv1::PublishWebResponse published;
    published.mutable_endpoint()->set_kind("files");
    published.mutable_endpoint()->set_hostname("files-abc.test");
    agent_->On(std::string(agentv1connect::kLocalServicePublishWebProcedure), Reply::Message(published));
    agent_->On(std::string(agentv1connect::kLocalServiceCreateServiceProcedure),
               Reply::Message(agentv1::CreateServiceResponse()));
    agent_->On(std::string(agentv1connect::kLocalServiceRestartServiceProcedure),
               Reply::Message(agentv1::RestartServiceResponse()));
    Services({});
    auto store = workerfiles::Store::Open(Home(), Home() + "/.zanthera/files");
    ASSERT_TRUE(store);
    store_ = std::move(*store);
  }
  // Replaces the whole list the agent reports, so a test can call it again between two publishes.
  void Services(std::vector<agentv1::Service> list) {
    agentv1::ListServicesResponse r;
    for (auto& s : list) *r.add_services() = s;
    agent_->On(std::string(agentv1connect::kLocalServiceListServicesProcedure), Reply::Message(r));
  }
  // The name is fixed because publishing looks the service up by it; command and port decide
  // whether the service found is its own.
  static agentv1::Service Svc(std::string command, uint32_t port, bool running) {
    agentv1::Service s;
    s.set_name("zanthera-files");
    s.set_command(std::move(command));
    s.set_port(port);
    s.set_running(running);
    return s;
  }
  // Counts from the start of the test and is never reset, so a second publish that does nothing
  // leaves the number as it was.
  size_t Calls(std::string_view procedure) const { return agent_->Requests(std::string(procedure)).size(); }

  // Answers 204 at /healthz after `failures` other answers.
  std::unique_ptr<httpserver::testing::TestServer> Health(int failures) {
    // Shared with the handler, which outlives this function. fetch_sub returns the value before
    // subtracting: with 2 failures the requests see 2, 1 and 0, giving 503, 503 and 204, and later
    // ones go negative and stay at 204.
    auto left = std::make_shared<std::atomic<int>>(failures);
    auto s = std::make_unique<httpserver::testing::TestServer>(
        [left](httpserver::Request&, httpserver::ResponseWriter& w) -> boost::asio::awaitable<void> {
          w.WriteHeader(left->fetch_sub(1) > 0 ? 503 : 204);
          co_return;
        });
    // Points the probe at this server. The caller must hold the returned pointer while publishing;
    // once it is destroyed, nothing answers at this address.
    health_url_ = "http://127.0.0.1:" + std::to_string(s->port) + "/healthz";
    return s;
  }

  std::unique_ptr<workerfiles::Store> store_;
  // Nothing is expected to listen on port 1, so a test that never calls Health gets a failing
  // probe.
  std::string health_url_ = "http://127.0.0.1:1/healthz";
  core::ScopedOverride<std::string()> health_{detail::FilesHealthURL, [this] { return health_url_; }};
};

TEST_F(FilesPublish, CreatesTheServiceWhenMissing) {
  // Two refusals first, so publishing has to try again and succeeds on its third probe.
  auto health = Health(2);
  auto host = publishWorkerFiles(core::Background(), *store_);
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_EQ(*host, "files-abc.test");
  // The hostname is not only returned but kept in the store.
  EXPECT_EQ(store_->Hostname(), "files-abc.test");
  auto created = agent_->Requests(std::string(agentv1connect::kLocalServiceCreateServiceProcedure));
  ASSERT_EQ(created.size(), 1u);
  auto req = created[0].Decode<agentv1::CreateServiceRequest>();
  EXPECT_EQ(req.name(), "zanthera-files");
  EXPECT_EQ(req.command(), "za files serve");
  // A fixed Worker path, unlike the store, which follows the test's own HOME.
  EXPECT_EQ(req.cwd(), "/home/zanthera");
  EXPECT_EQ(req.restart(), "always");
  EXPECT_EQ(req.port(), 18243u);
  ASSERT_EQ(req.runtimes_size(), 1);
  EXPECT_EQ(req.runtimes(0), "system");
  EXPECT_TRUE(req.environment().empty());
  EXPECT_EQ(req.health_command(), "");
  auto pub = agent_->Requests(std::string(agentv1connect::kLocalServicePublishWebProcedure));
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].Decode<agentv1::PublishWebRequest>().target_port(), 18243u);
  EXPECT_EQ(pub[0].Decode<agentv1::PublishWebRequest>().kind(), "files");
  // The agent is asked about files in particular, not about its ordinary web site.
  EXPECT_EQ(agent_->Requests(std::string(agentv1connect::kLocalServiceGetWebProcedure))[0]
                .Decode<agentv1::GetWebRequest>()
                .kind(),
            "files");
}

TEST_F(FilesPublish, RestartsAStoppedServiceAndRefusesAnOccupiedName) {
  auto health = Health(0);
  // The same command and port but not running: this is the service itself, so it is restarted and
  // not created again.
  Services({Svc("za files serve", 18243, false)});
  ASSERT_TRUE(publishWorkerFiles(core::Background(), *store_));
  EXPECT_EQ(Calls(agentv1connect::kLocalServiceRestartServiceProcedure), 1u);
  EXPECT_EQ(Calls(agentv1connect::kLocalServiceCreateServiceProcedure), 0u);

  Services({Svc("za files serve", 18243, true)});
  ASSERT_TRUE(publishWorkerFiles(core::Background(), *store_));
  EXPECT_EQ(Calls(agentv1connect::kLocalServiceRestartServiceProcedure), 1u) << "a running one is left alone";

  // Command and port must both match. One case differs in the command, the other in the port, and
  // either is enough to treat the service as someone else's and leave it alone.
  for (const auto& other : {Svc("python3 -m http.server", 18243, true), Svc("za files serve", 8080, true)}) {
    Services({other});
    auto r = publishWorkerFiles(core::Background(), *store_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "zanthera-files service name is occupied");
  }
  EXPECT_EQ(Calls(agentv1connect::kLocalServiceCreateServiceProcedure), 0u);
}

TEST_F(FilesPublish, RefusalsOfTheAgentAndTheProbe) {
  // A bool that was never set reads as false in protobuf, so this empty reply stands for an agent
  // that does not know the field.
  agentv1::GetWebResponse old_web;
  agent_->On(std::string(agentv1connect::kLocalServiceGetWebProcedure), Reply::Message(old_web));
  auto r = publishWorkerFiles(core::Background(), *store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "upgrade Worker and Control before sharing files");

  agentv1::GetWebResponse web;
  web.set_supports_files(true);
  agent_->On(std::string(agentv1connect::kLocalServiceGetWebProcedure), Reply::Message(web));
  // Nothing answers the health address: twenty tries, then the refusal.
  r = publishWorkerFiles(core::Background(), *store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file sharing service is not ready");
  // Both refusals so far came before publishing, so no hostname was made public for a site that
  // does not answer.
  EXPECT_EQ(Calls(agentv1connect::kLocalServicePublishWebProcedure), 0u);
  // Nineteen failures still end in time; twenty do not.
  {
    // The boundary of the twenty tries: after 19 refusals the 20th probe gets 204. With 20
    // refusals the last probe still gets 503, and no further one follows.
    auto health = Health(19);
    EXPECT_TRUE(publishWorkerFiles(core::Background(), *store_));
  }
  {
    auto health = Health(20);
    r = publishWorkerFiles(core::Background(), *store_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "file sharing service is not ready");
  }

  auto health = Health(0);
  agentv1::PublishWebResponse plain;
  // The agent claimed support, but the endpoint that came back is an ordinary "web" one. The kind
  // in the answer is checked too, so its hostname is not accepted for files.
  plain.mutable_endpoint()->set_kind("web");
  plain.mutable_endpoint()->set_hostname("site.test");
  agent_->On(std::string(agentv1connect::kLocalServicePublishWebProcedure), Reply::Message(plain));
  r = publishWorkerFiles(core::Background(), *store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Control and Worker upgrades are required for independent file sharing");
}

// The transport's own route: POST /v1/publish runs the publisher; every
// other request is the private file API's.
TEST_F(FilesCommand, TransportPublishRoute) {
  auto store = workerfiles::Store::Open(Home(), Home() + "/.zanthera/files");
  ASSERT_TRUE(store);
  // Captured by reference, so the test switches the publisher from success to failure while the
  // same server keeps running.
  bool fail = false;
  int calls = 0;
  httpserver::testing::TestServer server(
      filesTransportHandler(**store, [&](const core::Context&) -> core::Result<std::string> {
        ++calls;
        if (fail) return core::Fail("file sharing service is not ready");
        return std::string("files-abc.test");
      }));
  // Sends a raw request with the two-byte body {} to match its Content-Length. Connection: close
  // ends the reply with the connection, which lets the checks below look at how the whole text
  // ends.
  auto send = [&](const std::string& method, const std::string& path) {
    return httpserver::testing::Exchange(server.port, method + " " + path +
                                                          " HTTP/1.1\r\nHost: w\r\nContent-Length: 2\r\n"
                                                          "Connection: close\r\n\r\n{}");
  };
  std::string ok = send("POST", "/v1/publish");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  EXPECT_NE(ok.find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(ok.ends_with("\r\n\r\n{\"hostname\":\"files-abc.test\"}\n")) << ok;
  fail = true;
  std::string refused = send("POST", "/v1/publish");
  // A publisher failure becomes a 503 with its text in the JSON error field, so the device can
  // show the reason.
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_TRUE(refused.ends_with("{\"error\":\"file sharing service is not ready\"}\n")) << refused;
  EXPECT_EQ(calls, 2);
  // Not the route: the file API answers (and knows no publish route).
  EXPECT_TRUE(send("GET", "/v1/publish").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(send("GET", "/v1/list?path=").starts_with("HTTP/1.1 200"));
  // Unchanged: the method is part of the route, so a GET on the same path does not publish.
  EXPECT_EQ(calls, 2);
  // The server still exists here and its handler refers to the store, so no request may be sent
  // after this line.
  ASSERT_TRUE((*store)->Close());
}

}  // namespace
}  // namespace zanthera::cmd
