/*
 * Installs the built-in rule-set files into a directory and keeps a JSON record of their source,
 * version and hash. InstallBundledRulesets opens the directory, loads the record, compares the
 * hash of each installed file with the built-in one and writes the files that differ. File
 * accesses go through one StateDir, so they stay tied to the directory that was opened even if its
 * path is later swapped. RulesetInstallStamp condenses the status of the same files into a string
 * that callers can compare.
 */
#include "device/networkpolicy/ruleset_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/hex.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/os_error.h"
#include "core/path.h"
#include "device/rulesets/bundled.h"

namespace zanthera::networkpolicy {
namespace {

using clientstatefile::StateDir;
using core::Fail;
using core::ordered_json;

struct FileRecord {
  std::string source;
  uint64_t version = 0;
  std::string sha256;
  bool operator==(const FileRecord&) const = default;
};

std::string Sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  return core::HexEncode(std::span<const uint8_t>(sum, sizeof sum));
}

// The stored record: members by file name, kept whole so that entries of
// files that are not built in survive a rewrite unchanged.
struct InstallRecord {
  std::map<std::string, ordered_json> files;
  bool dirty = false;

  // Yields nothing for a missing entry, a non-object entry or one whose fields JSONRecord rejects,
  // so a damaged entry never protects a file from replacement and Set overwrites it.
  std::optional<FileRecord> Get(const std::string& name) const {
    auto it = files.find(name);
    if (it == files.end() || !it->second.is_object()) return std::nullopt;
    FileRecord r;
    core::JSONRecord j(it->second);
    j.String("source", r.source);
    j.Uint("version", r.version);
    j.String("sha256", r.sha256);
    if (!j.Result()) return std::nullopt;
    return r;
  }

  void Set(const std::string& name, const FileRecord& r) {
    // An empty optional compares unequal to r, so a missing or damaged entry is written as well.
    // An equal entry returns early and leaves dirty alone, which is what keeps a repeated install
    // from touching the record.
    if (Get(name) == r) return;
    ordered_json j = ordered_json::object();
    j["source"] = r.source;
    j["version"] = r.version;
    j["sha256"] = r.sha256;
    files[name] = std::move(j);
    dirty = true;
  }

  std::string Encode() const {
    ordered_json members = ordered_json::object();
    for (const auto& [name, entry] : files) members[name] = entry;  // std::map: sorted
    ordered_json root = ordered_json::object();
    root["schema"] = 1;
    root["files"] = std::move(members);
    return core::EncodeJSON(root) + "\n";
  }
};

// A record that cannot be used is replaced by a fresh one.
core::Result<InstallRecord> LoadRecord(const StateDir& dir) {
  InstallRecord fresh;
  fresh.dirty = true;
  auto text = dir.ReadFile(kRulesetRecordFile);
  if (!text) {
    // Absence is a normal first run. Any other read error ends the installation, because starting
    // fresh would overwrite a record that may hold entries for files that are not built in.
    if (core::IsErrno(text.error(), ENOENT)) return fresh;
    return Fail(core::Wrap(text.error(), "networkpolicy: read ruleset state"));
  }
  auto json = core::ParseJSON(*text);
  if (!json || !json->is_object()) return fresh;
  auto schema = json->find("schema");
  if (schema == json->end() || !schema->is_number_integer() || schema->get<int64_t>() != 1) return fresh;
  auto files = json->find("files");
  if (files == json->end() || !files->is_object()) return fresh;
  InstallRecord rec;
  for (const auto& [name, entry] : files->items()) rec.files[name] = entry;
  return rec;
}

}  // namespace

core::Result<StateDir> OpenRulesetDir(const std::string& dir, bool create) {
  const std::string clean = core::CleanPath(dir);
  auto [parent_path, base] = core::SplitPath(clean);
  auto create_failed = [](const core::Err& e) { return Fail(core::Wrap(e, "networkpolicy: create ruleset dir")); };
  // Such a path has no last element to create or check on its own, so it is opened whole.
  if (base.empty() || base == "." || base == ".." || base == "/") {
    auto whole = create ? StateDir::Create(clean, 0755) : StateDir::Open(clean);
    if (!whole) return create_failed(whole.error());
    return whole;
  }
  auto parent = create ? StateDir::Create(parent_path, 0700) : StateDir::Open(parent_path);
  if (!parent) return create_failed(parent.error());
  if (create) {
    // mkdirat never follows a link in the final element: a planted link
    // makes it fail with EEXIST and the open below refuses it.
    if (::mkdirat(parent->Fd(), base.c_str(), 0755) == 0) {
      // Reached just when this call made the directory; one that already existed keeps its owner.
      parent->ChownToInvoker(base);
    } else if (errno != EEXIST) {
      return create_failed(core::ErrnoErr(errno, "mkdir", clean));
    }
  }
  auto opened = parent->OpenDir(base);
  if (!opened) {
    // The status is looked up after the open has failed, to pick the message; the refusal itself
    // comes from OpenDir.
    auto st = parent->Lstat(base);
    if (st && S_ISLNK(st->st_mode)) return Fail("networkpolicy: refusing symlinked ruleset directory " + clean);
    return create_failed(opened.error());
  }
  return opened;
}

core::Result<std::vector<RulesetEntry>> ListRulesetDir(const StateDir& dir) {
  // The listing gets its own descriptor (the StateDir's is O_PATH); closedir
  // closes it.
  int list_fd = ::openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return Fail(core::ErrnoErr(errno, "list", dir.Path()));
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    // close may overwrite errno, so the cause is saved first. The descriptor still belongs to this
    // function here, as fdopendir takes it over only on success.
    int e = errno;
    ::close(list_fd);
    return Fail(core::ErrnoErr(e, "list", dir.Path()));
  }
  constexpr size_t kMaxEntries = 100'000;
  std::vector<RulesetEntry> out;
  while (struct dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (out.size() == kMaxEntries) break;
    RulesetEntry entry{std::string(name), {}};
    if (::fstatat(dir.Fd(), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(std::move(entry));
  }
  ::closedir(listing);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

core::Result<void> InstallBundledRulesets(const std::string& dir) {
  ZA_ASSIGN_OR_RETURN(StateDir rd, OpenRulesetDir(dir, /*create=*/true));
  ZA_ASSIGN_OR_RETURN(InstallRecord record, LoadRecord(rd));

  std::vector<const rulesets::BundledFile*> files;
  for (const auto& f : rulesets::BundledFiles()) files.push_back(&f);
  std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->name < b->name; });

  for (const auto* f : files) {
    const std::string name(f->name);
    bool exists = true;
    // Lstat reports the link itself, so a dangling link is refused too rather than taken for a
    // missing file.
    if (auto st = rd.Lstat(name); !st) {
      if (!core::IsErrno(st.error(), ENOENT)) {
        return Fail(core::Wrap(st.error(), fmt::format("networkpolicy: inspect {}", name)));
      }
      exists = false;
    } else if (S_ISLNK(st->st_mode)) {
      return Fail(fmt::format("networkpolicy: refusing symlinked ruleset {}", name));
    }

    std::string actual;  // the installed file's hash; empty when there is none to keep
    if (exists) {
      // Three outcomes lead on: a hash, a file that vanished since the Lstat, and one over the
      // size limit (EFBIG). The last two leave actual empty, which differs from the built-in hash
      // and so forces the write below, even for a file recorded as verified.
      auto data = rd.ReadFile(name, kMaxRulesetFileBytes);
      if (data) {
        actual = Sha256Hex(*data);
      } else if (core::IsErrno(data.error(), ENOENT)) {
        exists = false;
      } else if (!core::IsErrno(data.error(), EFBIG)) {
        return Fail(core::Wrap(data.error(), fmt::format("networkpolicy: read {}", name)));
      }
    }

    if (exists && !actual.empty()) {
      auto stored = record.Get(name);
      // The version must be strictly greater: with a built-in version of 20260731, a verified
      // 20260801 stays and a verified 20260731 does not. The hash ties the entry to the bytes on
      // disk, so a verified copy edited afterwards loses its protection.
      if (stored && stored->source == "verified" && stored->version > rulesets::kBundledVersion &&
          stored->sha256 == actual) {
        continue;
      }
    }
    // The comparison is textual, so HexEncode and the bundled list must agree on letter case. A
    // matching file is not rewritten and keeps its inode and times.
    if (actual != f->sha256) {
      std::string_view bytes(reinterpret_cast<const char*>(f->data.data()), f->data.size());
      if (auto w = rd.AtomicWrite(name, bytes, 0644); !w) {
        return Fail(core::Wrap(w.error(), fmt::format("networkpolicy: install {}", name)));
      }
    }
    record.Set(name, FileRecord{"bundled", rulesets::kBundledVersion, std::string(f->sha256)});
  }

  // Written after the files: if a run stops earlier, the next one recognises the installed files
  // by their hashes and just completes the record.
  if (record.dirty) {
    if (auto w = rd.AtomicWrite(kRulesetRecordFile, record.Encode(), 0644); !w) {
      return Fail(core::Wrap(w.error(), "networkpolicy: write ruleset state"));
    }
  }
  return core::Ok();
}

namespace {

void AppendStat(std::string& out, std::string_view name, const struct stat* st) {
  if (st == nullptr) {
    out += fmt::format("{}:-\n", name);
    return;
  }
  out += fmt::format("{}:{}:{}:{}:{}:{}:{}:{}.{}:{}.{}\n", name, st->st_dev, st->st_ino, st->st_mode, st->st_uid,
                     st->st_size, st->st_nlink, st->st_mtim.tv_sec, st->st_mtim.tv_nsec, st->st_ctim.tv_sec,
                     st->st_ctim.tv_nsec);
}

}  // namespace

std::string RulesetInstallStamp(const std::string& dir) {
  auto rd = OpenRulesetDir(dir, /*create=*/false);
  if (!rd) return "";
  struct stat st {};
  if (::fstat(rd->Fd(), &st) != 0) return "";
  // The version goes in first so that a program with newer built-in files gets a different stamp
  // over an untouched directory.
  std::string out = fmt::format("{}\n", rulesets::kBundledVersion);
  AppendStat(out, ".", &st);
  auto stat_of = [&](std::string_view name) {
    const std::string n(name);
    auto s = rd->Lstat(n);
    AppendStat(out, n, s ? &*s : nullptr);
  };
  for (const auto& f : rulesets::BundledFiles()) stat_of(f.name);
  stat_of(kRulesetRecordFile);
  return out;
}

}  // namespace zanthera::networkpolicy
