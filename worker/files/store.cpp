/*
 * Opens a store on two directories, Home and its state directory, and lists, reads, creates and
 * renames things below Home. The path calls share one course: clean the text, check the path (or
 * its parent, when the target should not exist yet), then act relative to the descriptor root_
 * instead of resolving an absolute path again. A version token made from a file's metadata goes
 * out in each listed Entry and comes back to Read and Rename, which refuse when it no longer
 * matches. The ToJSON functions turn these records into the objects a client sees.
 */
#include "worker/files/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/utf8.h"
#include "platform/sqlite/database.h"
#include "worker/files/ids.h"

namespace zanthera::workerfiles {

namespace {

// Nine tables, created when missing; existing ones are left as they are.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS uploads (id TEXT PRIMARY KEY, path TEXT NOT NULL, size INTEGER NOT NULL, "
    "offset INTEGER NOT NULL DEFAULT 0, version TEXT NOT NULL, sha256 TEXT NOT NULL, created INTEGER NOT NULL, "
    "committed INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS shares (id TEXT PRIMARY KEY, name TEXT NOT NULL, expires INTEGER NOT NULL, "
    "created INTEGER NOT NULL, bytes INTEGER NOT NULL, salt TEXT NOT NULL, verifier TEXT NOT NULL, "
    "version INTEGER NOT NULL DEFAULT 1, revoked INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS sessions (token TEXT PRIMARY KEY, share TEXT NOT NULL, version INTEGER NOT NULL, "
    "expires INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS attempts (key TEXT PRIMARY KEY, count INTEGER NOT NULL, until INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS usage (day TEXT PRIMARY KEY, bytes INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS publications (id TEXT PRIMARY KEY, expires INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS home_tickets (hash TEXT PRIMARY KEY, origin TEXT NOT NULL, expires INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS home_sessions (hash TEXT PRIMARY KEY, origin TEXT NOT NULL, expires INTEGER NOT NULL)";

// mkdir -p beneath `dir_fd` (an empty path is the directory itself).
core::Result<void> MkdirAllBeneath(int dir_fd, const std::string& p, mode_t mode) {
  // The prefix grows by one element per round: "a/b" creates "a" below dir_fd, then "a/b". After
  // the last element i is p.size() + 1, which ends the loop.
  std::string prefix;
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    prefix = JoinPath(prefix.empty() ? "." : prefix, p.substr(i, j - i));
    auto made = MkdirBeneath(dir_fd, prefix, mode);
    // An element that exists already is no failure, which lets Open run again on a state directory
    // in use.
    if (!made && !core::IsErrno(made.error(), EEXIST)) return made;
    i = j + 1;
  }
  return core::Ok();
}

// mkdir -p of an absolute or relative path, each created element 0700.
core::Result<void> MkdirAllPath(const std::string& path) {
  // An absolute path starts with "/" as its prefix and the scan starts behind it: "/a/b" makes
  // "/a", then "/a/b". A relative path starts from the working directory.
  std::string prefix = path.starts_with('/') ? "/" : "";
  for (size_t i = prefix.size(); i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // Repeated or trailing slashes give an empty element (j == i), which is skipped.
    if (j > i) {
      prefix += path.substr(i, j - i);
      // EEXIST also lets a non-directory through. The next mkdir below it then fails, or, for the
      // last element, the O_DIRECTORY open in Store::Open does.
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
        return core::Fail(core::ErrnoErr(errno, "mkdir", prefix));
      prefix += "/";
    }
    i = j + 1;
  }
  return core::Ok();
}

// The Unicode lower case of a name as code points (bytes that are not UTF-8
// keep their own value above every code point), for the listing order.
std::u32string LowerKey(const std::string& name) {
  // Made once, on first use, and kept for the life of the process. Naming the locale here keeps
  // the order independent of the process's own locale. Without it, names sort by unchanged code
  // points.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto [rune, len] = core::DecodeRune(name, i);
    if (len == 0) {
      // Code points end at 0x10FFFF, so a stray byte 0xFF becomes 0x1100FF and sorts behind every
      // real character. Moving on by one byte keeps the loop going where nothing could be decoded.
      out.push_back(0x110000 + static_cast<unsigned char>(name[i]));
      ++i;
      continue;
    }
    out.push_back(utf8 != nullptr ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(rune), utf8)) : rune);
    i += len;
  }
  return out;
}

}  // namespace

// The caller passes the whole path relative to Home, since both Name and Path are taken from it.
// Fractions of a second in the modification time are dropped from Modified.
Entry entry(const std::string& path, const struct stat& st) {
  return Entry{.Name = BaseName(path),
               .Path = path,
               .Directory = S_ISDIR(st.st_mode),
               .Size = static_cast<int64_t>(st.st_size),
               .Modified = static_cast<int64_t>(st.st_mtim.tv_sec),
               .Version = version(st)};
}

core::ordered_json ToJSON(const Entry& e) {
  return {{"name", e.Name}, {"path", e.Path},         {"directory", e.Directory},
          {"size", e.Size}, {"modified", e.Modified}, {"version", e.Version}};
}

core::ordered_json ToJSON(const Listing& l) {
  // Starting from an explicit array makes an empty directory encode as [] and not as null.
  core::ordered_json entries = core::ordered_json::array();
  for (const Entry& e : l.Entries) entries.push_back(ToJSON(e));
  return {{"path", l.Path}, {"entries", std::move(entries)}};
}

// Created is left out, because only UnfinishedUploads sets it and elsewhere it would read as 0.
core::ordered_json ToJSON(const Upload& u) {
  return {{"id", u.ID},           {"path", u.Path},     {"size", u.Size},          {"offset", u.Offset},
          {"version", u.Version}, {"sha256", u.SHA256}, {"committed", u.Committed}};
}

core::ordered_json ToJSON(const Share& s) {
  core::ordered_json j = {{"id", s.ID},       {"name", s.Name},       {"expires", s.Expires}, {"created", s.Created},
                          {"bytes", s.Bytes}, {"version", s.Version}, {"revoked", s.Revoked}};
  // Without a URL the key is absent, so a client must test for it instead of expecting an empty
  // string.
  if (!s.URL.empty()) j["url"] = s.URL;
  return j;
}

core::ordered_json ToJSON(const CreatedShare& c) { return {{"share", ToJSON(c.Share)}, {"pin", c.PIN}}; }

// An error from closing the database is lost here; a caller that needs it calls Close first.
Store::~Store() { (void)Close(); }

// Each early return destroys `s`, and its destructor closes whatever was opened up to then. The
// state directory must be created first, because the opens below do not create it.
core::Result<std::unique_ptr<Store>> Store::Open(const std::string& home, const std::string& state) {
  ZA_RETURN_IF_ERROR(MkdirAllPath(state));
  std::unique_ptr<Store> s(new Store());
  s->root_ = core::UniqueFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!s->root_.valid()) return core::Fail(core::ErrnoErr(errno, "open", home));
  // Unlike Home, whose path may end in a symbolic link, the state directory itself must not be
  // one.
  s->state_ = core::UniqueFd(::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!s->state_.valid()) return core::Fail(core::ErrnoErr(errno, "open", state));
  for (const char* sub : {"uploads", "snapshots", "trash"})
    ZA_RETURN_IF_ERROR(MkdirAllBeneath(s->state_.fd, sub, 0700));
  ZA_ASSIGN_OR_RETURN(s->db_, sqlite::Database::Open(state + "/files.db", {.busy_timeout_ms = 10000, .wal = true}));
  // The tables must exist before Cleanup, which works on their rows.
  ZA_RETURN_IF_ERROR(s->db_->Hold().Exec(kSchema));
  ZA_RETURN_IF_ERROR(s->Cleanup());
  return s;
}

core::Result<void> Store::Close() {
  root_.Close();
  state_.Close();
  // A second call, such as the destructor's after an explicit Close, finds no database and
  // succeeds.
  if (db_ == nullptr) return core::Ok();
  auto r = db_->Close();
  db_.reset();
  return r;
}

core::Result<Listing> Store::List(const std::string& path, bool show_hidden) {
  ZA_ASSIGN_OR_RETURN(std::string p, clean(path));
  ZA_RETURN_IF_ERROR(checked(root_.fd, p));
  ZA_ASSIGN_OR_RETURN(securefile::File dir, safeOpenFlags(root_.fd, p, O_RDONLY | O_DIRECTORY));
  // Asking for one entry beyond the limit tells a directory of exactly 10000 entries, which is
  // allowed, from a larger one without reading all of the latter.
  ZA_ASSIGN_OR_RETURN(std::vector<DirEntry> names, ReadDirectory(dir.Fd(), p, kMaxDirEntries + 1));
  if (names.size() > kMaxDirEntries) return core::Fail(fmt::format("directory exceeds {} entries", kMaxDirEntries));
  Listing out{.Path = p, .Entries = {}};
  std::vector<std::pair<std::u32string, Entry>> keyed;
  for (const DirEntry& d : names) {
    // The limit above was applied before this filter, so entries skipped here count towards it. A
    // file system may report no type for an entry; a link that passes for that reason is dropped
    // by the kind check below.
    if (HiddenName(d.name) || (!show_hidden && d.name.starts_with('.')) || d.type == DT_LNK) continue;
    struct stat st {};
    if (::fstatat(dir.Fd(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return core::Fail(core::ErrnoErr(errno, "lstat", JoinPath(p, d.name)));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    // The key is computed once per entry, not in every comparison of the sort.
    keyed.emplace_back(LowerKey(d.name), entry(JoinPath(p, d.name), st));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.Directory != b.second.Directory) return a.second.Directory;
    return a.first < b.first;
  });
  out.Entries.reserve(keyed.size());
  for (auto& [key, e] : keyed) out.Entries.push_back(std::move(e));
  return out;
}

core::Result<OpenFile> Store::Read(const std::string& path, const std::string& version_token) {
  ZA_ASSIGN_OR_RETURN(std::string p, clean(path));
  ZA_RETURN_IF_ERROR(checked(root_.fd, p));
  ZA_ASSIGN_OR_RETURN(securefile::File f, safeOpen(root_.fd, p));
  auto st = f.Stat();
  // The kind is checked on the open descriptor, so the metadata belongs to the very file that is
  // handed over, even if the path is replaced meanwhile. A failed stat gives the same error.
  if (!st || !S_ISREG(st->st_mode)) return core::Fail(InvalidRequest());  // f closes here
  // An empty token means that the caller accepts whatever version is there.
  if (!version_token.empty() && version(*st) != version_token) return core::Fail(FileChanged());
  return OpenFile{.File = std::move(f), .Stat = *st};
}

core::Result<void> Store::Mkdir(const std::string& path) {
  ZA_ASSIGN_OR_RETURN(std::string p, clean(path));
  // "." is Home itself, which exists already.
  if (p == ".") return core::Fail(InvalidRequest());
  ZA_RETURN_IF_ERROR(checked(root_.fd, ParentPath(p)));
  auto made = MkdirBeneath(root_.fd, p, 0755);
  // Only this error gets its own text; others, such as EEXIST or a missing parent's ENOENT, pass
  // through unchanged.
  if (!made && core::IsErrno(made.error(), ENAMETOOLONG)) return core::Fail(NameTooLong());
  return made;
}

core::Result<void> Store::Rename(const std::string& from, const std::string& to, const std::string& version_token) {
  auto a = clean(from);
  auto b = clean(to);
  // The tests of a and b come first because the later ones dereference them. A missing token is
  // refused, so a rename, unlike a read, cannot go ahead without a known version.
  if (!a || !b || *a == "." || *b == "." || version_token.empty()) return core::Fail(InvalidRequest());
  ZA_RETURN_IF_ERROR(checked(root_.fd, *a));
  ZA_RETURN_IF_ERROR(checked(root_.fd, ParentPath(*b)));
  ZA_ASSIGN_OR_RETURN(struct stat st, LstatBeneath(root_.fd, *a));
  if (version(st) != version_token) return core::Fail(FileChanged());
  // The write lock serialises the rename against uploads and shares of
  // every process; RENAME_NOREPLACE keeps a target made by anyone else.
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
  auto target = LstatBeneath(root_.fd, *b);
  if (!target && core::IsErrno(target.error(), ENAMETOOLONG)) return core::Fail(NameTooLong());
  // Only ENOENT lets the rename proceed. A target that exists, or whose state cannot be read,
  // counts as a change.
  if (target || !core::IsErrno(target.error(), ENOENT)) return core::Fail(FileChanged());
  ZA_RETURN_IF_ERROR(RenameBeneath(root_.fd, *a, *b, /*no_replace=*/true));
  // No statement ran in the transaction; it served as the lock, and the commit releases it. The
  // early returns above leave without committing.
  return tx.Commit();
}

}  // namespace zanthera::workerfiles
