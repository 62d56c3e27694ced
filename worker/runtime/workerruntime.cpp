/*
 * Turns runtime selectors into exact ids, copies those releases from the image into a Home, and
 * builds the bash text that runs a command with them. Resolve, Install and Script all pass their
 * ids through Validate, so the paths they build contain only ids that IsExact accepts. Install and
 * Script derive the same directory from InstalledDir, and Script only checks for a release, never
 * installs one, so Install has to run first. The catalogue is consulted by Resolve alone; Install
 * depends on what the image directory holds.
 */
#include "worker/runtime/workerruntime.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/process.h"

namespace zanthera::workerruntime {

namespace {

// The releases the image is built with; `url` and `sha256` name the public
// archive each came from and are not read here.
constexpr char kCatalogJSON[] = R"json([
  {"id": "node@22.23.2", "line": "node@22", "recommended": true, "supportUntil": "2027-04-30",
   "url": "https://nodejs.org/dist/v22.23.2/node-v22.23.2-linux-x64.tar.xz", "sha256": ""},
  {"id": "node@24.20.0", "line": "node@24", "recommended": false, "supportUntil": "2028-04-30",
   "url": "https://nodejs.org/dist/v24.20.0/node-v24.20.0-linux-x64.tar.xz", "sha256": ""},
  {"id": "python@3.12.14", "line": "python@3.12", "recommended": false, "supportUntil": "2028-10-01",
   "url": "https://github.com/astral-sh/python-build-standalone/releases/download/20260901/cpython-3.12.14+20260901-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz",
   "sha256": ""},
  {"id": "python@3.13.15", "line": "python@3.13", "recommended": true, "supportUntil": "2029-10-01",
   "url": "https://github.com/astral-sh/python-build-standalone/releases/download/20260901/cpython-3.13.15+20260901-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz",
   "sha256": ""}
])json";

std::vector<Release> DecodeCatalog() {
  std::vector<Release> out;
  for (const auto& r : nlohmann::json::parse(kCatalogJSON)) {
    // at() throws on a missing key and get() on a wrong type, so a malformed entry cannot yield a
    // half-filled Release.
    out.push_back(Release{r.at("id").get<std::string>(), r.at("line").get<std::string>(),
                          r.at("recommended").get<bool>(), r.at("supportUntil").get<std::string>()});
  }
  return out;
}

// Without an '@', find returns npos and the whole id comes back; Validate calls this only after
// IsExact has accepted the id.
std::string Language(std::string_view id) { return std::string(id.substr(0, id.find('@'))); }

// The empty string is refused so that a version with a gap, such as "22..2", is not taken as
// exact.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The executable's path alone decides whether a release counts as present; other files and the
// mode bits are not looked at. Script is stricter and uses test -x.
bool Present(const std::string& dir, std::string_view id) {
  struct stat st {};
  return ::stat((dir + "/bin/" + Executable(id)).c_str(), &st) == 0;
}

std::string ImagePath(std::string_view id) { return ImageRoot() + "/" + std::string(id); }

}  // namespace

core::Seam<std::string()> ImageRoot{[] { return std::string("/opt/zanthera/runtimes"); }};
core::Seam<uid_t()> EffectiveUID{[] { return ::geteuid(); }};

// Decoded at the first use rather than at every start of the program; the
// catalogue is fixed, and its test decodes it.
const std::vector<Release>& Catalog() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers share
  // one decoded vector, and the returned reference stays valid until the program exits.
  static const std::vector<Release> catalog = DecodeCatalog();
  return catalog;
}

bool IsExact(std::string_view id) {
  auto at = id.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view lang = id.substr(0, at);
  if (lang != "node" && lang != "python") return false;
  std::string_view version = id.substr(at + 1);
  auto d1 = version.find('.');
  if (d1 == std::string_view::npos) return false;
  auto d2 = version.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  return AllDigits(version.substr(0, d1)) && AllDigits(version.substr(d1 + 1, d2 - d1 - 1)) &&
         AllDigits(version.substr(d2 + 1));
}

std::string Executable(std::string_view id) { return id.starts_with("python@") ? "python3" : "node"; }

std::string InstalledDir(const std::string& home, std::string_view id) {
  return home + "/.local/share/zanthera/runtimes/" + std::string(id);
}

// Stops at the first bad id. The same id given twice also fails, as its language is already
// listed; an empty list passes.
core::Result<void> Validate(const std::vector<std::string>& ids) {
  std::vector<std::string> languages;
  for (const auto& id : ids) {
    if (!IsExact(id)) return core::Fail(fmt::format("invalid exact runtime binding {}", core::Quote(id)));
    std::string lang = Language(id);
    for (const auto& l : languages) {
      if (l == lang) return core::Fail(fmt::format("multiple {} runtimes in one environment", lang));
    }
    languages.push_back(lang);
  }
  return core::Ok();
}

core::Result<std::vector<std::string>> Resolve(const std::vector<std::string>& selectors) {
  std::vector<std::string> ids;
  for (const auto& sel : selectors) {
    if (IsExact(sel)) {
      ids.push_back(sel);
      continue;
    }
    if (sel == "recommended") {
      for (const auto& r : Catalog()) {
        if (r.Recommended) ids.push_back(r.ID);
      }
      continue;
    }
    bool found = false;
    for (const auto& r : Catalog()) {
      if (r.ID == sel || r.Line == sel) {
        ids.push_back(r.ID);
        found = true;
        break;
      }
    }
    if (!found) return core::Fail(fmt::format("unsupported runtime {}; use za runtime list", core::Quote(sel)));
  }
  // Checked after expansion, because "recommended" can add a language that another selector also
  // names.
  ZA_RETURN_IF_ERROR(Validate(ids));
  return ids;
}

core::Result<void> Install(const core::Context& ctx, const std::string& home, const std::string& id) {
  if (EffectiveUID() == 0) return core::Fail("runtime installation must run as the Worker user, not root");
  ZA_RETURN_IF_ERROR(Validate({id}));
  const std::string dest = InstalledDir(home, id);
  if (Present(dest, id)) return core::Ok();
  struct stat st {};
  // lstat does not follow a final symbolic link, so a dangling link at dest is noticed here
  // although the stat in Present fails on it.
  if (::lstat(dest.c_str(), &st) == 0 || errno != ENOENT) {
    return core::Fail(
        fmt::format("runtime directory {} exists but is incomplete; move it aside before reinstalling", dest));
  }
  const std::string source = ImagePath(id);
  if (!Present(source, id)) return core::Fail(fmt::format("runtime {} is not bundled on this Worker", id));

  const std::string parent = std::filesystem::path(dest).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return core::Fail(core::ErrnoErr(ec.value(), "mkdir", parent));
  ::chmod(parent.c_str(), 0755);
  // The temporary directory is a sibling of dest, which lets the rename below publish the finished
  // copy in one step on the same filesystem.
  std::string tmpl = parent + "/.install-XXXXXX";
  // mkdtemp replaces the X characters inside tmpl itself, so tmpl holds the real directory name
  // from here on.
  if (::mkdtemp(tmpl.data()) == nullptr) return core::Fail(core::ErrnoErr(errno, "mkdtemp", tmpl));
  // Removes the partial copy on each return below. After a successful rename the path no longer
  // exists and remove_all does nothing.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{tmpl};

  // The "/." suffix copies the contents of source, hidden files included, into the existing
  // directory instead of nesting source inside it.
  auto copied = core::RunCommand(ctx, core::Command{.argv = {"/bin/cp", "-a", source + "/.", tmpl}});
  if (!copied) {
    const auto* f = copied.error().Find<core::ProcessFailure>();
    return core::Fail(core::WrapAs(
        copied.error(), fmt::format("copy runtime: {}: {}", copied.error().Message(), f ? f->output : std::string())));
  }
  if (::rename(tmpl.c_str(), dest.c_str()) != 0) {
    // Saved first, because the stat inside Present can overwrite errno.
    int e = errno;
    if (Present(dest, id)) return core::Ok();  // another installation finished first
    return core::Fail(core::ErrnoErr(e, "rename", tmpl));
  }
  return core::Ok();
}

// For example, it's becomes 'it'"'"'s': close the quote, add a double-quoted apostrophe, reopen.
// Empty text gives '', which bash still counts as one argument.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Script(const std::string& home, const std::string& command_line, const std::vector<std::string>& ids) {
  if (ids.empty()) return command_line;
  if (!Validate(ids)) return "echo 'invalid runtime binding' >&2; exit 126";
  std::string checks, path;
  for (const auto& id : ids) {
    const std::string dir = InstalledDir(home, id);
    if (!checks.empty()) checks += "; ";
    // The braces keep exit in the current shell, so a failed check ends the script; in parentheses
    // it would leave only a subshell and the command would still run.
    checks += "test -x " + ShellQuote(dir + "/bin/" + Executable(id)) + " || { echo " +
              ShellQuote("runtime " + id + " missing; restore this version with za runtime install " + id) +
              " >&2; exit 126; }";
    if (!path.empty()) path += ":";
    path += dir + "/bin";
  }
  path += ":" + home + "/.zanthera/bin:" + home + "/.local/bin:/usr/local/bin:/usr/bin:/bin";
  // Non-interactive bash reads the file named by BASH_ENV even with --norc, hence the unset before
  // the inner bash starts. exec replaces the outer shell, so the caller receives the command's own
  // exit status.
  return checks + "; export PATH=" + ShellQuote(path) + "; unset BASH_ENV ENV; exec /bin/bash --noprofile --norc -c " +
         ShellQuote(command_line);
}

core::Result<std::string> HomeDir() {
  // An empty HOME is treated like an unset one. The fallback calls geteuid directly, so overriding
  // the EffectiveUID seam does not change it.
  if (auto home = core::Getenv("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
    return std::string(pw->pw_dir);
  }
  return core::Fail("$HOME is not defined");
}

}  // namespace zanthera::workerruntime
