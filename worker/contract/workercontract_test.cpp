/*
 * Pins the exact text of each line function by comparing whole strings, so a change of wording,
 * spacing or rounding fails here. Tests that involve ages pass a fixed `now` and derive their
 * stamps from it by subtraction, which keeps the results independent of the real clock. Several
 * tests build up one message step by step, so the order of their statements matters.
 */
#include "worker/contract/workercontract.h"

#include <limits>

#include <gtest/gtest.h>

namespace zanthera::workercontract {
namespace {

using namespace std::chrono_literals;

// The cases sit on both sides of each change of unit, one second or minute before it and exactly
// on it, to show that the limits belong to the larger unit and that parts are cut, not rounded.
TEST(FormatAge, UnitsChangeAtTheHourAndAtTwoDays) {
  struct Case {
    std::chrono::nanoseconds age;
    std::string want;
  };
  const Case cases[] = {
      {-5min, "0m"},
      {0s, "0m"},
      {59s, "0m"},
      {59min + 59s, "59m"},
      {1h, "1h0m"},
      {90min, "1h30m"},
      {47h + 59min, "47h59m"},
      {47h + 59min + 59s, "47h59m"},
      {48h, "2d0h"},
      {49h + 59min, "2d1h"},
      {24h * 400 + 5h, "400d5h"},
  };
  for (const auto& c : cases) {
    // Adds the wanted text to a failure message, since the cases share one EXPECT_EQ line.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatAge(c.age), c.want);
  }
}

// Covers both ends of the stamp's range: 0 and -1 mean no instant, while the largest int64_t must
// go through the subtraction and the conversion to nanoseconds without overflow.
TEST(AgeOf, NeverForNoInstant) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'600'000));
  EXPECT_EQ(AgeOf(0, now), "never");
  EXPECT_EQ(AgeOf(-1, now), "never");
  EXPECT_EQ(AgeOf(1'767'600'000 - 3600, now), "1h0m ago");
  EXPECT_EQ(AgeOf(1'767'600'000 + 60, now), "0m ago");                   // a stamp from the future is no age
  EXPECT_EQ(AgeOf(std::numeric_limits<int64_t>::max(), now), "0m ago");  // nor one past every clock
}

TEST(StorageLine, ByProtection) {
  v1::WorkerProductContract contract;
  EXPECT_EQ(StorageLine(contract), "Home storage protection was not reported; Zanthera does not claim encryption.");
  contract.mutable_data()->set_storage_protection(v1::WORKER_STORAGE_PROTECTION_LEGACY_HOST_STORAGE);
  EXPECT_EQ(StorageLine(contract), "Home uses legacy host storage; per-Worker encryption at rest is not active.");
  contract.mutable_data()->set_storage_protection(v1::WORKER_STORAGE_PROTECTION_PER_WORKER_ENCRYPTED);
  EXPECT_EQ(StorageLine(contract), "Home is encrypted at rest with a separate key for this Worker.");
  // A number without a name in the enum must fall to the default wording, the same one an empty
  // contract gets.
  contract.mutable_data()->set_storage_protection(static_cast<v1::WorkerStorageProtection>(7));
  EXPECT_EQ(StorageLine(contract), "Home storage protection was not reported; Zanthera does not claim encryption.");
}

// The contract still claims an independent backup in the last two checks, which shows that a
// status, once given, decides the form by itself.
TEST(BackupLine, ThreeForms) {
  const int64_t now_unix = 1'767'600'000;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(now_unix));
  v1::WorkerProductContract contract;
  EXPECT_EQ(BackupLine(contract, nullptr, now), "independent backup has not been reported");
  contract.mutable_data()->set_independent_backup(true);
  EXPECT_EQ(BackupLine(contract, nullptr, now), "independent backup (no readings reported)");

  v1::WorkerBackupStatus status;
  status.set_independent_backup(true);
  // 2 * 3600 + 5 * 60 = 7500 seconds, or 125 minutes, hence "2h5m".
  status.set_latest_success_unix(now_unix - 2 * 3600 - 5 * 60);
  status.set_destination("eu-backup-2");
  // 50 hours is past the 48-hour limit, so it reads as 50 / 24 = 2 days and 50 % 24 = 2 hours. The
  // restore drill stays unset to give "never".
  status.set_latest_integrity_check_unix(now_unix - 50 * 3600);
  EXPECT_EQ(BackupLine(contract, &status, now),
            "platform copy 2h5m ago to eu-backup-2; integrity checked 2d2h ago; restore drill never");

  // independent_backup is left at its default of false, which selects the "not current" form.
  v1::WorkerBackupStatus stale;
  stale.set_reason("copy overdue");
  stale.set_restore_drill_unix(now_unix - 59 * 60);
  EXPECT_EQ(BackupLine(contract, &stale, now), "not current (copy overdue); last copy never, restore drill 59m ago");
}

TEST(ResourceLine, OnlyThePartsThatAreSet) {
  agent::v1::ResourceLimits limits;
  EXPECT_EQ(ResourceLine(limits), "");
  limits.set_proc_limit(512);
  EXPECT_EQ(ResourceLine(limits), "512 processes");
  limits.set_cpu_cores(1.5);
  limits.set_mem_limit_mb(2048);
  limits.set_disk_limit_mb(20480);
  // Usage is set next to the limits to show that it does not reach the line.
  limits.set_mem_used_mb(99);
  EXPECT_EQ(ResourceLine(limits), "1.50 CPU · 2048 MB memory · 20480 MB disk · 512 processes");
  // A negative core count and a process limit put back to 0 both vanish, and the separators close
  // up around the parts that remain.
  limits.set_cpu_cores(-1);
  limits.set_proc_limit(0);
  EXPECT_EQ(ResourceLine(limits), "2048 MB memory · 20480 MB disk");
}

}  // namespace
}  // namespace zanthera::workercontract
