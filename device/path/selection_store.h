#pragma once
// SelectionStore: path-selection.json in the state directory, which carries
// each peer's current carrier endpoint and the rotation statistics across
// daemon restarts.
//
//   clientpath::SelectionStore store(state_dir, &state);
//   if (auto r = store.Load(); !r) log("load path selection: %v (starting from the compiled pool order)");
//   ...after every pass:
//   if (auto r = store.Remember(&applied); !r) log("save path selection: %v");
//
// The file is one compact JSON object followed by a newline:
//   {"version":2,"selected":{"<node ref>":"<identity>",...},"rotations_total":N,
//    "reconnects_total":N,"last_reason":N,"last_at_unix":N}
// with the keys of "selected" in byte order and each statistic left out when
// 0. Version 1 files (only "selected") are read and rewritten as version 2
// on the next Remember; other versions are ignored. The file is read with a
// bound and without following a link, and replaced atomically with mode
// 0600 (a link planted in its place is replaced, never followed).
//
// The loaded selection moves no peer by itself: ReconciledRotation of the
// state uses it for peers not applied yet.
//
// Belongs to the daemon's main task, like the State it writes into; the
// atomic replace keeps readers in other processes from seeing a partial file.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/err.h"
#include "device/networkpolicy/wireguard.h"
#include "device/path/state.h"
#include "device/statefile/state_dir.h"

namespace zanthera::clientpath {

inline constexpr std::string_view kSelectionFile = "path-selection.json";

// The compact encoding of a selection with the statistics (null: none), as
// the file holds it but without the final newline.
std::string EncodeSelection(const std::map<std::string, std::string>& selected, const TransitionStats* stats);

class SelectionStore {
 public:
  // Replaces the file `name` in the state directory with `data` and `mode`.
  using Writer = std::function<core::Result<void>(std::string_view name, std::string_view data, mode_t mode)>;

  // The store of `dir` for `state` (not owned; it must outlive the store),
  // writing through the directory's atomic replace.
  SelectionStore(clientstatefile::StateDir dir, State* state);
  // The same with another writer (null: the store cannot write).
  SelectionStore(clientstatefile::StateDir dir, State* state, Writer writer);

  // Reads the file into the state's Selected (and, for version 2, its
  // statistics). A missing file is no error and changes nothing; a file that
  // cannot be read or decoded is an error and changes nothing.
  [[nodiscard]] core::Result<void> Load();

  // Writes the selection of `cfg` (each peer's current identity) with the
  // statistics, unless that is what the file already holds. Without a
  // configuration nothing happens. On a failed write Selected stays as it
  // was, so the next call tries again.
  [[nodiscard]] core::Result<void> Remember(const networkpolicy::WGConfig* cfg);

  // The encoding last written or loaded (version 2 only); empty at first.
  const std::string& LastBytes() const { return last_; }

 private:
  clientstatefile::StateDir dir_;
  State* state_;
  Writer writer_;
  std::string last_;
};

}  // namespace zanthera::clientpath
