// A state directory on a file system with no room left: the small files
// keep their last content, a disconnect still sticks, and status and doctor
// name the disk instead of showing a start that never ends.
//
//   test ── mount -t tmpfs size=256k ──▶ <tmp>/state ── filler ──▶ ENOSPC
//        └─ zanthera status|doctor|disconnect --state <tmp>/state

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "cmd/zanthera/daemon/loop_state.h"
#include "core/clock.h"
#include "device/daemon/artifacts.h"
#include "device/state/intent.h"
#include "device/statefile/statefile.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using testsupport::ReadAll;

class FullStateDir : public ::testing::Test {
 protected:
  // GoogleTest calls TearDown even when SetUp skips or fails an assertion, so mounted_ is set only
  // once mount has succeeded. Without it, TearDown would try to unmount a plain directory.
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "mounting a small tmpfs needs root";
    state_ = tmp_ / "state";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", state_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH lets the unmount go through even if some process still holds a file open there.
    // It runs before the fixture's members are destroyed, so the mount is detached by the time
    // tmp_ goes away.
    if (mounted_) ::umount2(state_.c_str(), MNT_DETACH);
  }

  // Fills the file system until a write fails for space.
  void Fill() {
    const std::string path = state_ + "/filler";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    // 1000 blocks of 4096 bytes are about 4 MB against a 256 KiB mount, so the loop ends on a
    // failed write long before its bound. The flush after each block brings ENOSPC up here instead
    // of leaving it in the stdio buffer.
    for (int i = 0; i < 1000; ++i) {
      if (std::fwrite(block.data(), 1, block.size(), f) != block.size() || std::fflush(f) != 0) break;
    }
    std::fclose(f);
    // Proves the precondition the tests rest on: an 8 KiB atomic write has to fail now.
    ASSERT_FALSE(clientstatefile::AtomicWrite(state_ + "/probe", std::string(8192, 'x'), 0600))
        << "the disk is not full";
  }

  testsupport::TempDir tmp_;
  std::string state_;
  bool mounted_ = false;
};

TEST_F(FullStateDir, TheInterfaceRecordKeepsItsLastName) {
  deviceLoopState st;
  st.stateDir = state_;
  st.interfaceName = "za0";
  recordInterfaceName(st);
  ASSERT_EQ(ReadAll(clientdaemon::InterfacePath(state_)), "za0");
  Fill();
  st.interfaceName = "za1";
  recordInterfaceName(st);
  EXPECT_EQ(ReadAll(clientdaemon::InterfacePath(state_)), "za0") << "the failed write emptied the record";
  // The in-memory name must still match the file, not the name that could not be written.
  EXPECT_EQ(st.recordedInterface, "za0");
}

TEST_F(FullStateDir, ADisconnectSticks) {
  const clientstate::IntentStore store(state_);
  clientstate::Intent connected;
  connected.connected = true;
  connected.iface = "za0";
  ASSERT_TRUE(store.Write(core::WallNow(), connected));
  Fill();
  // Connecting again cannot be recorded, and the record stays as it was.
  EXPECT_FALSE(store.Write(core::WallNow(), connected));
  // Confirms the starting point; otherwise the last check could pass without the disconnect having
  // changed anything.
  ASSERT_TRUE(clientstate::Wants(store.Read(), core::WallNow()));

  // Runs the real binary as its own process, so the intent it leaves behind is read back from
  // disk.
  auto r = testutil::RunProgram(ZANTHERA_BINARY, {"disconnect", "--state", state_, "--device", "zq1full0"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("could not record the disconnect intent"), std::string::npos) << r.out;
  EXPECT_FALSE(clientstate::Wants(store.Read(), core::WallNow())) << ReadAll(store.Path());
}

TEST_F(FullStateDir, StatusAndDoctorNameTheDisk) {
  Fill();
  auto status = testutil::RunProgram(ZANTHERA_BINARY, {"status", "--state", state_, "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto doc = nlohmann::json::parse(status.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << status.out;
  // The checks inside the loop run only for a matching condition, so without this flag a missing
  // condition would pass unnoticed.
  bool named = false;
  for (const auto& c : doc["data"]["conditions"]) {
    if (c["code"] == "state-dir-full") {
      named = true;
      EXPECT_EQ(c["title"], "state directory is full");
      EXPECT_EQ(c["severity"], "blocking");
    }
  }
  EXPECT_TRUE(named) << status.out;
  auto text = testutil::RunProgram(ZANTHERA_BINARY, {"status", "--state", state_});
  EXPECT_NE(text.out.find("state directory is full"), std::string::npos) << text.out;
  auto doctor = testutil::RunProgram(ZANTHERA_BINARY, {"doctor", "--state", state_});
  // Joins both output streams, so the test does not depend on which one doctor writes the finding
  // to.
  EXPECT_NE((doctor.out + doctor.err).find("state directory is full"), std::string::npos) << doctor.out << doctor.err;
}

}  // namespace
}  // namespace zanthera::cmd
