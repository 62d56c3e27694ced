// The file client and a transfer job against a real sshd whose `za` serves
// the private file API for "files transport":
//
//   device namespace (this test, the runner) 10.64.0.1 ──veth── Worker namespace 10.64.0.2
//   Local store on <dir>/device ── Remote ── ssh ──────────────  sshd :22 ── za files transport
//                                                                 (workerfiles_stdio_serve "$HOME")

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.h"
#include "device/files/client.h"
#include "device/files/client_test.h"
#include "device/files/jobs.h"
#include "device/ssh/target.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/workersshd/worker_sshd.h"
#include "worker/files/store_test.h"

namespace zanthera::clientfiles {
namespace {

using namespace std::chrono_literals;

using workerfiles::wftest::RunProgram;

// Every test gets a fresh fixture, and so its own directories, key pair and sshd. The tests need
// this: one restarts the Worker with another `za`, and another compares whole trees under its
// home.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root: sshd runs in namespaces of its own";
    if (::access("/usr/sbin/sshd", X_OK) != 0) ZA_SKIP_MISSING() << "sshd (openssh-server) is not installed";
    state_ = dir_ / "state";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", state_ + "/id_ed25519"});
    std::string pub = testsupport::ReadAll(state_ + "/id_ed25519.pub");
    // Trims the newline that ssh-keygen writes. If nothing but blanks were read, npos + 1 wraps to
    // 0 and the whole string is erased.
    pub.erase(pub.find_last_not_of(" \n") + 1);
    workersshd::Options opts;
    opts.authorized_key = pub;
    // A shell body that answers one command only. exec puts the server in the shell's place, so
    // the stream and the exit status are the server's own; $HOME is left for that shell to expand.
    // Other arguments exit with 2.
    opts.programs["za"] = std::string("if [ \"$1 $2\" = 'files transport' ]; then exec ") + WORKERFILES_STDIO_SERVE +
                          " \"$HOME\"; fi\necho \"unknown command $*\" >&2\nexit 2";
    auto w = workersshd::WorkerSSHD::Start(dir_ / "worker", opts);
    ASSERT_TRUE(w) << w.error().Message();
    worker_ = std::move(*w);
    // Built after Start, because the pin comes from the running server.
    target_ = clientssh::Target{"wkr_01TEST", workersshd::kWorkerIP, state_ + "/id_ed25519", worker_->Pin()};
    device_ = dir_ / "device";
    ASSERT_EQ(::mkdir(device_.c_str(), 0755), 0);
  }

  // Members are destroyed in reverse order, so the Worker goes before the directory it was started
  // in.
  testsupport::TempDir dir_;
  std::string state_, device_;
  std::unique_ptr<workersshd::WorkerSSHD> worker_;
  clientssh::Target target_;
};

// Runs the same session twice, once ended by Close and once by its context, and expects a single
// close of the SSH connection either way.
TEST_F(RemoteTest, ReadsAndClosesTheConnectionOnce) {
  const std::string wfile = worker_->Home() + "/hello.txt";
  testsupport::WriteAll(wfile, "hello from the worker");
  // The test runs as root, so the file is handed to the Worker's user.
  ASSERT_EQ(::chown(wfile.c_str(), worker_->UID(), worker_->UID()), 0);
  std::atomic<int> closes{0};
  // Counts each close and still performs it, since the real connection has to end. The counter is
  // atomic because a close caused by the context may run on another thread.
  core::ScopedOverride count(detail::CloseSSH, [&](ssh::Client& c) {
    ++closes;
    c.Close();
  });
  for (bool by_context : {false, true}) {
    SCOPED_TRACE(by_context ? "context ended first" : "closed twice");
    closes = 0;
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto client = Remote(ctx, target_);
    ASSERT_TRUE(client) << client.error().Message() << worker_->Log();
    auto l = (*client)->List(ctx, "", false);
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_EQ(l->Entries.size(), 1u);
    // Offset 6 skips "hello ", which leaves "from the worker". The version from the listing ties
    // the read to the file just listed.
    auto r = (*client)->Read(ctx, "hello.txt", l->Entries[0].Version, 6);
    ASSERT_TRUE(r) << r.error().Message();
    auto got = cftest::ReadBody(**r);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "from the worker");
    auto missing = (*client)->Read(ctx, "nothing.txt", "", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(StatusOf(missing.error()), 404);
    if (by_context) {
      cancel();
      // Uses the background context, so the failure must come from the closed connection and not
      // from a cancelled call.
      EXPECT_FALSE((*client)->List(core::Background(), "", false));  // the connection is gone
    }
    (*client)->Close();
    (*client)->Close();
    // In the context pass this covers three triggers, the cancel and two calls to Close. In the
    // other pass the cancel comes after the count and cannot add to it.
    EXPECT_EQ(closes.load(), 1);
    cancel();
  }
}

// A Worker whose `za` is missing or fails ends the stream before any reply:
// the failure says how the command ended, not only that the stream did.
TEST_F(RemoteTest, AWorkerWhoseCommandEndsFirstSaysHowItEnded) {
  const struct {
    const char* name;
    std::optional<std::string> za;  // the program's body; none: no `za` at all
    const char* want;
  } cases[] = {
      {"no za", std::nullopt, "the Worker has no `za` command (\"za files transport\" exited 127, command not found)"},
      {"za fails", "echo 'za: no agent' >&2\nexit 3", "\"za files transport\" on the Worker exited 3: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workersshd::Options opts;
    opts.authorized_key = testsupport::ReadAll(state_ + "/id_ed25519.pub");
    if (c.za) {
      opts.programs["za"] = *c.za;
    } else {
      std::filesystem::remove(dir_ / "worker/bin/za");  // a restart keeps the programs it does not rewrite
    }
    ASSERT_TRUE(worker_->Restart(false, opts));
    // Connecting has to succeed even with a broken `za`, because sshd itself is fine. The failure
    // shows on the first request, the List below.
    auto client = Remote(core::Background(), target_);
    ASSERT_TRUE(client) << client.error().Message() << worker_->Log();
    auto l = (*client)->List(core::Background(), "", false);
    ASSERT_FALSE(l);
    // rfind from position 0 is a prefix test, so text after the wanted words, such as what the
    // command printed, may vary.
    EXPECT_EQ(l.error().Message().rfind(c.want, 0), 0u) << l.error().Message();
    (*client)->Close();
  }
}

// Creates a job in this process, lets one runner process start it, kills that runner partway, and
// expects a second one to finish from the job's stored state.
TEST_F(RemoteTest, AnUploadSurvivesAKilledRunner) {
  // The tree: a 200 MiB file, a small one, an empty folder.
  ASSERT_EQ(::mkdir((device_ + "/tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((device_ + "/tree/empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((device_ + "/tree/sub").c_str(), 0755), 0);
  testsupport::WriteAll(device_ + "/tree/sub/small.txt", "small\n");
  {
    std::ofstream big(device_ + "/tree/big.bin", std::ios::binary);
    // The fixed seed gives the same bytes on every run. Each pass below refills the block, 131072
    // values of 8 bytes, so no two stretches of the file are meant to repeat.
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (int i = 0; i < 200; ++i) {
      for (auto& v : block) v = rng();
      big.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const std::string jobs_dir = state_ + "/files";
  std::string job_id;
  {
    // The store and the job database are opened in this inner scope so that they are closed before
    // a runner opens them. Only the job's ID outlives it.
    auto store = workerfiles::Store::Open(device_, device_ + "/.zanthera/files");
    ASSERT_TRUE(store) << store.error().Message();
    auto local = Local(core::Background(), **store);
    auto jobs = OpenJobs(jobs_dir);
    ASSERT_TRUE(jobs);
    auto job = (*jobs)->Create(core::Background(), *local, target_.WorkerID, "upload", {"tree"}, ".", "keep");
    ASSERT_TRUE(job) << job.error().Message();
    job_id = job->ID;
    local->Close();
  }
  auto run = [&]() -> pid_t {
    auto pid = core::SpawnProcess(core::SpawnSpec{
        .path = CLIENTFILES_JOB_RUN,
        .argv = {"clientfiles_job_run", jobs_dir, job_id, clientssh::EncodeTarget(target_), device_},
        .stderr_fd = 2,
    });
    // EXPECT, not ASSERT: a fatal assertion returns void, which a lambda returning pid_t cannot
    // do. A failed spawn yields -1, which the callers reject.
    EXPECT_TRUE(pid) << pid.error().Message();
    return pid.value_or(-1);
  };
  const std::string db = jobs_dir + "/transfers.db";
  // Progress is read from outside the runner with the sqlite3 program. atoll turns an empty or
  // null result into 0, so a job with no progress yet counts as zero bytes.
  auto bytes = [&] {
    return std::atoll(RunProgram({"sqlite3", db, "select json_extract(body,'$.bytes') from jobs"}).c_str());
  };

  // The first runner is killed once some pieces, not all, arrived.
  pid_t first = run();
  // Must stop the test before the kill below, since kill with a pid of -1 signals every process
  // that root can reach.
  ASSERT_GT(first, 0);
  // Waits for 8 MiB, with 3000 sleeps of 20 ms, so at least a minute passes before it gives up.
  // The assertion after it tells progress from a timeout.
  for (int i = 0; i < 3000 && bytes() < (8 << 20); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(bytes(), 8 << 20);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  int status = 0;
  // Reaps the runner before the next one starts; an unreaped child would still hold its pid and
  // could pass for a live process.
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Proves that the kill landed mid-transfer. Had all 200 MiB arrived, the second run would show
  // nothing about resuming.
  EXPECT_LT(bytes(), 200 << 20);
  // Its lease names a process that is gone: the next runner takes it at once.
  pid_t second = run();
  ASSERT_GT(second, 0);
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << worker_->Log();
  // diff -r prints nothing for equal trees and names entries found on one side only, so this
  // covers the empty folder as well as the contents.
  EXPECT_EQ(RunProgram({"diff", "-r", device_ + "/tree", worker_->Home() + "/tree"}), "");
  // One row, since the first run's job was continued and not replaced, with its lease back at 0.
  EXPECT_EQ(RunProgram({"sqlite3", db, "select desired,lease,json_extract(body,'$.status') from jobs"}),
            "run|0|completed\n");
}

}  // namespace
}  // namespace zanthera::clientfiles
