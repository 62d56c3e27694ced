#include "device/ssh/store.h"

#include <sys/fsuid.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/os_error.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientssh {
namespace {

using core::Fail;
using core::Ok;
using core::Result;

core::Err Platform(std::string text) { return domain::New(domain::kCodePlatform, std::move(text)); }

core::Result<void> RealSetMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(core::ErrnoErr(errno, "chmod", path));
  return Ok();
}

Result<std::optional<std::string>> RealReadUserFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    const int e = errno;
    if (e == ENOENT) return std::optional<std::string>();
    return Fail(core::ErrnoErr(e, "open", path));
  }
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Fail(core::ErrnoErr(EIO, "read", path));
  return std::optional<std::string>(std::move(data));
}

// One step of a write: the write itself, then its mode again.
Result<void> WriteSecure(const Writer& writer, const std::string& path, std::string_view data,
                         const std::string& write_what, const std::string& secure_what) {
  if (auto w = writer(path, data, 0600); !w) return Fail(Platform(write_what + ": " + w.error().Message()));
  if (auto m = SetMode(path, 0600); !m) return Fail(Platform(secure_what + ": " + m.error().Message()));
  return Ok();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The user whose rights the thread opens files with: root's invoking user
// under AsInvokingUser, else the process's own. (An invalid id changes
// nothing and returns the current one.)
uid_t FileUser() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// The file the user's SSH configuration path stands for: the path itself,
// or where a symbolic link there leads when that is a regular file of the
// user's own (a configuration kept with the user's dotfiles), so that the
// link stays and the Include goes where ssh reads it.
Result<std::string> ConfigFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return Fail(Platform("inspect " + path + ": " + core::ErrnoText(errno)));
  }
  if (!S_ISLNK(st.st_mode)) return path;
  auto refuse = [&](const std::string& why) {
    return Fail(domain::New(domain::kCodePlatform, path + " is a symbolic link " + why)
                    .WithHint("Zanthera writes through a link only to a regular file of the user's own: point the "
                              "link at one, or replace the link with a file, then run this again"));
  };
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return refuse("that cannot be followed: " + core::ErrnoText(errno));
  const std::string target = buf;
  if (::lstat(target.c_str(), &st) != 0) return refuse("to " + target + ": " + core::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return refuse("to " + target + ", which is not a regular file");
  if (st.st_uid != FileUser()) return refuse("to " + target + ", which is not owned by the invoking user");
  return target;
}

Result<std::optional<std::string>> ReadConfig(const std::string& path) {
  auto r = ReadUserFile(path);
  if (!r) return Fail(Platform("read " + path + ": " + r.error().Message()));
  return r;
}

}  // namespace

core::Seam<core::Result<void>(const std::string&, mode_t)> SetMode{RealSetMode};
core::Seam<core::Result<std::optional<std::string>>(const std::string&)> ReadUserFile{RealReadUserFile};

Store NewStore(std::string dir, Writer writer) { return Store{std::move(dir), std::move(writer)}; }

std::string ManagedConfigText(const Target& t, const Store& store) {
  std::string out;
  out += "# Managed by `zanthera ssh setup`; refreshed by `zanthera connect`. Do not edit.\n";
  out += std::string("Host ") + kHostAlias + " " + t.WorkerID + "\n";
  out += "\tHostName " + t.IP + "\n";
  out += "\tUser zanthera\n";
  out += "\tIdentityFile " + QuotePath(t.KeyPath) + "\n";
  out += "\tIdentitiesOnly yes\n";
  out += "\tHostKeyAlias " + t.WorkerID + "\n";
  out += "\tUserKnownHostsFile " + QuotePath(store.KnownHostsPath()) + "\n";
  out += "\tStrictHostKeyChecking yes\n";
  return out;
}

Result<void> Store::writeConfig(const Target& t) const {
  return WriteSecure(AtomicWrite, ConfigPath(), ManagedConfigText(t, *this), "write managed ssh config",
                     "secure managed ssh config");
}

Result<void> Store::Write(const Target& t) const {
  if (!Complete(t)) return Fail(Platform("Worker SSH target is incomplete"));
  if (t.HostPublicKey.size() != kHostKeySize) {
    return Fail(domain::New(domain::kCodeUser, "Worker SSH identity is not ready yet")
                    .WithHint("wait a few seconds for the Worker heartbeat, then run `zanthera ssh setup` again"));
  }
  if (!AtomicWrite) return Fail(Platform("managed SSH store has no atomic writer"));
  const std::string known = t.WorkerID + " " + Trimmed(AuthorizedKeyLine(t.HostPublicKey)) + "\n";
  ZA_RETURN_IF_ERROR(WriteSecure(AtomicWrite, KnownHostsPath(), known, "write managed SSH known_hosts",
                                 "secure managed SSH known_hosts"));
  ZA_RETURN_IF_ERROR(writeConfig(t));
  return WriteSecure(AtomicWrite, TargetPath(), EncodeTarget(t) + "\n", "write managed SSH target",
                     "secure managed SSH target");
}

Result<Target> Store::Load() const {
  ZA_ASSIGN_OR_RETURN(std::string data, securefile::ReadFile(TargetPath()));
  auto t = DecodeTarget(data);
  if (!t) return Fail(Platform("read managed SSH target: " + t.error().Message()));
  if (!Complete(*t) || t->HostPublicKey.size() != kHostKeySize) {
    return Fail(Platform("managed SSH target is incomplete"));
  }
  return t;
}

std::string IncludeLine(std::string_view include_path) { return "Include " + QuotePath(include_path); }

Result<bool> EnsureInclude(const std::string& config_path, const std::string& include_path, const Writer& writer) {
  const std::string include = IncludeLine(include_path);
  ZA_ASSIGN_OR_RETURN(const std::string file, ConfigFile(config_path));
  ZA_ASSIGN_OR_RETURN(std::optional<std::string> old, ReadConfig(file));
  const std::string content = old.value_or("");
  for (const std::string& line : SplitLines(content)) {
    if (Trimmed(line) == include) return false;
  }
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(config_path).parent_path();
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    // Each missing directory gets 0700, parents included.
    std::vector<std::filesystem::path> missing;
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(Platform("create ~/.ssh: " + core::ErrnoErr(errno, "mkdir", it->string()).Message()));
      }
    }
  }
  std::string next = std::string(kIncludeMarker) + "\n" + include + "\n";
  if (!content.empty()) next += "\n" + content;
  if (!writer) return Fail(Platform("managed SSH include has no atomic writer"));
  if (auto w = writer(file, next, 0600); !w) return Fail(Platform("write " + file + ": " + w.error().Message()));
  return true;
}

Result<bool> RemoveInclude(const std::string& config_path, const std::string& include_path, const Writer& writer) {
  ZA_ASSIGN_OR_RETURN(const std::string file, ConfigFile(config_path));
  ZA_ASSIGN_OR_RETURN(std::optional<std::string> old, ReadConfig(file));
  if (!old) return false;
  const std::string include = IncludeLine(include_path);
  const std::vector<std::string> lines = SplitLines(*old);
  std::vector<std::string> kept;
  bool dropped = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = Trimmed(lines[i]);
    if (line == include) {
      dropped = true;
      continue;
    }
    if (line == kIncludeMarker && i + 1 < lines.size() && Trimmed(lines[i + 1]) == include) {
      dropped = true;
      ++i;
      // The empty line that separated the pair from the user's content.
      if (i + 1 < lines.size() && Trimmed(lines[i + 1]).empty()) ++i;
      continue;
    }
    kept.push_back(lines[i]);
  }
  if (!dropped) return false;
  if (!writer) return Fail(Platform("managed SSH include has no atomic writer"));
  std::string next;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) next += "\n";
    next += kept[i];
  }
  if (auto w = writer(file, next, 0600); !w) return Fail(Platform("write " + file + ": " + w.error().Message()));
  return true;
}

}  // namespace zanthera::clientssh
