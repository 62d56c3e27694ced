// `files` from a device to a real Worker over SSH, as the program runs it:
//
//   device namespace (this test, private /root)       Worker namespace 10.64.0.2
//   zanthera files request ──pinned SSH, user zanthera─▶ sshd :22 (testing/workersshd)
//   zanthera files job-run (detached)                    za files transport (this program as za)
//   fakecontrol 127.0.0.1 (ListWorkers)                  Worker home: <dir>/worker/home

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/signed_in_worker_test.h"
#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "core/process.h"
#include "device/files/client.h"
#include "device/files/jobs.h"
#include "testing/fakecontrol/server.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/workersshd/worker_sshd.h"

namespace zanthera::cmd {
namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

constexpr char kFilesWorkerID[] = "wkr_01FILESINTEGRATION";

class FilesWithWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root: namespaces and a private /root";
    if (::access("/usr/sbin/sshd", X_OK) != 0) ZA_SKIP_MISSING() << "sshd (openssh-server) is not installed";
    ASSERT_TRUE(netns::PrivateMounts({"/root"}));
    state_ = tmp_ / "state";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    auto key = core::RunCombinedOutput(
        core::Background(),
        core::Command{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", state_ + "/id_ed25519"}});
    ASSERT_TRUE(key) << key.error().Message();
    std::string pub = ReadAll(state_ + "/id_ed25519.pub");
    pub.erase(pub.find_last_not_of(" \n") + 1);
    // The Worker runs this very program under the name za.
    const std::string bin = tmp_ / "bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(ZANTHERA_BINARY, (bin + "/za").c_str()), 0);
    workersshd::Options opts{.authorized_key = pub};
    opts.programs["za"] = "exec " + bin + "/za \"$@\"";
    auto w = workersshd::WorkerSSHD::Start(tmp_ / "worker", opts);
    ASSERT_TRUE(w) << w.error().Message();
    worker_ = std::move(*w);
    cp_ = fakecontrol::Server::StartHTTP();
    testutil::ListOneWorker(*cp_, kFilesWorkerID, workersshd::kWorkerIP, worker_->Pin());
    testutil::WriteSignedInSession(state_, cp_->BaseURL());
  }

  testutil::ProgramRun Request(const std::string& json) {
    return testutil::RunProgram(ZANTHERA_BINARY, {"files", "request"}, json,
                                std::vector<std::string>{"HOME=/root", "ZANTHERA_STATE_DIR=" + state_,
                                                         "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/bin"});
  }
  // A file of the Worker's home, owned by its user.
  void WorkerFile(const std::string& rel, const std::string& data) {
    const std::string p = worker_->Home() + "/" + rel;
    WriteAll(p, data);
    ASSERT_EQ(::chown(p.c_str(), worker_->UID(), static_cast<gid_t>(-1)), 0);
  }

  testsupport::TempDir tmp_;
  std::string state_;
  std::unique_ptr<workersshd::WorkerSSHD> worker_;
  std::unique_ptr<fakecontrol::Server> cp_;
};

TEST_F(FilesWithWorker, ListsPublishesAndUploadsOverSSH) {
  WorkerFile("hello.txt", "hi\n");
  auto list = Request(R"({"action":"api","side":"worker","method":"GET","endpoint":"/v1/list?path="})");
  ASSERT_EQ(list.status, 0) << list.err << worker_->Log().substr(0, 2000);
  EXPECT_NE(list.out.find("\"name\": \"hello.txt\""), std::string::npos) << list.out;

  // The publish route is the transport's own: it runs on the Worker, whose
  // agent is not there, and its refusal comes back as the answer's error.
  auto publish = Request(R"({"action":"api","side":"worker","method":"POST","endpoint":"/v1/publish"})");
  EXPECT_EQ(publish.status, 5);
  EXPECT_EQ(publish.err.find("404"), std::string::npos) << publish.err;
  EXPECT_NE(publish.err.find("agent.sock"), std::string::npos) << publish.err;

  // An upload: the job is created, its runner starts detached and moves the
  // file; the job list shows it completed.
  WriteAll("/root/up.txt", "uploaded\n");
  auto made = Request(
      R"({"action":"transfer","direction":"upload","paths":["/root/up.txt"],"destination":".","policy":"keep"})");
  ASSERT_EQ(made.status, 0) << made.err;
  const auto job = nlohmann::json::parse(made.out);
  EXPECT_EQ(job["worker_id"], kFilesWorkerID);
  std::string status;
  for (int i = 0; i < 300 && status != "completed" && status != "failed"; ++i) {
    auto jobs = Request(R"({"action":"jobs"})");
    ASSERT_EQ(jobs.status, 0) << jobs.err;
    for (const auto& j : nlohmann::json::parse(jobs.out)) {
      if (j["id"] == job["id"]) status = j["status"];
    }
    if (status != "completed") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, "completed");
  EXPECT_EQ(ReadAll(worker_->Home() + "/up.txt"), "uploaded\n");
}

TEST_F(FilesWithWorker, JobRunRefusesAJobOfAnotherWorker) {
  WriteAll("/root/a.txt", "a\n");
  std::string id;
  {
    auto store = workerfiles::Store::Open("/root", "/root/.zanthera/files");
    ASSERT_TRUE(store) << store.error().Message();
    auto local = clientfiles::Local(core::Background(), **store);
    auto jobs = clientfiles::OpenJobs(state_ + "/files");
    ASSERT_TRUE(jobs) << jobs.error().Message();
    auto job = (*jobs)->Create(core::Background(), *local, "wkr_01SOMEONEELSE", "upload", {"a.txt"}, ".", "keep");
    ASSERT_TRUE(job) << job.error().Message();
    id = job->ID;
    local->Close();
    ASSERT_TRUE((*jobs)->Close());
    ASSERT_TRUE((*store)->Close());
  }
  auto run = testutil::RunProgram(ZANTHERA_BINARY, {"files", "job-run", id}, "",
                                  std::vector<std::string>{"HOME=/root", "ZANTHERA_STATE_DIR=" + state_,
                                                           "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/bin"});
  EXPECT_EQ(run.status, 5);
  EXPECT_NE(run.err.find("transfer belongs to a different Worker"), std::string::npos) << run.err;
  auto jobs = Request(R"({"action":"jobs"})");
  ASSERT_EQ(jobs.status, 0) << jobs.err;
  const auto list = nlohmann::json::parse(jobs.out);
  ASSERT_EQ(list.size(), 1u);
  // Left as it was: no error recorded, nothing moved (a queued job without
  // a runner's lease lists as interrupted).
  EXPECT_EQ(list[0]["status"], "interrupted");
  EXPECT_FALSE(list[0].contains("error")) << list[0].dump();
  EXPECT_EQ(list[0]["files"][0]["offset"], 0) << list[0].dump();
  EXPECT_EQ(list[0].value("bytes", -1), 0) << list[0].dump();
  EXPECT_FALSE(std::filesystem::exists(worker_->Home() + "/a.txt"));
}

}  // namespace
}  // namespace zanthera::cmd
