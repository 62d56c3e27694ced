// Several processes on one store, as on a Worker: the test program starts
// copies of itself (and sqlite3) on the same Home.
//
//   this process ── WriteUpload, a chunk trickling in for 12 s
//   child 1, 2   ── BeginUpload each, meanwhile: must not wait for that chunk
//   sqlite3      ── holds the write lock for 12 s: BeginUpload fails busy after 10 s

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.h"
#include "platform/sqlite/database.h"
#include "testing/support/wait.h"
#include "worker/files/store.h"
#include "worker/files/store_test.h"

extern char** environ;

namespace zanthera::workerfiles {
namespace {

using namespace std::chrono_literals;
using wftest::Body;
using wftest::kEmptySha;
using wftest::Sha256Hex;

// The child half of BeginsDoNotWaitForASlowChunk: begins one upload on the
// store of ZA_WF_HOME and prints how it went.
TEST(WorkerfilesChild, DISABLED_BeginUpload) {
  const char* home = ::getenv("ZA_WF_HOME");
  const char* target = ::getenv("ZA_WF_TARGET");
  ASSERT_TRUE(home != nullptr && target != nullptr) << "runs only as a child of BeginsDoNotWaitForASlowChunk";
  auto store = Store::Open(home, std::string(home) + "/.zanthera/files");
  ASSERT_TRUE(store) << store.error().Message();
  auto u = (*store)->BeginUpload(target, 0, "", kEmptySha);
  ASSERT_TRUE(u) << u.error().Message();
  std::string line = "BEGUN " + u->ID + "\n";
  ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child StartChild(const std::string& home, const std::string& target) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("ZA_WF_HOME=" + home);
  env.push_back("ZA_WF_TARGET=" + target);
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto pid = core::SpawnProcess(core::SpawnSpec{
      .path = self,
      .argv = {self, "--gtest_also_run_disabled_tests", "--gtest_filter=WorkerfilesChild.DISABLED_BeginUpload"},
      .env = env,
      .stdout_fd = p[1],
      .stderr_fd = p[1]});
  ::close(p[1]);
  EXPECT_TRUE(pid) << pid.error().Message();
  return Child{pid ? *pid : -1, p[0]};
}

// Waits for the child and returns its output; `ok` tells whether it exited 0.
std::string Finish(Child c, bool* ok) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(c.out);
  int status = 0;
  *ok = c.pid > 0 && ::waitpid(c.pid, &status, 0) == c.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

class ProcessesTest : public wftest::StoreTest {};

TEST_F(ProcessesTest, BeginsDoNotWaitForASlowChunk) {
  constexpr size_t kBytes = 60;
  const std::string data(kBytes, 'x');
  auto u = store_->BeginUpload("slow.bin", kBytes, "", Sha256Hex(data));
  ASSERT_TRUE(u);
  // One byte every 200 ms: the chunk takes 12 s, longer than the busy timeout.
  std::atomic<size_t> sent{0};
  BodyReader trickle = [&](char* buf, size_t n) -> core::Result<size_t> {
    if (sent == kBytes || n == 0) return size_t{0};
    std::this_thread::sleep_for(200ms);
    buf[0] = 'x';
    ++sent;
    return size_t{1};
  };
  std::optional<core::Result<Upload>> written;
  std::thread writer([&] { written = store_->WriteUpload(core::Background(), u->ID, 0, trickle); });
  while (sent < 3) std::this_thread::sleep_for(10ms);

  auto t0 = std::chrono::steady_clock::now();
  Child a = StartChild(home_, "from-a");
  Child b = StartChild(home_, "from-b");
  bool a_ok = false, b_ok = false;
  std::string a_out = Finish(a, &a_ok);
  std::string b_out = Finish(b, &b_ok);
  auto took = std::chrono::steady_clock::now() - t0;
  const size_t sent_when_done = sent;
  writer.join();

  EXPECT_TRUE(a_ok) << a_out;
  EXPECT_TRUE(b_ok) << b_out;
  EXPECT_NE(a_out.find("BEGUN "), std::string::npos) << a_out;
  EXPECT_NE(b_out.find("BEGUN "), std::string::npos) << b_out;
  EXPECT_LT(sent_when_done, kBytes) << "the children finished only after the chunk, in "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_TRUE(written.has_value());
  ASSERT_TRUE(*written) << written->error().Message();
  EXPECT_EQ((*written)->Offset, static_cast<int64_t>(kBytes));
  EXPECT_EQ(Sql("SELECT count(*) FROM uploads WHERE committed = 0"), "3");
  EXPECT_TRUE(store_->CommitUpload(u->ID));
}

TEST_F(ProcessesTest, LockHeldPastTheBusyTimeoutFailsWithTheBusyError) {
  if (core::LookPath("sqlite3").empty())
    ZA_SKIP_MISSING() << "sqlite3 is not installed (scripts/bootstrap installs it)";
  const std::string ready = dir_ / "locked";
  auto holder = core::SpawnProcess(core::SpawnSpec{
      .path = "/bin/sh",
      .argv = {"sh", "-c",
               "(echo 'BEGIN IMMEDIATE;'; echo \".shell touch '$1'\"; sleep 12; echo 'COMMIT;') | sqlite3 \"$0\"",
               state_ + "/files.db", ready}});
  ASSERT_TRUE(holder) << holder.error().Message();
  bool locked = testsupport::WaitFor([&] { return wftest::Exists(ready); });
  auto t0 = std::chrono::steady_clock::now();
  auto u = locked ? store_->BeginUpload("late.txt", 0, "", kEmptySha) : core::Result<Upload>(core::Fail("not locked"));
  auto waited = std::chrono::steady_clock::now() - t0;
  ::kill(-*holder, SIGKILL);
  ::waitpid(*holder, nullptr, 0);
  ASSERT_TRUE(locked) << "sqlite3 never took the lock";
  ASSERT_FALSE(u);
  EXPECT_TRUE(sqlite::IsBusy(u.error())) << u.error().Message();
  EXPECT_GE(waited, 9500ms);
  // Nothing of the refused begin is left: no staging file, no row.
  EXPECT_EQ(Sql("SELECT count(*) FROM uploads"), "0");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_)) files += e.path().filename() != ".zanthera";
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace zanthera::workerfiles
