#pragma once
// The lines in which a Worker describes its data and resources: how Home is
// protected at rest, what backup evidence the platform reported and how old
// it is, and which resource limits are enforced.
//
//   out("data       " + workercontract::StorageLine(info.product_contract()));
//   out("backup     " + workercontract::BackupLine(info.product_contract(),
//                         info.has_backup_status() ? &info.backup_status() : nullptr, core::Now()));
//   out(workercontract::FormatAge(90min));   // "1h30m"
//
// Absent records read as "not reported", never as a failure. Pure
// functions, thread-safe.

#include <chrono>
#include <cstdint>
#include <string>

#include "zanthera/agent/v1/local.pb.h"
#include "zanthera/v1/common.pb.h"

namespace zanthera::workercontract {

// A duration (raised to 0 when negative) as "%dm" under one hour, "%dh%dm"
// under 48 hours, else "%dd%dh"; every part in whole units, cut down.
std::string FormatAge(std::chrono::nanoseconds age);

// "never" for an instant of 0 or less (Unix seconds), else the age of
// `now` minus it and " ago".
std::string AgeOf(int64_t unix_seconds, std::chrono::system_clock::time_point now);

// The storage protection of the contract's data policy (0 when absent) in
// words: legacy host storage, per-Worker encryption, or "not reported".
std::string StorageLine(const v1::WorkerProductContract& contract);

// The backup evidence: the platform copy with its checks when `status`
// reports an independent backup, "not current" with the reason when it
// does not, and without a status what the contract claims.
std::string BackupLine(const v1::WorkerProductContract& contract, const v1::WorkerBackupStatus* status,
                       std::chrono::system_clock::time_point now);

// "%.2f CPU · %d MB memory · %d MB disk · %d processes", only the parts
// that are set; empty when none is.
std::string ResourceLine(const agent::v1::ResourceLimits& limits);

}  // namespace zanthera::workercontract
