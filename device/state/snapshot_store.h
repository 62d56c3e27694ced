#pragma once
// SnapshotStore: daemon-status.json in a state directory.
//
//   auto store = clientstate::NewSnapshotStore(state_dir, std::chrono::seconds(45))
//                    .WithPrepare(clientstatefile::Prepare(state_dir + "/daemon-status.json"));
//   if (auto s = store.ReadFresh(core::WallNow())) ... s->connection_state ...
//
// The store is a value without a lock: the daemon's publisher serialises its
// writes, and any number of processes read while it replaces the file; the
// atomic rename lets them see one whole record or the previous one.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/err.h"
#include "device/state/snapshot.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientstate {

inline constexpr char kSnapshotFile[] = "daemon-status.json";
// A snapshot file larger than this is not one the daemon wrote.
inline constexpr size_t kMaxSnapshotBytes = size_t{1} << 20;

class SnapshotStore {
 public:
  // A store of `dir`/daemon-status.json whose ReadFresh accepts records at
  // most `fresh_for` old (and at most that far in the future).
  SnapshotStore(std::string dir, std::chrono::seconds fresh_for) : dir_(std::move(dir)), fresh_for_(fresh_for) {}

  // A copy with the hook run on the temporary file before the rename.
  SnapshotStore WithPrepare(securefile::Prepare prepare) const;
  // A copy that calls `after_write` with the path after each successful write.
  SnapshotStore WithAfterWrite(std::function<void(const std::string&)> after_write) const;

  std::string Path() const { return dir_ + "/" + kSnapshotFile; }
  std::chrono::seconds FreshFor() const { return fresh_for_; }

  // Replaces the file atomically (0600, through the prepare hook) with the
  // marshalled record, then calls the after-write callback. Returns the file
  // error; the previous file then stays and the callback is not called.
  [[nodiscard]] core::Result<void> Write(const Snapshot& record) const;

  // The record when the file reads (without following links, at most
  // kMaxSnapshotBytes), decodes, and `now` minus written_at_unix in whole
  // seconds lies within [-fresh_for, fresh_for]. A record dated further in
  // the future than the window is refused: a clock that stepped back must not
  // keep a dead daemon looking alive. Nothing otherwise.
  [[nodiscard]] std::optional<Snapshot> ReadFresh(core::WallTime now) const;

  // Removes the file only when it decodes and its instance_id equals the
  // given, non-empty id, and it is still the file that was read. Returns
  // whether it was removed; never fails.
  bool RemoveIfInstance(const std::string& instance_id) const;

 private:
  std::string dir_;
  std::chrono::seconds fresh_for_;
  securefile::Prepare prepare_;
  std::function<void(const std::string&)> after_write_;
};

// A store without hooks.
SnapshotStore NewSnapshotStore(std::string dir, std::chrono::seconds fresh_for);

}  // namespace zanthera::clientstate
