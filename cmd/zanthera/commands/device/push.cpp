/*
 * Scans a local project into a preview and, with --yes, streams it as a tar archive into a remote
 * shell that unpacks it. RunPush drives this: scanProject records entries and counts,
 * transferProject picks an upload identifier, and streamProjectInto runs ssh while a second thread
 * writes the archive into its standard input. The entries recorded by the scan are compared with
 * the disk again while archiving, so what is sent matches what was previewed. The upload
 * identifier ties both sides together: it names the remote temporary directory and the completion
 * entry that closes the archive.
 */
#include "cmd/zanthera/commands/device/push.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/format.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/process.h"
#include "core/random.h"
#include "core/unique_fd.h"
#include "device/ssh/store.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "platform/tar/writer.h"

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Ok;
using core::Result;

constexpr const char* kSymlinkWarning =
    "Symlinks are excluded; recreate any required links after reviewing their targets on the Worker.";
constexpr const char* kSensitiveWarning =
    "Sensitive-file exclusion was disabled explicitly; review the destination before running or publishing it.";

// Matches whole names exactly, so "targets" is kept. Walk asks this for directories only, and a
// plain file called "target" is still sent.
bool SkippedDirectory(const std::string& name) {
  static const char* const kNames[] = {".git", ".venv", ".cache", "target", "__pycache__", "node_modules"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; });
}

core::Err ScanErr(const core::Err& e) { return domain::New(domain::kCodePlatform, "scan project: " + e.Message()); }

// The names in `dir`, sorted byte-wise.
Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  // The names are read completely and the directory closed before Walk descends, so deep trees do
  // not hold one open directory per level. Sorting makes the order of entries independent of the
  // file system.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(core::ErrnoErr(errno, "open", dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno tells them apart only if it was
  // zero before the call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(core::ErrnoErr(err, "readdirent", dir));
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first walk that fills the plan and the entry list together. The root itself gets no entry,
// so archive names are relative: "src/main.c", not a local path. The first error ends the whole
// scan, since a partial preview would mislead.
Result<void> Walk(const std::string& dir, const std::string& rel, bool include_sensitive, projectScan& scan) {
  ZA_ASSIGN_OR_RETURN(auto names, ReadNames(dir));
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(core::ErrnoErr(errno, "lstat", path));
    // A skipped directory counts once and its contents are not visited, so the files below it
    // appear in no counter.
    if (S_ISDIR(st.st_mode) && SkippedDirectory(name)) {
      ++scan.plan.ExcludedDirectories;
      continue;
    }
    // lstat describes the link itself, so links to directories land here as well and the walk
    // cannot loop through them.
    if (S_ISLNK(st.st_mode)) {
      ++scan.plan.ExcludedSymlinks;
      continue;
    }
    // The test looks at the name alone and applies to directories too: a directory named ".env" is
    // left out whole and counted as one.
    if (!include_sensitive && sensitiveProjectFile(name)) {
      ++scan.plan.ExcludedSensitive;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // The directory is recorded before its contents, so that the archive creates a parent ahead
      // of its children. Sockets, pipes and devices match neither branch and are left out without
      // being counted.
      scan.entries.push_back({path, r, st});
      ZA_RETURN_IF_ERROR(Walk(path, r, include_sensitive, scan));
    } else if (S_ISREG(st.st_mode)) {
      scan.entries.push_back({path, r, st});
      ++scan.plan.Files;
      scan.plan.Bytes += st.st_size;
    }
  }
  return Ok();
}

// Looks up each owner once per archive. A uid without a name yields an empty string, which is
// cached too; the header still carries the number.
std::string OwnerName(uid_t uid, std::map<uid_t, std::string>& cache) {
  if (auto it = cache.find(uid); it != cache.end()) return it->second;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* out = nullptr;
  std::string name;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr) name = out->pw_name;
  return cache[uid] = name;
}

std::string GroupName(gid_t gid, std::map<gid_t, std::string>& cache) {
  if (auto it = cache.find(gid); it != cache.end()) return it->second;
  std::array<char, 4096> buf{};
  group gr{};
  group* out = nullptr;
  std::string name;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &out) == 0 && out != nullptr) name = out->gr_name;
  return cache[gid] = name;
}

// `buf` is the archive's one read buffer: large, so that most of a large
// body goes on past the writer's own buffer without a copy.
Result<void> CopyFile(tar::Writer& w, const projectEntry& e, const struct stat& now, std::vector<char>& buf) {
  // O_NOFOLLOW makes the open fail if the file was swapped for a link after the lstat in
  // WriteEntries.
  core::UniqueFd fd(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Fail(core::ErrnoErr(errno, "open", e.path));
  struct stat opened {};
  if (::fstat(fd.fd, &opened) != 0) return Fail(core::ErrnoErr(errno, "fstat", e.path));
  // The file opened must be the one just described and the one scanned: a
  // file replaced since the preview is a changed project too.
  if (opened.st_dev != now.st_dev || opened.st_ino != now.st_ino || opened.st_size != now.st_size ||
      opened.st_dev != e.info.st_dev || opened.st_ino != e.info.st_ino) {
    return Fail(fmt::format("project changed while archiving ({})", e.rel));
  }
  // The header has already promised now.st_size bytes, so exactly that many are sent. With the 256
  // KiB buffer, a file of 300 KiB takes at least two reads, the last asking for no more than what
  // is left. Bytes appended meanwhile are not read, and a file that shrank is an error.
  int64_t left = now.st_size;
  while (left > 0) {
    const ssize_t n = ::read(fd.fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(core::ErrnoErr(errno, "read", e.path));
    if (n == 0) return Fail("read " + e.path + ": unexpected end of file");
    ZA_RETURN_IF_ERROR(w.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
    left -= n;
  }
  // release() gives up ownership first, so the guard does not close the same descriptor number a
  // second time.
  if (::close(fd.release()) != 0) return Fail(core::ErrnoErr(errno, "close", e.path));
  return Ok();
}

// Writes the entries in scan order, then the completion entry, then the archive's end. Close is
// reached only when everything before it succeeded; on failure writeProjectArchive aborts the
// writer instead.
Result<void> WriteEntries(tar::Writer& w, const std::vector<projectEntry>& entries, const std::string& upload_id) {
  const std::string mark = pushCompletionName(upload_id);
  std::map<uid_t, std::string> users;
  std::map<gid_t, std::string> groups;
  std::vector<char> buf(256 << 10);
  for (const projectEntry& e : entries) {
    // The Worker would take such a file for the end of the stream.
    if (e.rel == mark) return Fail(fmt::format("project holds the completion entry's name ({})", e.rel));
    struct stat now {};
    if (::lstat(e.path.c_str(), &now) != 0) {
      return Fail(fmt::format("project changed after preview ({}): {}", e.rel,
                              core::ErrnoErr(errno, "lstat", e.path).Message()));
    }
    // Type and, for regular files, size must equal what the preview counted. A changed mode or
    // modification time is accepted, and the header below takes the current values.
    if (S_ISLNK(now.st_mode) || S_ISDIR(now.st_mode) != S_ISDIR(e.info.st_mode) ||
        S_ISREG(now.st_mode) != S_ISREG(e.info.st_mode)) {
      return Fail(fmt::format("project changed after preview ({})", e.rel));
    }
    if (S_ISREG(now.st_mode) && now.st_size != e.info.st_size) {
      return Fail(fmt::format("project changed after preview ({}): file size changed", e.rel));
    }
    const bool dir = S_ISDIR(now.st_mode);
    // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type, which
    // travels as kind. Directories get size 0 because no body follows them.
    ZA_RETURN_IF_ERROR(w.WriteHeader({.name = e.rel,
                                      .kind = dir ? tar::Kind::kDirectory : tar::Kind::kRegular,
                                      .mode = static_cast<uint32_t>(now.st_mode & 07777),
                                      .uid = now.st_uid,
                                      .gid = now.st_gid,
                                      .uname = OwnerName(now.st_uid, users),
                                      .gname = GroupName(now.st_gid, groups),
                                      .mtime = now.st_mtime,
                                      .size = dir ? 0 : now.st_size}));
    if (!dir) ZA_RETURN_IF_ERROR(CopyFile(w, e, now, buf));
  }
  // Last, the entry only a whole stream carries: the Worker moves the
  // project into place only when it unpacked this one too.
  ZA_RETURN_IF_ERROR(w.WriteHeader({.name = mark, .mode = 0600, .mtime = ::time(nullptr), .size = 0}));
  return w.Close();
}

// Key order is insertion order. warnings is created as an array up front, so a plan without
// warnings prints [] rather than null.
core::ordered_json PlanJSON(const pushPlan& p) {
  core::ordered_json j;
  j["source"] = p.Source;
  j["destination"] = p.Destination;
  j["files"] = p.Files;
  j["bytes"] = p.Bytes;
  j["excluded_directories"] = p.ExcludedDirectories;
  j["excluded_sensitive"] = p.ExcludedSensitive;
  j["excluded_symlinks"] = p.ExcludedSymlinks;
  j["transferred"] = p.Transferred;
  j["warnings"] = core::ordered_json::array();
  for (const auto& w : p.Warnings) j["warnings"].push_back(w);
  return j;
}

// Serves both the preview and the finished transfer; Transferred selects the wording of the first
// and last lines.
Result<void> emitPushPlan(const Invocation& inv, const pushPlan& p) {
  auto say = [&](const std::string& line) { (void)inv.cmd.Out()(line + "\n"); };
  return commandRuntime(inv).EmitJSON("zanthera.cli.push/v1", PlanJSON(p), [&] {
    say(fmt::format("{}: {} -> {}", p.Transferred ? "transferred" : "preview", p.Source, p.Destination));
    say(fmt::format("files: {} ({} bytes)", p.Files, p.Bytes));
    say(fmt::format("excluded: {} directories, {} sensitive files, {} symlinks", p.ExcludedDirectories,
                    p.ExcludedSensitive, p.ExcludedSymlinks));
    for (const auto& w : p.Warnings) say("warning: " + w);
    if (p.Transferred) {
      // "~/workspace/my-site" gives "my-site"; a valid project name holds no slash, so the last
      // slash is the one before the name.
      const std::string name = p.Destination.substr(p.Destination.rfind('/') + 1);
      say(fmt::format("next: ssh zanthera, then inspect ~/workspace/{}; nothing was started or published", name));
    } else {
      say("review this preview, then add --yes to transfer");
    }
  });
}

// Tests just that the configuration file exists. It runs after the preview branch, so a preview
// works on a device without the SSH setup.
Result<void> requireSSHSetup(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  const auto store = clientssh::NewStore(dir, clientstatefile::AtomicWrite);
  struct stat st {};
  if (::stat(store.ConfigPath().c_str(), &st) == 0) return Ok();
  return Fail(domain::New(domain::kCodeUser, "SSH alias is not set up on this device")
                  .WithHint("review and approve `zanthera ssh setup`, then repeat the push preview"));
}

// Eight random bytes become 16 hex digits, so separate uploads get separate temporary directories.
// BatchMode stops ssh from asking for a password: its standard input carries the archive and could
// not answer.
Result<void> transferProject(const core::Context& ctx, const std::string& name,
                             const std::vector<projectEntry>& entries) {
  std::array<uint8_t, 8> id{};
  if (auto r = core::FillRandom(id.data(), id.size()); !r) {
    return Fail(domain::New(domain::kCodePlatform, "create upload identifier: " + r.error().Message()));
  }
  const std::string upload_id = core::HexEncode(id);
  return streamProjectInto(ctx, {"ssh", "-o", "BatchMode=yes", "zanthera", pushRemoteCommand(name, upload_id)}, entries,
                           upload_id);
}

// Path and name are checked before the scan, and the scan finishes before anything reaches the
// network. Without --yes the function ends at the preview.
Result<void> RunPush(const Invocation& inv) {
  const std::string source = inv.args.at(0);
  char cwd[PATH_MAX];
  std::string abs = source;
  if (source.empty() || source[0] != '/') {
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return Fail(domain::New(domain::kCodeUser, "resolve project path: " + core::ErrnoErr(errno, "getwd").Message()));
    }
    abs = std::string(cwd) + "/" + source;
  }
  // "/src/./site/" becomes "/src/site/", and the slash is then dropped so that the basename is not
  // empty. A lone "/" keeps its slash, and its empty basename is refused below unless a name was
  // given.
  abs = std::filesystem::path(abs).lexically_normal().string();
  if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    return Fail(domain::New(domain::kCodeUser, "read project path: " + core::ErrnoErr(errno, "stat", abs).Message()));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(domain::New(domain::kCodeUser, "SOURCE must be a project directory"));
  std::string name = inv.String("name");
  // Taken before links are resolved, so a link "site" leading to "/data/v2" is sent as "site".
  if (name.empty()) name = abs.substr(abs.rfind('/') + 1);
  if (!validProjectName(name)) {
    return Fail(
        domain::New(domain::kCodeUser, "project name must be 1-64 letters, digits, dots, dashes, or underscores"));
  }
  // A link to a directory is scanned where it leads, once.
  char* real = ::realpath(abs.c_str(), nullptr);
  if (real == nullptr) {
    return Fail(
        domain::New(domain::kCodeUser, "resolve project path: " + core::ErrnoErr(errno, "realpath", abs).Message()));
  }
  const std::string root = real;
  std::free(real);
  ZA_ASSIGN_OR_RETURN(projectScan scan, scanProject(root, name, inv.Bool("include-sensitive")));
  if (!inv.Bool("yes")) return emitPushPlan(inv, scan.plan);
  ZA_RETURN_IF_ERROR(requireSSHSetup(inv));
  ZA_RETURN_IF_ERROR(transferProject(inv.ctx, name, scan.entries));
  // Set only after the remote command succeeded and the archive was written whole, so a failed
  // transfer is not printed as done.
  scan.plan.Transferred = true;
  return emitPushPlan(inv, scan.plan);
}

}  // namespace

// Compares in lower case, so "ID_RSA" matches. ".env" and names starting with ".env." match while
// ".envrc" does not. The extension begins at the last dot: "server.crt.pem" gives ".pem".
bool sensitiveProjectFile(const std::string& name) {
  const std::string n = core::ToLowerASCII(name);
  if (n == ".env" || n.rfind(".env.", 0) == 0 || n == "id_rsa" || n == "id_ed25519") return true;
  const auto dot = n.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = n.substr(dot);
  return ext == ".key" || ext == ".pem" || ext == ".p12" || ext == ".pfx";
}

// The accepted characters matter beyond looks: pushRemoteCommand puts the name into a
// double-quoted shell string without escaping, so quotes, "$", backquotes and slashes must stay
// out. A name must also start with a letter or digit, which keeps out hidden names and ones like
// "-x".
bool validProjectName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Expects a resolved root without a trailing slash and an already valid name. The sensitive-file
// warning follows the flag, not a match, so it shows even if the project holds no such file.
Result<projectScan> scanProject(const std::string& root, const std::string& name, bool include_sensitive) {
  projectScan scan;
  scan.plan.Source = root;
  scan.plan.Destination = "~/workspace/" + name;
  if (auto r = Walk(root, "", include_sensitive, scan); !r) return Fail(ScanErr(r.error()));
  if (scan.plan.ExcludedSymlinks > 0) scan.plan.Warnings.push_back(kSymlinkWarning);
  if (include_sensitive) scan.plan.Warnings.push_back(kSensitiveWarning);
  return scan;
}

// Shared by the archive writer and the remote command, which must agree on this name or a complete
// upload would be rejected.
std::string pushCompletionName(const std::string& upload_id) { return ".zanthera-complete-" + upload_id; }

Result<void> writeProjectArchive(const core::Output& out, const std::vector<projectEntry>& entries,
                                 const std::string& upload_id) {
  tar::Writer w(out);
  auto r = WriteEntries(w, entries, upload_id);
  // Never a clean end after a failure: the Worker's tar must refuse the
  // stream, so no partial project is moved into place.
  if (!r) (void)w.Abort();
  return r;
}

// Both arguments go into the script unescaped, so the name must have passed validProjectName and
// the identifier must be plain hex. The target is tested before the temporary directory is made,
// so a refusal leaves nothing to remove. Unpacking happens beside the target and a rename puts it
// in place; the EXIT trap is cleared last, when the temporary path no longer exists.
std::string pushRemoteCommand(const std::string& name, const std::string& upload_id) {
  // tar takes a stream cut at an entry boundary for a whole one, so the
  // completion entry decides; a signal (the session gone) exits through the
  // EXIT trap too, so nothing but a whole project is left.
  return std::string("set -eu; umask 077; target=\"$HOME/workspace/") + name + "\"; " +
         "tmp=\"$HOME/workspace/.zanthera-upload-" + upload_id + "\"; mark=\"$tmp/" + pushCompletionName(upload_id) +
         "\"; test ! -e \"$target\" || { echo 'destination already exists' >&2; exit 2; }; " +
         "mkdir -p \"$HOME/workspace\" \"$tmp\"; trap 'rm -rf \"$tmp\"' EXIT; trap 'exit 1' HUP INT TERM PIPE; " +
         "tar -xf - -C \"$tmp\"; " +
         "test -f \"$mark\" || { echo 'the project stream ended before its last entry' >&2; exit 3; }; " +
         "rm -f \"$mark\"; mv \"$tmp\" \"$target\"; trap - EXIT";
}

// Runs argv with the archive on its standard input and waits for it. Writing needs its own thread
// because the pipe holds little: this thread must be free to notice that the program ended while
// the writer is still blocked.
Result<void> streamProjectInto(const core::Context& ctx, const std::vector<std::string>& argv,
                               const std::vector<projectEntry>& entries, const std::string& upload_id) {
  auto transfer_err = [](const std::string& text) {
    return domain::New(domain::kCodePlatform, "transfer project over the trusted SSH alias: " + text)
        .WithHint("the destination may already exist, or the Worker may not currently be reachable");
  };
  const std::string path = core::LookPath(argv.at(0));
  if (path.empty()) return Fail(transfer_err("exec: \"" + argv[0] + "\": executable file not found in $PATH"));
  int fds[2];
  // Close-on-exec keeps the child from inheriting the write end; holding it, the child would not
  // see the end of its own input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(transfer_err(core::ErrnoErr(errno, "pipe").Message()));
  core::UniqueFd read_end(fds[0]);
  core::UniqueFd write_end(fds[1]);
  auto pid = core::SpawnProcess(
      core::SpawnSpec{.path = path, .argv = argv, .stdin_fd = read_end.fd, .stdout_fd = 1, .stderr_fd = 2});
  if (!pid) return Fail(transfer_err(pid.error().Message()));
  Result<void> archived = Ok();
  bool output_failed = false;  // the archive stopped because the program stopped reading
  // The descriptor moves into the thread, whose close is the end of file that lets the program
  // finish. archived and output_failed need no lock, because this thread reads them only after the
  // join.
  std::thread writer([&, fd = write_end.release()] {
    // A reader that went away fails the write instead of ending the process.
    sigset_t pipe_set;
    // Blocked for this thread alone; the write then reports EPIPE, which comes back as an ordinary
    // failed result.
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    core::Output out = core::FdOutput(fd);
    archived = writeProjectArchive(
        [&](std::string_view bytes) {
          auto r = out(bytes);
          if (!r) output_failed = true;
          return r;
        },
        entries, upload_id);
    ::close(fd);
  });
  // The negative number addresses the process group led by the child, so helpers it started in
  // that group end with it when the context is done.
  auto kill_on_end = ctx.OnDone([p = *pid] { ::kill(-p, SIGKILL); });
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Dropped once the child is reaped, since its number may then be given to an unrelated process.
  kill_on_end = core::CancelRegistration();
  // Must come before the join. While this copy of the read end is open, a writer blocked on a full
  // pipe would wait forever for a program that is gone; closing it makes that write fail.
  read_end.Close();
  writer.join();
  // Our own archive failure comes first: it is why the program failed.
  if (!archived && !output_failed) {
    return Fail(domain::New(domain::kCodePlatform, "archive project: " + archived.error().Message()));
  }
  // The remote script's own exit codes surface here: an existing destination gives "exit status
  // 2", a stream without its completion entry "exit status 3".
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    const std::string text = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                               : fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
    return Fail(transfer_err(text));
  }
  // Reached when the program exited with 0 although writing to it failed; the project did not go
  // out whole, so this is still a failure.
  if (!archived) return Fail(domain::New(domain::kCodePlatform, "archive project: " + archived.error().Message()));
  return Ok();
}

// --yes defaults to false, which makes the preview the normal result, and ExactArgs(1) is what
// lets RunPush read argument 0 directly.
std::unique_ptr<Command> pushCmd() {
  auto c = std::make_unique<Command>("push SOURCE");
  c->SetShort("Preview or copy one local project into the Worker");
  c->SetLong(
      "Preview and copy a local project to ~/workspace/NAME through the trusted\n"
      "SSH alias created by `zanthera ssh setup`. The destination must not already\n"
      "exist. Common caches, repository metadata, secret files, and symlinks are\n"
      "excluded by default; no command is run on the Worker after transfer.");
  c->SetExample("  zanthera push ./my-site\n  zanthera push ./my-site --yes");
  c->SetArgs(cmdline::ExactArgs(1));
  c->Flags().String("name", "", "destination name under ~/workspace (default SOURCE basename)");
  c->Flags().Bool("yes", false, "perform the transfer after reviewing the preview");
  c->Flags().Bool("include-sensitive", false, "include .env, private-key, and certificate files");
  addStateFlag(*c, true);
  c->SetRun(RunPush);
  return c;
}

}  // namespace zanthera::cmd
