// `files` from a device to a real Worker over SSH, as the program runs it:
//
//   device namespace (this test, private /root)       Worker namespace 10.64.0.2
//   zanthera files request ──pinned SSH, user zanthera─▶ sshd :22 (testing/workersshd)
//   zanthera files job-run (detached)                    za files transport (this program as za)
//   fakecontrol 127.0.0.1 (ListWorkers)                  Worker home: <dir>/worker/home

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// The job list and the status of job `id` in it.
std::string JobStatus(const std::string& list, const std::string& id) {
  for (const auto& j : nlohmann::json::parse(list)) {
    if (j["id"] == id) return j["status"];
  }
  return "absent";
}

// A runner killed mid-transfer leaves a lease naming a process that is
// gone: "run" starts a runner that takes the job at once and finishes it.
// While the runner still exists (stopped here), "run" says so and exits 7.
TEST_F(FilesWithWorker, LeaseTakeoverAfterAKilledRunner) {
  {
    std::ofstream big("/root/big.bin", std::ios::binary);
    std::string block(1 << 20, 'b');
    for (int i = 0; i < 256; ++i) {
      block[0] = static_cast<char>(i);
      big << block;
    }
  }
  auto made = Request(
      R"({"action":"transfer","direction":"upload","paths":["/root/big.bin"],"destination":".","policy":"keep"})");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = nlohmann::json::parse(made.out)["id"];
  const std::string db = state_ + "/files/transfers.db";
  pid_t runner = 0;
  for (int i = 0; i < 2000 && runner <= 0; ++i) {
    auto out = core::RunCombinedOutput(core::Background(),
                                       core::Command{.argv = {"sqlite3", db, "select holder_pid from jobs"}});
    runner = out ? static_cast<pid_t>(std::atoll(out->c_str())) : 0;
    if (runner <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(runner, 0) << "no runner took the job";
  // Stopped outside a write of its own, so that the others can write.
  bool stopped = false;
  for (int i = 0; i < 200 && !stopped; ++i) {
    ASSERT_EQ(::kill(runner, SIGSTOP), 0);
    auto probe = core::RunCombinedOutput(core::Background(), core::Command{.argv = {"sqlite3", "-cmd", ".timeout 200",
                                                                                    db, "BEGIN IMMEDIATE; ROLLBACK;"}});
    stopped = probe && probe->empty();
    if (!stopped) {
      ASSERT_EQ(::kill(runner, SIGCONT), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_TRUE(stopped) << "the runner never left the database alone";

  const std::string control = R"({"action":"job-control","job_action":"run","job_id":")" + id + "\"}";
  auto busy = Request(control);
  EXPECT_EQ(busy.status, 7) << busy.err;
  EXPECT_NE(busy.err.find("another runner is working on this transfer"), std::string::npos) << busy.err;
  auto listed = Request(R"({"action":"jobs"})");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(JobStatus(listed.out, id), "interrupted");

  ASSERT_EQ(::kill(runner, SIGKILL), 0);
  for (int i = 0; i < 500 && JobStatus(Request(R"({"action":"jobs"})").out, id) != "interrupted"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(JobStatus(Request(R"({"action":"jobs"})").out, id), "interrupted");

  const auto started = std::chrono::steady_clock::now();
  auto run = Request(control);
  ASSERT_EQ(run.status, 0) << run.err;
  std::string status;
  for (int i = 0; i < 600 && status != "completed" && status != "failed"; ++i) {
    status = JobStatus(Request(R"({"action":"jobs"})").out, id);
    if (status != "completed") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, "completed");
  // Well inside the lease's 360 s: nobody waited it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
  auto same = core::RunCombinedOutput(core::Background(),
                                      core::Command{.argv = {"cmp", "/root/big.bin", worker_->Home() + "/big.bin"}});
  EXPECT_TRUE(same) << same.error().Message();
}

// Two abandoned 2 GiB uploads fill the Worker's staging space; the refusal
// says where they are listed, and `files` lists and cancels them through
// the relayed API, which makes room again.
TEST_F(FilesWithWorker, UnfinishedUploadsListedAndCancelled) {
  auto remote = clientfiles::Remote(core::Background(), clientssh::Target{kFilesWorkerID, workersshd::kWorkerIP,
                                                                          state_ + "/id_ed25519", worker_->Pin()});
  ASSERT_TRUE(remote) << remote.error().Message();
  auto begin = [&](const std::string& path, int64_t size) {
    core::ordered_json body = {{"Path", path}, {"Size", size}, {"SHA256", std::string(64, 'a')}};
    core::ordered_json out;
    return (*remote)->JSON(core::Background(), "POST", "/v1/uploads", &body, &out);
  };
  ASSERT_TRUE(begin("a.bin", int64_t{2} << 30));
  ASSERT_TRUE(begin("b.bin", int64_t{2} << 30));
  auto full = begin("c.bin", 1);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().Message().find("zanthera files uploads"), std::string::npos) << full.error().Message();

  const std::vector<std::string> env = {"HOME=/root", "ZANTHERA_STATE_DIR=" + state_,
                                        "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/bin"};
  auto listed = testutil::RunProgram(ZANTHERA_BINARY, {"files", "uploads"}, "", env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto uploads = nlohmann::json::parse(listed.out);
  ASSERT_EQ(uploads.size(), 2u) << listed.out;
  EXPECT_EQ(uploads[0]["path"], "a.bin");
  EXPECT_EQ(uploads[0]["size"], int64_t{2} << 30);
  EXPECT_EQ(uploads[1]["path"], "b.bin");
  EXPECT_GT(uploads[1]["created"].get<int64_t>(), 0);
  auto relayed = Request(R"({"action":"api","side":"worker","method":"GET","endpoint":"/v1/uploads"})");
  ASSERT_EQ(relayed.status, 0) << relayed.err;
  EXPECT_EQ(nlohmann::json::parse(relayed.out), uploads);
  // Begun by a transfer job only: the relay starts none.
  auto refused = Request(R"({"action":"api","side":"worker","method":"POST","endpoint":"/v1/uploads","body":{}})");
  EXPECT_EQ(refused.status, 5);
  EXPECT_NE(refused.err.find("invalid file request"), std::string::npos) << refused.err;

  const std::string first = uploads[0]["id"], second = uploads[1]["id"];
  auto cancel = testutil::RunProgram(ZANTHERA_BINARY, {"files", "cancel-upload", first}, "", env);
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  auto deleted =
      Request(R"({"action":"api","side":"worker","method":"DELETE","endpoint":"/v1/uploads/)" + second + "\"}");
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  auto gone = testutil::RunProgram(ZANTHERA_BINARY, {"files", "cancel-upload", second}, "", env);
  EXPECT_EQ(gone.status, 5);
  auto after = testutil::RunProgram(ZANTHERA_BINARY, {"files", "uploads"}, "", env);
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(nlohmann::json::parse(after.out).size(), 0u) << after.out;
  // Their staging files went with them.
  EXPECT_FALSE(std::filesystem::exists(worker_->Home() + "/.za-upload-" + first));
  EXPECT_FALSE(std::filesystem::exists(worker_->Home() + "/.za-upload-" + second));
  EXPECT_TRUE(begin("c.bin", 1));
  (*remote)->Close();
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
