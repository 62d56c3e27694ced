#include "device/state/snapshot_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

namespace zanthera::clientstate {

namespace {

// The file's content (at most `limit` bytes; a longer file fails) and its
// identity, read without following a link.
struct ReadResult {
  std::string text;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<ReadResult> ReadBounded(const securefile::File& f, size_t limit) {
  struct stat st {};
  if (::fstat(f.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ReadResult r{.dev = st.st_dev, .ino = st.st_ino};
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.Fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (r.text.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    r.text.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// The last record this process decoded, by its bytes: a command that
// consults the snapshot more than once (status asks whether it speaks for a
// live daemon, then shows it) decodes it once. Reading the file is not
// skipped, only decoding bytes already decoded.
core::Result<Snapshot> DecodeOnce(const std::string& text) {
  static std::mutex mu;
  static std::string last_text;
  static std::optional<Snapshot> last;
  {
    std::lock_guard lock(mu);
    if (last && text == last_text) return *last;
  }
  auto s = UnmarshalSnapshot(text);
  if (!s) return s;
  std::lock_guard lock(mu);
  last_text = text;
  last = *s;
  return s;
}

}  // namespace

SnapshotStore NewSnapshotStore(std::string dir, std::chrono::seconds fresh_for) {
  return SnapshotStore(std::move(dir), fresh_for);
}

SnapshotStore SnapshotStore::WithPrepare(securefile::Prepare prepare) const {
  SnapshotStore copy = *this;
  copy.prepare_ = std::move(prepare);
  return copy;
}

SnapshotStore SnapshotStore::WithAfterWrite(std::function<void(const std::string&)> after_write) const {
  SnapshotStore copy = *this;
  copy.after_write_ = std::move(after_write);
  return copy;
}

core::Result<void> SnapshotStore::Write(const Snapshot& record) const {
  const std::string path = Path();
  ZA_RETURN_IF_ERROR(securefile::AtomicWriteFile(path, MarshalSnapshot(record), 0600, prepare_));
  if (after_write_) after_write_(path);
  return core::Ok();
}

std::optional<Snapshot> SnapshotStore::ReadFresh(core::WallTime now) const {
  // A regular file of one link, not followed through a link, at most the
  // bound long (securefile::ReadFile's checks).
  auto text = securefile::ReadFile(Path(), kMaxSnapshotBytes);
  if (!text) return std::nullopt;
  auto s = DecodeOnce(*text);
  if (!s) return std::nullopt;
  const int64_t age = core::UnixSeconds(now) - s->written_at_unix;
  if (age > fresh_for_.count() || -age > fresh_for_.count()) return std::nullopt;
  return std::move(*s);
}

bool SnapshotStore::RemoveIfInstance(const std::string& instance_id) const {
  if (instance_id.empty()) return false;
  auto parent = securefile::OpenParent(Path());
  if (!parent) return false;
  int fd = ::openat(parent->dir.fd, parent->base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  securefile::File f(fd, Path());
  auto read = ReadBounded(f, kMaxSnapshotBytes);
  if (!read) return false;
  auto s = UnmarshalSnapshot(read->text);
  if (!s || s->instance_id != instance_id) return false;
  // A newer daemon may have replaced the file since it was read; remove only
  // the file whose record matched.
  struct stat st {};
  if (::fstatat(parent->dir.fd, parent->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (st.st_dev != read->dev || st.st_ino != read->ino) return false;
  return ::unlinkat(parent->dir.fd, parent->base.c_str(), 0) == 0;
}

}  // namespace zanthera::clientstate
