// `worker`, the wait for a new Worker and the last step of `worker home`,
// in this process against the fake control plane on loopback.

#include "cmd/zanthera/commands/device/worker.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "core/clock.h"
#include "device/control/transport.h"
#include "device/session/session.h"
#include "device/ssh/store.h"
#include "foundations/domain/error.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "worker/cli/runtime.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using fakecontrol::Reply;
using namespace std::chrono_literals;

// The access token runs out one hour after the real clock's now, so the session counts as current
// for the whole test; `url` points it at the fake server.
clientsession::Session MakeSession(const std::string& url) {
  return clientsession::Session{.ControlURL = url,
                                .Email = "ann@example.com",
                                .AccountID = "acct_1",
                                .AccessToken = "access-1",
                                .RefreshToken = "refresh-1",
                                .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600};
}

// Gives each test its own fake control plane and a private state directory that already holds a
// login, so `worker` can be run straight away.
class WorkerCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started first, because the session written below must contain its address.
    cp_ = fakecontrol::Server::StartHTTP();
    state_ = tmp_ / "state";
    fs::create_directory(state_);
    ::chmod(state_.c_str(), 0700);
    testsupport::WriteAll(state_ + "/session.json", clientsession::EncodeSession(MakeSession(cp_->BaseURL())));
    ::chmod((state_ + "/session.json").c_str(), 0600);
  }

  // Adds --state after the caller's arguments, so the command reads the fixture's directory and
  // not the one of whoever runs the tests.
  testutil::InProcessRun Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--state", state_});
    return testutil::RunInProcess(args);
  }

  // Declared first and so destroyed last: the server is gone before its directory is removed.
  testsupport::TempDir tmp_;
  std::string state_;
  std::unique_ptr<fakecontrol::Server> cp_;
};

TEST_F(WorkerCommand, ListsWorkersAndPointsAtSSH) {
  v1::ListWorkersResponse none;
  // Each later On call for this procedure replaces the reply, so one server plays the empty list,
  // the two Workers and the error in turn.
  cp_->On(std::string(zantherav1connect::kWorkerServiceListWorkersProcedure), Reply::Message(none));
  auto empty = Run({"worker"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "no worker yet — it is set up on your first `sudo zanthera connect`\n");
  auto json = Run({"--json", "worker"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["schema"], "zanthera.cli.workers/v1");
  // A reader of the JSON can loop over the list without first testing for a null or a missing key.
  EXPECT_EQ(doc["data"]["workers"], nlohmann::json::array());

  v1::ListWorkersResponse two;
  auto* a = two.add_workers();
  a->set_id("wkr_01HZXAAAAAAAAAAAAAAAAAAAAA");
  a->set_state(v1::WORKER_STATE_REBUILDING);
  a->set_overlay_ip("10.64.0.2");
  a->mutable_spec()->set_vcpu(2);
  a->mutable_spec()->set_mem_mb(4096);
  a->mutable_spec()->set_disk_gb(40);
  auto* b = two.add_workers();
  b->set_id("wkr_B");
  // A number without a name in the enum, such as a newer control plane might send. With no address
  // and no spec either, this row covers the blank columns too.
  b->set_state(static_cast<v1::WorkerState>(42));
  cp_->On(std::string(zantherav1connect::kWorkerServiceListWorkersProcedure), Reply::Message(two));
  auto listed = Run({"worker"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "wkr_01HZXAAAAAAAAAAAAAAAAAAAAA rebuilding     10.64.0.2 2 vCPU, 4096 MB, 40 GB\n"
            "wkr_B                    unknown                 spec unknown\n"
            "\nconnect: `zanthera ssh` shows the command (`zanthera ssh setup` makes it `ssh zanthera`)\n");
  testsupport::WriteAll(clientssh::NewStore(state_, nullptr).ConfigPath(), "");
  listed = Run({"worker"});
  EXPECT_TRUE(listed.out.ends_with("\nconnect: ssh zanthera\n")) << listed.out;

  cp_->On(std::string(zantherav1connect::kWorkerServiceListWorkersProcedure),
          Reply::Error(connect::Code::kInvalidArgument, "bad request"));
  // The invalid-argument reply passes through remoteErr and leaves the process as exit status 2.
  EXPECT_EQ(Run({"worker"}).status, 2);
}

// Runs the wait on a thread under a fake clock, advancing it a poll at a time.
struct Wait {
  std::string out;
  core::Result<void> result = core::Ok();
  // Taken from the server's request log, so polls that were answered with an error count as well.
  int polls = 0;
};

// before_step gets the zero-based step while the waiter is asleep, which lets a test act at a
// fixed point between two polls. max_steps must be enough for the wait to finish: nobody moves the
// clock after the loop, and join would then block.
Wait RunWait(fakecontrol::Server& cp, const core::Context& ctx, core::FakeClock& clock, int max_steps,
             const std::function<void(int)>& before_step = nullptr) {
  Wait w;
  auto workers =
      zantherav1connect::NewWorkerServiceClient(clientcontrol::CommandLineTransport().Client(), cp.BaseURL());
  const auto session = MakeSession(cp.BaseURL());
  std::atomic<bool> done{false};
  std::mutex mu;
  std::thread t([&] {
    auto r = waitForWorkerReady(
        ctx,
        [&](std::string_view b) -> core::Result<void> {
          std::lock_guard lock(mu);
          w.out.append(b);
          return core::Ok();
        },
        workers, session, "wkr_1");
    w.result = r;
    done = true;
  });
  for (int i = 0; i < max_steps && !done; ++i) {
    // Time may move only once the thread is asleep; an advance made earlier would not count
    // towards a sleep that starts afterwards.
    if (!clock.AwaitSleepers(1)) break;
    if (before_step) before_step(i);
    // Read before the advance. Read after it, the count might already include the new poll, and
    // the loop would wait for one request too many.
    const size_t seen = cp.RequestCount();
    // Equal to kWorkerPollEvery, so each step wakes exactly one sleep.
    clock.Advance(2s);
    // Each poll's call ends before the next sleep begins.
    cp.WaitForRequests(seen + 1, 5s);
  }
  // The thread writes to w by reference, so w may be completed and returned only after it has
  // ended.
  t.join();
  w.polls = static_cast<int>(cp.Requests(zantherav1connect::kWorkerServiceGetWorkerProcedure).size());
  return w;
}

v1::GetWorkerResponse InState(v1::WorkerState s) {
  v1::GetWorkerResponse r;
  r.mutable_worker()->set_id("wkr_1");
  r.mutable_worker()->set_state(s);
  return r;
}

// The blocks share one server, so each later one clears the request log before it counts polls.
// Each has its own clock and starts with the full 180 s.
TEST_F(WorkerCommand, WaitForANewWorker) {
  const std::string path(zantherav1connect::kWorkerServiceGetWorkerProcedure);
  {
    core::FakeClock clock;
    // The error in the middle shows that a failed poll is skipped but still prints its dot: three
    // replies, three dots, then `ready`.
    cp_->OnSequence(
        path, {Reply::Message(InState(v1::WORKER_STATE_PROVISIONING)),
               Reply::Error(connect::Code::kUnavailable, "busy"), Reply::Message(InState(v1::WORKER_STATE_READY))});
    auto w = RunWait(*cp_, core::Background(), clock, 10);
    EXPECT_TRUE(w.result);
    EXPECT_EQ(w.out, "waiting for it to come up...\nready. Next: sudo zanthera connect\n");
    EXPECT_EQ(w.polls, 3);
    EXPECT_EQ(cp_->Requests(path).at(0).Decode<v1::GetWorkerRequest>().worker_id(), "wkr_1");
  }
  {
    cp_->ClearRequests();
    core::FakeClock clock;
    cp_->On(path, Reply::Message(InState(v1::WORKER_STATE_DESTROYED)));
    auto w = RunWait(*cp_, core::Background(), clock, 10);
    ASSERT_FALSE(w.result);
    // The 5 is the value of domain::kCodePlatform, which the command's callers see.
    EXPECT_EQ(domain::CodeOf(w.result.error()), 5);
    EXPECT_EQ(domain::Find(w.result.error())->Msg, "the worker was destroyed while starting");
    EXPECT_EQ(w.out, "waiting for it to come up.\n");
  }
  {
    cp_->ClearRequests();
    core::FakeClock clock;
    // The Worker never leaves this state, so the limit is reached: 180 s at 2 s per poll makes 90
    // polls, well within 200 steps. The result is still Ok.
    cp_->On(path, Reply::Message(InState(v1::WORKER_STATE_PROVISIONING)));
    auto w = RunWait(*cp_, core::Background(), clock, 200);
    EXPECT_TRUE(w.result);
    EXPECT_EQ(w.polls, 90);
    EXPECT_TRUE(w.out.ends_with(".\nit is taking longer than usual; `zanthera worker` will show when it is ready\n"))
        << w.out;
  }
  {
    // Ctrl-C during the wait ends it at once with the cancellation.
    cp_->ClearRequests();
    core::FakeClock clock;
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto w = RunWait(*cp_, ctx, clock, 200, [&](int step) {
      // Steps 0 and 1 have each sent a poll by now. The cancelled sleep sends none, hence the two
      // polls expected below.
      if (step == 2) cancel();
    });
    ASSERT_FALSE(w.result);
    EXPECT_TRUE(w.result.error().Is(core::Canceled())) << w.result.error().Message();
    EXPECT_EQ(w.polls, 2);
  }
}

TEST_F(WorkerCommand, FinishWorkerHome) {
  const std::string ticket(48, 'f');
  // The ticket sits in the fragment, so the tests can tell the page address from the full login
  // link.
  const std::string link = cp_->BaseURL() + "/home#login=" + ticket;
  std::vector<std::string> opened;
  auto opener = [&](std::string_view url) -> core::Result<void> {
    opened.emplace_back(url);
    return core::Ok();
  };
  auto runtime = [](bool json, std::string* out) {
    return clientcli::NewRuntime(json, "0.4", "device", "", core::StringOutput(out), nullptr);
  };
  cp_->On("/home", Reply::Raw(200, "text/html", "<html>home</html>"));
  std::string out;
  ASSERT_TRUE(finishWorkerHome(core::Background(), runtime(true, &out), "wkr_1", link, true, opener));
  // The browser gets the whole link with its ticket, whereas the JSON checked below shows the page
  // address alone.
  ASSERT_EQ(opened, std::vector<std::string>{link});
  auto got = cp_->Requests("/home");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  auto doc = nlohmann::json::parse(out);
  EXPECT_EQ(doc["schema"], "zanthera.cli.worker-home/v1");
  EXPECT_EQ(doc["data"], nlohmann::json({{"worker_id", "wkr_1"}, {"opened", true}, {"url", cp_->BaseURL() + "/home"}}));

  out.clear();
  ASSERT_TRUE(finishWorkerHome(core::Background(), runtime(false, &out), "wkr_1", link, false, opener));
  EXPECT_EQ(out, link + "\nThis owner login link expires in 2 minutes and can be used once. Do not share it.\n");
  EXPECT_EQ(opened.size(), 1u) << "without --open nothing is opened";

  // Had the redirect been followed, the message would carry the status of `/elsewhere` and not
  // 302.
  cp_->On("/home", Reply::Raw(302, "text/html", "").WithHeader("Location", "/elsewhere"));
  auto redirect = finishWorkerHome(core::Background(), runtime(false, &out), "wkr_1", link, true, opener);
  ASSERT_FALSE(redirect);
  EXPECT_EQ(domain::Find(redirect.error())->Msg, "Worker Home is not ready (HTTP 302)");

  auto failing_opener = [](std::string_view) -> core::Result<void> { return core::Fail("no xdg-open"); };
  // Back to 200, so the page check passes and the opener's own failure is what gets reported.
  cp_->On("/home", Reply::Raw(200, "text/html", ""));
  auto no_browser = finishWorkerHome(core::Background(), runtime(false, &out), "wkr_1", link, true, failing_opener);
  ASSERT_FALSE(no_browser);
  EXPECT_EQ(domain::Find(no_browser.error())->Msg, "could not open the default browser");

  // The port is read while the server still runs; after Stop nothing answers there, so the request
  // itself fails instead of returning a status.
  const std::string gone = "http://127.0.0.1:" + std::to_string(cp_->Port()) + "/home#login=" + ticket;
  cp_->Stop();
  auto unreachable = finishWorkerHome(core::Background(), runtime(false, &out), "wkr_1", gone, true, opener);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(domain::CodeOf(unreachable.error()), 2);
  EXPECT_EQ(domain::Find(unreachable.error())->Msg, "Worker Home is not reachable over the private network");
}

TEST_F(WorkerCommand, HomeNeedsAFreshConnectedSnapshotFirst) {
  // No daemon status at all: refused before the control plane or the Worker
  // is asked anything.
  auto r = Run({"worker", "home"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("connect before opening Worker Home"), std::string::npos) << r.err;
  EXPECT_EQ(cp_->RequestCount(), 0u);
}

}  // namespace
}  // namespace zanthera::cmd
