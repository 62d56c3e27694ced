#pragma once
// The memo of hosts that direct egress could not reach from one network
// line: entries live 6 hours, at most 512 are kept, and the memo is saved to
// its file (at most once per 10 s on its own, at once on Flush) so that it
// outlives engine rebuilds and daemon restarts on the same line.
//
//   auto memo = clientreach::Memo::Open(state_dir + "/direct-fallback.json",
//                                       clientreach::LineFingerprint());
//   if (memo->Unreachable("example.com")) ...   // dial the fallback first
//   memo->Learn("example.com");
//
// The file: {"hosts": {"example.com": 1760000000}, "line": "<fingerprint>",
// "schema": 1}, indented by two spaces, keys sorted, a final newline,
// written atomically with mode 0600 (handed to the invoking user when
// written as root). A file of another line or schema is ignored.
//
// Thread-safe: every call holds the memo's lock, a due save included. Two
// memos on one file do not coordinate; the last write wins.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/err.h"

namespace zanthera::clientreach {

inline constexpr std::chrono::seconds kMemoLifetime = std::chrono::hours(6);
inline constexpr size_t kMemoCapacity = 512;
inline constexpr std::chrono::seconds kMemoSaveInterval{10};

struct Entry {
  std::string host;
  int64_t learned_unix = 0;
  bool operator==(const Entry&) const = default;
};

class Memo {
 public:
  using Clock = std::function<core::WallTime()>;

  // Never fails: a missing, unreadable or foreign file gives an empty memo.
  // An empty path keeps the memo in memory only.
  static std::unique_ptr<Memo> Open(std::string path, std::string line);
  static std::unique_ptr<Memo> OpenWithClock(std::string path, std::string line, Clock now);

  // Whether `host` was learned less than 6 h ago. An expired host leaves the
  // memo (without a save). An empty host: false.
  bool Unreachable(std::string_view host);
  // Records `host` as unreachable now; saves when the last save is 10 s old.
  void Learn(std::string_view host);
  // Removes `host`; saves when due.
  void Forget(std::string_view host);
  // The live entries, newest first, equal times by host ascending.
  std::vector<Entry> Entries();
  // Writes the file now when the memo changed. Failure:
  // "clientreach: create state dir: ..." or the write's error.
  [[nodiscard]] core::Result<void> Flush();

  const std::string& Line() const { return line_; }

 private:
  Memo(std::string path, std::string line, Clock now)
      : path_(std::move(path)), line_(std::move(line)), now_(std::move(now)) {}
  void Load();
  bool LiveLocked(int64_t learned, int64_t now) const;
  void SaveWhenDueLocked();
  core::Result<void> SaveLocked();
  int64_t NowUnix() const;

  std::mutex mu_;
  const std::string path_;
  const std::string line_;
  std::map<std::string, int64_t, std::less<>> hosts_;
  bool dirty_ = false;
  core::WallTime last_save_{};  // the epoch until the first save
  Clock now_;
};

}  // namespace zanthera::clientreach
