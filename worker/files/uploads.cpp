// Resumable uploads: a staging file ".za-upload-<id>" beside the target,
// written at the recorded offset and renamed into place at commit.
//
//   BeginUpload ──> open (offset < size) ──WriteUpload──> complete (offset = size)
//        │                 │                                   │
//        │                 └── CancelUpload / Cleanup ──> gone <┤
//        └──────────────── size 0 is complete at once          └─CommitUpload──> committed
//
// Slow work stays outside the database's write lock: a chunk goes from the
// network into the staging file under a lock on that file (one writer per
// upload) and is synced before its transaction begins, and a commit takes
// the staged file's digest first (the one its writes computed, while the
// file is as they left it, else read anew) and, under the lock, checks that
// it is still the same file (device, inode, size, modification time) before
// moving it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "core/hex.h"
#include "core/os_error.h"
#include "platform/sqlite/database.h"
#include "worker/files/ids.h"
#include "worker/files/store.h"

namespace zanthera::workerfiles {

// Where a user finds what holds the limits: both places can cancel them.
constexpr char kStagingFull[] =
    "transfer staging limit reached; finish or cancel unfinished uploads (Worker Home lists them, as does zanthera "
    "files uploads)";

namespace {

// Pages of their own for a chunk or a hash's reads, unmapped when the call
// ends: from the heap, each of the threads that run store calls would keep
// an arena as large as the largest chunk it ever read.
class PageBuffer {
 public:
  static core::Result<PageBuffer> Map(size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return core::Fail(core::ErrnoErr(errno, "mmap"));
    return PageBuffer(static_cast<char*>(p), size);
  }
  PageBuffer(PageBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
  PageBuffer& operator=(PageBuffer&&) = delete;
  ~PageBuffer() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  PageBuffer(char* data, size_t size) : data_(data), size_(size) {}
  char* data_;
  size_t size_;
};

// What a write takes off the network and hands to the file at once.
constexpr size_t kWritePiece = 1 << 20;

// The buffers of chunk writes (two pieces each), kept for the next write: a
// chunk landing in fresh pages costs a page fault per 4 KiB, which in a
// virtual machine is most of the time its bytes take to come off the
// connection. A few are kept, for writes to several uploads at once; more
// are unmapped as they come back.
class ChunkBuffer {
 public:
  static constexpr size_t kSize = 2 * kWritePiece;
  static core::Result<ChunkBuffer> Take() {
    std::optional<PageBuffer> spare;
    {
      std::lock_guard lock(Spares().mu);
      if (!Spares().kept.empty()) {
        spare.emplace(std::move(Spares().kept.back()));
        Spares().kept.pop_back();
      }
    }
    if (spare) return ChunkBuffer(std::move(*spare));
    ZA_ASSIGN_OR_RETURN(PageBuffer pages, PageBuffer::Map(kSize));
    return ChunkBuffer(std::move(pages));
  }
  ChunkBuffer(ChunkBuffer&& o) noexcept : pages_(std::exchange(o.pages_, std::nullopt)) {}
  ChunkBuffer& operator=(ChunkBuffer&&) = delete;
  ~ChunkBuffer() {
    if (!pages_) return;
    std::lock_guard lock(Spares().mu);
    if (Spares().kept.size() < kKept) Spares().kept.push_back(std::move(*pages_));
  }
  char* Piece(int i) const { return pages_->data() + static_cast<size_t>(i) * kWritePiece; }

 private:
  static constexpr size_t kKept = 2;
  struct Kept {
    std::mutex mu;
    std::vector<PageBuffer> kept;  // guarded by mu
  };
  static Kept& Spares() {
    static auto* k = new Kept();  // never freed: writes may end while statics go
    return *k;
  }
  explicit ChunkBuffer(PageBuffer pages) : pages_(std::move(pages)) {}
  std::optional<PageBuffer> pages_;
};

std::string StagingPath(const std::string& target, const std::string& id) {
  return JoinPath(ParentPath(target), ".za-upload-" + id);
}

// Completes a SHA-256 digest, as lower-case hex.
std::string FinalHex(EVP_MD_CTX* md) {
  std::array<uint8_t, 32> d{};
  unsigned len = 0;
  EVP_DigestFinal_ex(md, d.data(), &len);
  return core::HexEncode(d);
}

// The SHA-256 of everything readable from `fd`, as lower-case hex.
core::Result<std::string> HashStream(int fd, const std::string& name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (md == nullptr || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return core::Fail("sha256: init failed");
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  ZA_ASSIGN_OR_RETURN(PageBuffer buf, PageBuffer::Map(1 << 20));
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoErr(errno, "read", name));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  return FinalHex(md.get());
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The same file, and nothing changed its inode since (a write, a truncation,
// a change of times or mode all move the change time).
bool Untouched(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

core::Result<void> PWriteAll(int fd, const char* p, size_t n, off_t at, const std::string& name) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoErr(errno, "write", name));
    }
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return core::Ok();
}

// Whether the target may be created (version "") or replaced (its token).
core::Result<void> TargetMatches(int root, const std::string& p, const std::string& want) {
  auto st = LstatBeneath(root, p);
  if (!st && core::IsErrno(st.error(), ENAMETOOLONG)) return core::Fail(NameTooLong());
  if (want.empty()) {
    if (!st && core::IsErrno(st.error(), ENOENT)) return core::Ok();
  } else if (st && S_ISREG(st->st_mode) && version(*st) == want) {
    return core::Ok();
  }
  return core::Fail(FileChanged());
}

}  // namespace

core::Result<Upload> Store::ReadUploadLocked(sqlite::Conn& conn, const std::string& id) {
  ZA_ASSIGN_OR_RETURN(sqlite::Statement st, conn.Prepare("SELECT id, path, size, offset, version, sha256, committed "
                                                         "FROM uploads WHERE id = ?"));
  ZA_RETURN_IF_ERROR(st.BindAll(id));
  ZA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return core::Fail(sqlite::NoRow());
  return workerfiles::Upload{.ID = st.Text(0),
                             .Path = st.Text(1),
                             .Size = st.Int64(2),
                             .Offset = st.Int64(3),
                             .Version = st.Text(4),
                             .SHA256 = st.Text(5),
                             .Committed = st.Int64(6) != 0};
}

core::Result<Upload> Store::BeginUpload(const std::string& path, int64_t size, const std::string& version_token,
                                        const std::string& sha256) {
  const std::string id = randomID();
  auto p = clean(path);
  std::array<uint8_t, 32> digest{};
  if (!p || *p == "." || size < 0 || size > kMaxUploadSize || !core::HexDecode(sha256, digest)) {
    return core::Fail(InvalidRequest());
  }
  // One spelling of a digest: commit compares lower-case hex.
  const std::string want = core::HexEncode(digest);
  ZA_RETURN_IF_ERROR(checked(root_.fd, ParentPath(*p)));
  ZA_RETURN_IF_ERROR(TargetMatches(root_.fd, *p, version_token));

  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
  {
    ZA_ASSIGN_OR_RETURN(sqlite::Statement st,
                        tx.Prepare("SELECT coalesce(sum(size), 0), count(*) FROM uploads WHERE committed = 0"));
    ZA_ASSIGN_OR_RETURN(bool row, st.Step());
    const int64_t staged = row ? st.Int64(0) : 0;
    const int64_t open = row ? st.Int64(1) : 0;
    if (size > kMaxStagedBytes - staged || open >= kMaxOpenUploads) {
      return core::Fail(kStagingFull);
    }
  }
  const std::string staging = StagingPath(*p, id);
  {
    ZA_ASSIGN_OR_RETURN(securefile::File f, safeOpenFlags(root_.fd, staging, O_WRONLY | O_CREAT | O_EXCL));
    ZA_RETURN_IF_ERROR(f.Close());
  }
  auto recorded = tx.Run("INSERT INTO uploads (id, path, size, version, sha256, created) VALUES (?, ?, ?, ?, ?, ?)", id,
                         *p, size, version_token, want, NowUnix());
  if (recorded) recorded = tx.Commit();
  if (!recorded) {
    (void)RemoveBeneath(root_.fd, staging);
    return core::Fail(recorded.error());
  }
  return workerfiles::Upload{
      .ID = id, .Path = *p, .Size = size, .Offset = 0, .Version = version_token, .SHA256 = want, .Committed = false};
}

core::Result<Upload> Store::Upload(const std::string& id) {
  if (!validID(id)) return core::Fail(InvalidRequest());
  sqlite::Conn c = db_->Hold();
  return ReadUploadLocked(c, id);
}

// A commit checks the staged bytes against the declared digest. The bytes
// this store wrote are hashed as they go to the file, each piece beside its
// write, so that a commit finding the staging file as the last write left
// it need not read it all again; anything else (a write of another
// process, a change to the file, a write that failed) makes the commit read
// the file.
struct Store::RunningDigest {
  int64_t offset = 0;  // the bytes hashed: [0, offset)
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  struct stat file {};  // the staging file after the write that reached `offset`
};

std::shared_ptr<Store::RunningDigest> Store::TakeDigest(const std::string& id) {
  std::lock_guard lock(digests_mu_);
  auto node = digests_.extract(id);
  return node ? std::move(node.mapped()) : nullptr;
}

void Store::KeepDigest(const std::string& id, std::shared_ptr<RunningDigest> d) {
  std::lock_guard lock(digests_mu_);
  // Uploads abandoned here, or purged by another process, give way.
  if (digests_.size() >= static_cast<size_t>(kMaxOpenUploads)) digests_.erase(digests_.begin());
  digests_[id] = std::move(d);
}

std::optional<std::string> Store::WrittenDigest(const std::string& id, int64_t size, const struct stat& st) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  {
    std::lock_guard lock(digests_mu_);
    auto it = digests_.find(id);
    if (it == digests_.end() || it->second->offset != size || !Untouched(it->second->file, st)) return std::nullopt;
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy.get(), it->second->md.get()) != 1) return std::nullopt;
  }
  return FinalHex(copy.get());
}

core::Result<Upload> Store::WriteUpload(const core::Context& ctx, const std::string& id, int64_t offset,
                                        const BodyReader& body) {
  if (!validID(id)) return core::Fail(InvalidRequest());
  ZA_ASSIGN_OR_RETURN(workerfiles::Upload before, Upload(id));
  if (before.Committed || offset != before.Offset) return core::Fail(FileChanged());
  const std::string staging = StagingPath(before.Path, before.ID);
  ZA_ASSIGN_OR_RETURN(securefile::File f, safeOpenFlags(root_.fd, staging, O_WRONLY));
  // One writer of a staging file at a time, in any process: a second write
  // at the same offset must not land in the bytes the first is writing. The
  // lock goes with the descriptor.
  if (::flock(f.Fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return core::Fail(FileChanged());
    return core::Fail(core::ErrnoErr(errno, "flock", staging));
  }
  // The offset again, now that no other writer can move it.
  ZA_ASSIGN_OR_RETURN(before, Upload(id));
  if (before.Committed || offset != before.Offset) return core::Fail(FileChanged());
  // The digest goes on from where this store's last write left it, if the
  // file is as that write left it; a write from the start begins one.
  std::shared_ptr<RunningDigest> running = TakeDigest(id);
  if (running) {
    auto now = f.Stat();
    if (!now || running->offset != offset || !Untouched(running->file, *now)) running.reset();
  }
  if (!running && offset == 0) {
    running = std::make_shared<RunningDigest>();
    if (running->md == nullptr || EVP_DigestInit_ex(running->md.get(), EVP_sha256(), nullptr) != 1) running.reset();
  }
  EVP_MD_CTX* md = running ? running->md.get() : nullptr;

  // The body goes into the file as it arrives, with no database lock held:
  // one piece is written (and its write-back started) on a thread of its own
  // while the next comes off the connection, and the sync below finds most
  // of it written already. One byte past either bound is enough to refuse
  // it.
  const size_t allowed = std::min<size_t>(static_cast<size_t>(before.Size - before.Offset), kMaxChunk);
  const size_t limit = allowed + 1;
  ZA_ASSIGN_OR_RETURN(ChunkBuffer bufs, ChunkBuffer::Take());
  // Declared after the buffers: a write still going when this returns early
  // is waited for before they go back.
  std::future<core::Result<void>> writing, hashing;
  auto written = [&]() -> core::Result<void> {
    if (hashing.valid()) (void)hashing.get();  // a hash cannot fail
    if (!writing.valid()) return core::Ok();
    return writing.get();
  };
  // On a thread of its own; where none is to be had, on this one.
  auto aside = [](std::future<core::Result<void>>& future, const std::function<core::Result<void>()>& fn) {
    try {
      future = std::async(std::launch::async, fn);
    } catch (const std::system_error&) {
      std::promise<core::Result<void>> now;
      now.set_value(fn());
      future = now.get_future();
    }
  };
  const int fd = f.Fd();
  size_t got = 0;
  for (int turn = 0; got < limit; turn ^= 1) {
    char* buf = bufs.Piece(turn);
    const size_t want = std::min(kWritePiece, limit - got);
    size_t have = 0;
    while (have < want) {
      ZA_ASSIGN_OR_RETURN(size_t n, body(buf + have, want - have));
      if (n == 0) break;
      have += std::min(n, want - have);
    }
    ZA_RETURN_IF_ERROR(written());
    if (have == 0) break;
    const size_t keep = got < allowed ? std::min(have, allowed - got) : 0;
    const off_t at = static_cast<off_t>(offset) + static_cast<off_t>(got);
    // The write and the hash of a piece read the same buffer, side by side.
    aside(writing, [fd, buf, keep, at, &staging]() -> core::Result<void> {
      ZA_RETURN_IF_ERROR(PWriteAll(fd, buf, keep, at, staging));
      if (keep > 0) (void)::sync_file_range(fd, at, static_cast<off_t>(keep), SYNC_FILE_RANGE_WRITE);
      return core::Ok();
    });
    if (md != nullptr && keep > 0) {
      aside(hashing, [md, buf, keep]() -> core::Result<void> {
        EVP_DigestUpdate(md, buf, keep);
        return core::Ok();
      });
    }
    got += have;
    if (have < want) break;
  }
  ZA_RETURN_IF_ERROR(written());
  if (auto e = ctx.Err()) return core::Fail(*e);
  if (got > allowed) {
    (void)f.Truncate(offset);
    return core::Fail(InvalidRequest());
  }
  const int64_t next = offset + static_cast<int64_t>(got);
  // Bytes an earlier failed write left past the offset go, so the staging
  // file always holds exactly the recorded bytes.
  ZA_RETURN_IF_ERROR(f.Truncate(next));
  ZA_RETURN_IF_ERROR(f.Sync());

  // The bytes are on the disk before the offset that covers them is
  // recorded, and that record alone is not synced: the one sync per chunk
  // is the file's. A power cut may take the last offsets back; the staging
  // file then holds bytes past the recorded offset, which the next write
  // there overwrites and truncates away, and a write at a lost offset is
  // refused as stale, so the client sends again from the recorded one. The
  // offset that completes the upload is synced, so the rename at commit
  // can never be on the disk while the offset it needed is not.
  const bool complete = next == before.Size;
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(ctx, {.synced_commit = complete}));
  ZA_ASSIGN_OR_RETURN(workerfiles::Upload u, ReadUploadLocked(tx, id));
  if (u.Committed || offset != u.Offset) return core::Fail(FileChanged());
  ZA_RETURN_IF_ERROR(tx.Run("UPDATE uploads SET offset = ? WHERE id = ?", next, id));
  ZA_RETURN_IF_ERROR(tx.Commit());
  if (running) {
    // Still under the file's lock: no write of another can come between.
    if (auto st = f.Stat()) {
      running->offset = next;
      running->file = *st;
      KeepDigest(id, std::move(running));
    }
  }
  ZA_RETURN_IF_ERROR(f.Close());
  u.Offset = next;
  return u;
}

core::Result<Upload> Store::CommitUpload(const std::string& id) {
  if (!validID(id)) return core::Fail(InvalidRequest());
  ZA_ASSIGN_OR_RETURN(workerfiles::Upload before, Upload(id));
  if (before.Committed) return before;
  if (before.Offset != before.Size) return core::Fail(FileChanged());
  const std::string staging = StagingPath(before.Path, before.ID);

  // Hash outside the lock; the transaction then checks it hashed the file
  // that is still there.
  bool recovery = false;
  struct stat hashed {};
  std::string digest;
  auto staged = safeOpen(root_.fd, staging);
  if (staged) {
    ZA_ASSIGN_OR_RETURN(hashed, staged->Stat());
    if (!S_ISREG(hashed.st_mode)) return core::Fail(InvalidRequest());
    if (auto written = WrittenDigest(id, before.Size, hashed)) {
      digest = std::move(*written);
    } else {
      ZA_ASSIGN_OR_RETURN(digest, HashStream(staged->Fd(), staging));
    }
    ZA_RETURN_IF_ERROR(staged->Close());
  } else if (core::IsErrno(staged.error(), ENOENT)) {
    // An earlier commit moved the file but did not record it.
    recovery = true;
    auto target = Read(before.Path, "");
    if (!target) return core::Fail(staged.error());
    hashed = target->Stat;
    auto d = HashStream(target->File.Fd(), before.Path);
    if (!d || hashed.st_size != before.Size) return core::Fail(FileChanged());
    digest = *d;
  } else {
    return core::Fail(staged.error());
  }

  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
  ZA_ASSIGN_OR_RETURN(workerfiles::Upload u, ReadUploadLocked(tx, id));
  if (u.Committed) return u;
  if (u.Offset != u.Size) return core::Fail(FileChanged());
  const std::string& hashed_path = recovery ? u.Path : staging;
  auto now_st = LstatBeneath(root_.fd, hashed_path);
  if (!now_st || !SameFile(*now_st, hashed)) return core::Fail(FileChanged());
  if (recovery) {
    if (digest != u.SHA256) return core::Fail(FileChanged());
  } else {
    if (digest != u.SHA256) return core::Fail("checksum mismatch");
    ZA_RETURN_IF_ERROR(TargetMatches(root_.fd, u.Path, u.Version));
    // A new file must not replace one made meanwhile; a replacing commit has
    // just checked the token of the file it replaces.
    ZA_RETURN_IF_ERROR(RenameBeneath(root_.fd, staging, u.Path, /*no_replace=*/u.Version.empty()));
  }
  ZA_RETURN_IF_ERROR(tx.Run("UPDATE uploads SET committed = 1 WHERE id = ?", id));
  ZA_RETURN_IF_ERROR(tx.Commit());
  (void)TakeDigest(id);
  u.Committed = true;
  return u;
}

core::Result<std::vector<Upload>> Store::UnfinishedUploads() {
  sqlite::Conn c = db_->Hold();
  ZA_ASSIGN_OR_RETURN(sqlite::Statement st,
                      c.Prepare("SELECT id, path, size, offset, version, sha256, created FROM uploads "
                                "WHERE committed = 0 ORDER BY created, rowid"));
  std::vector<workerfiles::Upload> out;
  for (;;) {
    ZA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(workerfiles::Upload{.ID = st.Text(0),
                                      .Path = st.Text(1),
                                      .Size = st.Int64(2),
                                      .Offset = st.Int64(3),
                                      .Version = st.Text(4),
                                      .SHA256 = st.Text(5),
                                      .Committed = false,
                                      .Created = st.Int64(6)});
  }
  return out;
}

core::Result<void> Store::CancelUpload(const std::string& id) {
  if (!validID(id)) return core::Fail(InvalidRequest());
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
  ZA_ASSIGN_OR_RETURN(workerfiles::Upload u, ReadUploadLocked(tx, id));
  if (!u.Committed) {
    auto removed = RemoveBeneath(root_.fd, StagingPath(u.Path, u.ID));
    if (!removed && !core::IsErrno(removed.error(), ENOENT)) return removed;
  }
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM uploads WHERE id = ?", id));
  ZA_RETURN_IF_ERROR(tx.Commit());
  (void)TakeDigest(id);
  return core::Ok();
}

core::Result<void> Store::Cleanup() {
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
  const int64_t now_s = NowUnix();
  std::vector<std::pair<std::string, std::string>> stale;
  {
    ZA_ASSIGN_OR_RETURN(sqlite::Statement st, tx.Prepare("SELECT id, path FROM uploads WHERE created < ?"));
    ZA_RETURN_IF_ERROR(st.BindAll(now_s - kUploadMaxAge));
    for (;;) {
      ZA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      stale.emplace_back(st.Text(0), st.Text(1));
    }
  }
  for (const auto& [id, path] : stale) {
    if (!validID(id)) continue;
    // The recorded path is ours, but take it through the same rules again
    // before deleting anything beside it.
    if (auto p = clean(path); p && *p != ".") (void)RemoveBeneath(root_.fd, StagingPath(*p, id));
    ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM uploads WHERE id = ?", id));
  }
  std::vector<std::string> expired;
  {
    ZA_ASSIGN_OR_RETURN(sqlite::Statement st, tx.Prepare("SELECT id FROM publications WHERE expires < ?"));
    ZA_RETURN_IF_ERROR(st.BindAll(now_s));
    for (;;) {
      ZA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      expired.push_back(st.Text(0));
    }
  }
  for (const std::string& id : expired) {
    if (validID(id)) {
      (void)RemoveAllBeneath(state_.fd, "snapshots/.building-" + id);
      ZA_ASSIGN_OR_RETURN(sqlite::Statement st, tx.Prepare("SELECT count(*) FROM shares WHERE id = ?"));
      ZA_RETURN_IF_ERROR(st.BindAll(id));
      ZA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (row && st.Int64(0) == 0) (void)RemoveAllBeneath(state_.fd, "snapshots/" + id);
    }
    ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM publications WHERE id = ?", id));
  }
  return tx.Commit();
}

}  // namespace zanthera::workerfiles
