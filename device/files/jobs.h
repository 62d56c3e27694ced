#pragma once
// Jobs: transfer jobs between this device's home and the Worker's, kept in
// transfers.db and run by detached runners, at most two at a time.
//
//   ZA_ASSIGN_OR_RETURN(auto jobs, clientfiles::OpenJobs(state_dir + "/files"));
//   ZA_ASSIGN_OR_RETURN(Job job, jobs->Create(ctx, *local, worker_id, "upload", {"docs"}, "inbox", "keep"));
//   ZA_RETURN_IF_ERROR(jobs->Run(ctx, job.ID, worker_id, *local, *remote));   // in the runner
//
// Both directions write through a resumable upload into the destination
// store: a job survives pauses, failures and restarts, done files are
// passed over and a begun upload continues from the destination's offset.
//
//   stored:   queued ─claim─> transferring ⇄ verifying ─> completed
//                                  └──── any error (pause, cancel) ───> failed
//   shown:    + paused / cancelled (desired), interrupted (lease lapsed or its runner gone)
//
// A runner holds a job's lease (now + 360 s, renewed at every check) and
// resets it to 0 however it stops. The lease names its holder by process id
// and start time: a holder that no longer runs (killed, crashed, the machine
// restarted) holds nothing, and the next runner takes the job at once. Cancelling withdraws the job's staged
// uploads from the destination (pausing keeps them). Database operations
// do not follow the caller's context: a failure and the lease reset are
// written after the context ended.
//
// Thread-safety: one Jobs per process; its database connection serialises
// it. Several processes share the file (WAL, a 5 s busy wait).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/json.h"
#include "device/files/client.h"

namespace zanthera::sqlite {
class Database;
}  // namespace zanthera::sqlite

namespace zanthera::clientfiles {

inline constexpr int64_t kLeaseSeconds = 360;
inline constexpr size_t kMaxVisits = 10000;
inline constexpr int64_t kMaxFileSize = int64_t{2} << 30;
inline constexpr size_t kPiece = 4 << 20;

struct TransferFile {
  std::string Source;
  std::string Target;
  std::string Version;
  int64_t Size = 0;
  std::string UploadID;
  int64_t Offset = 0;
  bool Done = false;
};

struct Job {
  std::string ID;
  std::string WorkerID;
  std::string Direction;
  std::string Name;
  std::string Policy;
  std::string Status;
  std::string Error;
  std::vector<TransferFile> Files;
  std::vector<std::string> Directories;
  int64_t Bytes = 0;
  int64_t Total = 0;
  int64_t Updated = 0;
};

core::ordered_json ToJSON(const Job& job);
[[nodiscard]] core::Result<Job> DecodeJob(const core::ordered_json& j);

// claim's failure while a runner that still runs holds the job's lease:
// "another runner is working on this transfer".
const core::Err& AnotherRunner();

// The payload of check's failure: what the user asked for instead of "run".
struct StopRequested {
  std::string desired;  // "pause" or "cancel"
};

class Jobs {
 public:
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  [[nodiscard]] core::Result<void> Close();

  // A new job: checks (in this order) the direction, the policy, 1 to 100
  // sources; then visits every source and folder on `source` (hidden
  // entries included, at most 10000 visits, files up to 2 GiB). A listed
  // name that is not one plain element, or a target outside `destination`,
  // fails it with "invalid file request". Saved only when it all succeeds.
  [[nodiscard]] core::Result<Job> Create(const core::Context& ctx, Client& source, const std::string& worker_id,
                                         const std::string& direction, const std::vector<std::string>& sources,
                                         const std::string& destination, const std::string& policy);
  // Stamps `updated` and saves the body (desired and lease untouched).
  [[nodiscard]] core::Result<void> Put(Job& job);
  [[nodiscard]] core::Result<Job> Get(const std::string& id);
  // The 100 created last, newest first, with displayed statuses.
  [[nodiscard]] core::Result<std::vector<Job>> List();
  // "run", "pause" or "cancel" ("invalid transfer action"; "transfer not
  // found").
  [[nodiscard]] core::Result<void> Control(const std::string& id, const std::string& action);
  // Claims the job and moves its files from `source` to `destination`:
  // each file hashed, begun, then sent in 4 MiB pieces, and committed. A
  // piece goes out while the reply to the one before is outstanding (at
  // most two requests on the connection; a file's first piece alone), at
  // that one's end; replies are handled in order. The source is read one
  // piece ahead on a second thread (two 4 MiB buffers; on the caller's
  // thread when none can be started). A reply whose offset is not the end
  // of its piece stops the job with "the destination's offset moved by
  // other than the piece sent", and no misaligned byte is written: a piece
  // sent after it already carries that piece's end as its offset, which the
  // destination, at another offset, refuses.
  // Any reply other than the piece's success, or a pause or cancel seen
  // before the next piece, stops the sending; what is outstanding is
  // handled first, and a reply left unread goes with the connection.
  [[nodiscard]] core::Result<void> Run(const core::Context& ctx, const std::string& id, const std::string& worker_id,
                                       Client& source, Client& destination);

  // Whether a runner that still runs holds the lease of job `id` (false for
  // an unknown job).
  [[nodiscard]] core::Result<bool> Held(const std::string& id);

  // Takes the lease of `id` for this process: AnotherRunner() while a live
  // runner holds it, "two transfers are already running" when two other
  // live runners hold theirs, "transfer is active or paused" unless the job
  // is to run.
  [[nodiscard]] core::Result<void> claim(const std::string& id);
  [[nodiscard]] core::Result<void> check(const std::string& id);

 private:
  friend core::Result<std::unique_ptr<Jobs>> OpenJobs(const std::string& dir);
  Jobs() = default;
  [[nodiscard]] core::Result<void> RunClaimed(const core::Context& ctx, Job& job, Client& source, Client& dest);
  [[nodiscard]] core::Result<void> SendFile(const core::Context& ctx, Job& job, TransferFile& f, Client& source,
                                            Client& dest);
  // The pieces of `f` from its offset, read from `body`, on one pipeline of `dest`.
  [[nodiscard]] core::Result<void> SendPieces(const core::Context& ctx, Job& job, TransferFile& f, Reply& body,
                                              Client& dest);
  void Withdraw(Job& job, Client& dest);
  // Put for what only shows progress (a piece's offset and bytes, a file's
  // status): a commit the disk need not have before the job goes on. A
  // power cut may take it back to an earlier one; a new run takes each
  // file's offset from the destination anyway.
  [[nodiscard]] core::Result<void> PutProgress(Job& job);
  [[nodiscard]] core::Result<void> Save(Job& job, bool synced);

  std::unique_ptr<sqlite::Database> db_;
};

// Opens (creating it and its missing parents, 0700) transfers.db in `dir`.
[[nodiscard]] core::Result<std::unique_ptr<Jobs>> OpenJobs(const std::string& dir);

namespace detail {
// The job's identifier's 24 random bytes.
extern core::Seam<core::Result<void>(unsigned char* out, size_t n)> JobRandom;
// What tells process `pid` from any other that had or will have its id:
// the machine's boot id and the process's start time ("" when no such
// process runs; a zombie has ended).
extern core::Seam<std::string(int64_t pid)> ProcessIdentity;
// The base name (path.Base) and the cleaned slash join (path.Join).
std::string Base(const std::string& p);
std::string Join(const std::string& dir, const std::string& name);
// "report.pdf" → "report (2).pdf"; ".env" → " (2).env"; "notes" → "notes (2)".
std::string Numbered(const std::string& base, int n);
}  // namespace detail

}  // namespace zanthera::clientfiles
