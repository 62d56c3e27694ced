/*
 * Reports on the codex and opencode tools, switches which installed copy is selected, and turns
 * the OpenCode service on and off. Status combines local probes, which run the tools themselves,
 * with the agent's service list. Selecting a copy is a local change: a symlink under
 * ~/.zanthera/bin is replaced after the agent has answered and the target has been found
 * executable. Enable and disable go through the agent and share one result writer. Paths come from
 * a few small helpers, so what the switch writes is what status later recognises.
 */
#include "cmd/zanthera/commands/worker/ai.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/worker/agent.h"
#include "core/format.h"
#include "core/path.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "foundations/domain/error.h"
#include "worker/runtime/workerruntime.h"
#include "worker/service/clientruntime.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

// Read again on each SystemPath call, so a replacement put in the seam takes effect at once.
core::Seam<std::string()> aiSystemDir{[] { return std::string("/usr/bin"); }};
core::Seam<core::Result<std::string>()> aiHomeDir{workerruntime::HomeDir};
// Both names are relative to the same open directory. A rename within one directory replaces the
// old entry in a single step, so a reader finds the former selector or the new one, not a gap.
core::Seam<int(int, const std::string&, const std::string&)> aiRename{
    [](int dir, const std::string& from, const std::string& to) {
      return ::renameat(dir, from.c_str(), dir, to.c_str());
    }};

namespace {

using namespace std::chrono_literals;
using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Result;
using Json = nlohmann::ordered_json;

// Applies to one run of a tool, not to a whole probe. Probe can start four runs: three for
// versions and one for the sign-in, so a hanging tool costs about 12 s.
constexpr auto kProbeLimit = 3s;
// The key by which status, enable and disable find the same service in the agent's list.
constexpr char kOpenCodeService[] = "zanthera-ai-opencode";
// The address and port are also written out in the service's command, its health command and the
// tunnel text, so a change here must be made there too.
constexpr char kOpenCodeEndpoint[] = "127.0.0.1:4096";
constexpr char kRebuildHint[] = "rebuild the Worker from a current Worker image to restore the built-in tools";

// One copy at a fixed place. path is filled in even when nothing is installed there, so the output
// can say where it was looked for.
struct aiToolBinary {
  bool installed = false;
  std::string version;
  std::string path;
};

// The top fields describe the copy found through PATH, system and user the copies at fixed places.
// source says which of them PATH leads to and selection what the selector link names. They can
// differ: with the link set to user but /usr/bin earlier in PATH, source is "system" and selection
// is "user".
struct aiToolStatus {
  bool installed = false;
  std::string version;
  std::string path;
  std::string source;
  std::string selection;
  aiToolBinary system;
  aiToolBinary user;
  // Stays like this when the tool is not found, because the sign-in check is then skipped.
  std::string auth_state = "not_available";
  std::string auth_method;
  std::string detail;
};

// The initial values are what status shows when the agent lists no such service.
struct aiServiceStatus {
  std::string name = kOpenCodeService;
  std::string state = "disabled";
  bool enabled = false;
  bool running = false;
  std::string endpoint = kOpenCodeEndpoint;
  std::string health;
  std::string log_path;
};

// Leaves the key out for an empty value, so a reader of the JSON must take a missing key as not
// known.
void PutIf(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

Json ToJSON(const aiToolBinary& b) {
  Json j;
  j["installed"] = b.installed;
  PutIf(j, "version", b.version);
  j["path"] = b.path;
  return j;
}

// The ordered JSON type keeps keys in the order of insertion, so moving these lines changes the
// printed output.
Json ToJSON(const aiToolStatus& t) {
  Json j;
  j["installed"] = t.installed;
  PutIf(j, "version", t.version);
  PutIf(j, "path", t.path);
  PutIf(j, "source", t.source);
  j["selection"] = t.selection;
  j["system"] = ToJSON(t.system);
  j["user"] = ToJSON(t.user);
  j["auth_state"] = t.auth_state;
  PutIf(j, "auth_method", t.auth_method);
  PutIf(j, "detail", t.detail);
  return j;
}

// The OpenCode service's fields shared by the status and by enable/disable.
void PutService(Json& j, bool enabled, bool running, const std::string& health, const std::string& log_path) {
  j["enabled"] = enabled;
  j["running"] = running;
  j["endpoint"] = kOpenCodeEndpoint;
  PutIf(j, "health", health);
  PutIf(j, "log_path", log_path);
}

// A file that is no directory (links followed) with an execute bit.
bool Executable(const std::string& path) {
  struct stat st {};
  // A link to a missing file fails stat and counts as not executable. One execute bit is enough,
  // whether it is the owner's, the group's or the others'.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Removes terminal sequences that start with ESC and a bracket: for ESC[1;32m the parameters are
// "1;32" and the final byte is "m". Without this, colour codes would end up in versions and break
// the prefix test for the sign-in.
std::string StripEscapes(std::string text) {
  static const RE2 kEscape(R"(\x1b\[[0-9;?]*[ -/]*[@-~])");
  RE2::GlobalReplace(&text, kEscape, "");
  return text;
}

// ok means that the command succeeded. A command that ran and failed has ok false but may still
// have output; for other errors the output is empty.
struct ProbeRun {
  bool ok = false;
  std::string output;  // escape sequences removed
};

// One run of a tool, bounded by the probe limit; the whole process group
// goes when the limit passes, so a grandchild cannot hold the output open.
ProbeRun Run(const core::Context& parent, const std::string& program, std::vector<std::string> args) {
  auto [ctx, cancel] = core::WithTimeout(parent, kProbeLimit);
  args.insert(args.begin(), program);
  auto r = core::RunCommand(ctx, core::Command{.argv = std::move(args)});
  cancel();
  ProbeRun run;
  if (r) {
    run.ok = true;
    run.output = StripEscapes(*r);
  } else if (const auto* f = r.error().Find<core::ProcessFailure>()) {
    // The output of a failed command is kept because CodexSignIn looks in it for "not logged in".
    run.output = StripEscapes(f->output);
  }
  return run;
}

// Picks the version out of a line such as "tool-name 1.2.3", giving "1.2.3". A single word is
// returned whole, and blank output gives an empty string, which is later shown as an unknown
// version.
std::string LastWord(const std::string& text) {
  std::string_view t = core::TrimSpace(text);
  auto at = t.find_last_of(" \t\r\n\v\f");
  return std::string(at == std::string_view::npos ? t : t.substr(at + 1));
}

// Follows links to the final file. When that fails, as for a missing file, it falls back to
// tidying the text of the path, so the caller can still compare.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return core::CleanPath(buf);
  return core::CleanPath(path);
}

std::string SystemPath(const std::string& tool) { return aiSystemDir() + "/" + tool; }
std::string UserPath(const std::string& home, const std::string& tool) { return home + "/.local/bin/" + tool; }
// SwapSelector opens the same two levels by name, so the parts of this path must stay in step with
// it.
std::string SelectorDir(const std::string& home) { return home + "/.zanthera/bin"; }

// Runs the file only when it is executable. A copy that fails to report its version still counts
// as installed, with the version left empty.
aiToolBinary ProbeCopy(const core::Context& ctx, const std::string& path) {
  aiToolBinary b{.path = path};
  b.installed = Executable(path);
  if (b.installed) {
    auto run = Run(ctx, path, {"--version"});
    if (run.ok) b.version = LastWord(run.output);
  }
  return b;
}

// Compares the text stored in the link and does not follow it, so a selection is still recognised
// after its target has been removed. No link, or no selector directory, means "auto"; an ordinary
// file makes readlink fail with another error and gives "custom".
std::string Selection(const std::string& home, const std::string& tool) {
  const std::string link = SelectorDir(home) + "/" + tool;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return errno == ENOENT ? "auto" : "custom";
  // readlink adds no terminating null, so the length it returned has to bound the text.
  const std::string target = core::CleanPath(std::string_view(buf, static_cast<size_t>(n)));
  if (target == core::CleanPath(SystemPath(tool))) return "system";
  if (target == core::CleanPath(UserPath(home, tool))) return "user";
  return "custom";
}

// Success needs both a zero exit and the prefix at the start of the trimmed output: "Logged in
// using an API key" gives the method "an API key". Anything not recognised becomes "unknown" and
// is not taken as signed out.
bool CodexSignIn(const core::Context& ctx, aiToolStatus& t) {
  auto run = Run(ctx, t.path, {"login", "status"});
  const std::string text(core::TrimSpace(run.output));
  constexpr std::string_view kPrefix = "Logged in using ";
  if (run.ok && text.starts_with(kPrefix)) {
    t.auth_state = "authenticated";
    t.auth_method = std::string(core::TrimSpace(std::string_view(text).substr(kPrefix.size())));
    return true;
  }
  // Accepted whatever the exit status was, and without regard to case.
  if (core::ToLowerASCII(text).find("not logged in") != std::string::npos) {
    t.auth_state = "not_authenticated";
    return true;
  }
  t.auth_state = "unknown";
  // Replaces a detail left by the version probe, so the sign-in problem is the one reported.
  t.detail = "login status unavailable";
  return false;
}

// "0 credentials" where the 0 is a number of its own, not the end of one
// ("10 credentials") or of a word.
bool ReportsNoCredentials(std::string_view text) {
  constexpr std::string_view kZero = "0 credentials";
  // Goes on after a rejected match. In "10 credentials, 0 credentials" the first hit follows the
  // digit 1 and is passed over; the second follows a space and counts.
  for (size_t at = text.find(kZero); at != std::string_view::npos; at = text.find(kZero, at + 1)) {
    if (at == 0) return true;
    // isalnum is undefined for negative values, which a plain char above 0x7f can be.
    const unsigned char before = static_cast<unsigned char>(text[at - 1]);
    if (!std::isalnum(before) && before != '_') return true;
  }
  return false;
}

// The order of the tests matters: a failed run is unknown whatever it printed, and a zero count is
// looked for before a positive one, so it wins if both appear.
void OpenCodeSignIn(const core::Context& ctx, aiToolStatus& t) {
  auto run = Run(ctx, t.path, {"auth", "list", "--pure"});
  // Needs a first digit from 1 to 9, so "1 credential" and "10 credentials" match and "0
  // credentials" does not.
  static const RE2 kSome(R"(\b([1-9][0-9]*) credentials?\b)");
  if (!run.ok) {
    t.auth_state = "unknown";
    t.detail = "provider status unavailable";
  } else if (ReportsNoCredentials(run.output)) {
    t.auth_state = "not_authenticated";
  } else if (RE2::PartialMatch(run.output, kSome)) {
    t.auth_state = "authenticated";
    t.auth_method = "provider credentials";
  } else {
    t.auth_state = "unknown";
    t.detail = "provider status was not recognized";
  }
}

// Looks at the copy on PATH, then at the two fixed copies and the selector, then at the sign-in.
// It fills a local result and shares just its const inputs, which lets StatusCmd run two of these
// at once.
aiToolStatus Probe(const core::Context& ctx, const std::string& tool, const Result<std::string>& home) {
  aiToolStatus t;
  const std::string found = core::LookPath(tool);
  if (found.empty()) {
    t.detail = "not installed";
  } else {
    t.installed = true;
    t.path = found;
    auto run = Run(ctx, found, {"--version"});
    t.auth_state = "unknown";
    if (run.ok) {
      t.version = LastWord(run.output);
    } else {
      t.detail = "version probe unavailable";
    }
  }

  // Without a home directory the selector cannot be found, so the fixed copies and the source are
  // left at their initial values as well.
  if (!home) {
    t.selection = "unknown";
  } else {
    t.system = ProbeCopy(ctx, SystemPath(tool));
    t.user = ProbeCopy(ctx, UserPath(*home, tool));
    t.selection = Selection(*home, tool);
    if (t.path.empty()) {
      t.source = "unavailable";
    } else {
      // Both sides are resolved before comparing. If PATH finds ~/.zanthera/bin/codex and that
      // links to ~/.local/bin/codex, the two end at the same file and the source is "user". The
      // system path is compared first and wins if both lead to one file.
      const std::string at = Resolved(t.path);
      t.source = at == Resolved(SystemPath(tool))        ? "system"
                 : at == Resolved(UserPath(*home, tool)) ? "user"
                                                         : "custom";
    }
  }

  // Asks the copy that PATH leads to, through t.path, so the answer is about the tool a user would
  // start.
  if (t.installed) {
    if (tool == "codex") {
      CodexSignIn(ctx, t);
    } else {
      OpenCodeSignIn(ctx, t);
    }
  }
  return t;
}

// A known version wins; otherwise the text tells a copy that gave no version from one that is
// absent.
std::string VersionText(bool installed, const std::string& version) {
  if (!version.empty()) return version;
  return installed ? "installed (version unknown)" : "not installed";
}

std::string ToolText(const std::string& tool, const aiToolStatus& t) {
  // The widths are minimums and cut nothing: "not installed" has 13 characters in a column of 12
  // and moves the rest of its line by one.
  std::string text = fmt::format("{:<17} {:<12} auth: {}", tool, VersionText(t.installed, t.version), t.auth_state);
  if (!t.auth_method.empty()) text += fmt::format(" ({})", t.auth_method);
  text += fmt::format("; effective: {}; selected: {}\n", t.source, t.selection);
  text +=
      fmt::format("  {:<14} {:<12} {}\n", "system", VersionText(t.system.installed, t.system.version), t.system.path);
  text += fmt::format("  {:<14} {:<12} {}\n", "user", VersionText(t.user.installed, t.user.version), t.user.path);
  return text;
}

// The probes run before the agent is asked. If the list call then fails, the command returns that
// error and prints none of the probe results.
std::unique_ptr<Command> StatusCmd() {
  auto c = std::make_unique<Command>("status");
  c->SetShort("Show AI tools, account connections, and services");
  c->SetArgs(cmdline::NoArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    const auto home = aiHomeDir();
    aiToolStatus codex, opencode;
    {
      // Each thread writes to its own status object, and both are read only after the join. Side
      // by side, the wait is that of the slower tool and not the sum of the two.
      std::thread other([&] { opencode = Probe(inv.ctx, "opencode", home); });  // joined below
      codex = Probe(inv.ctx, "codex", home);
      other.join();
    }
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto list, listServices(inv, rt));
    aiServiceStatus service;
    // Takes the first service with the fixed name; when there is none, the initial "disabled"
    // values stand.
    for (const auto& s : list.services()) {
      if (s.name() != kOpenCodeService) continue;
      service.enabled = s.enabled();
      service.running = s.running();
      service.health = s.health_status();
      service.log_path = s.log_path();
      service.state = clientruntime::ServiceState(s);
      break;
    }
    // Codex needs just an installed tool, whereas OpenCode needs its service running; one that is
    // enabled but stopped is reported as "service_not_running".
    const std::string codex_desktop = codex.installed ? "available" : "codex_not_installed";
    const std::string opencode_desktop = service.running ? "available" : "service_not_running";

    Json data;
    data["codex"] = ToJSON(codex);
    data["opencode"] = ToJSON(opencode);
    Json svc;
    svc["name"] = service.name;
    svc["state"] = service.state;
    PutService(svc, service.enabled, service.running, service.health, service.log_path);
    data["opencode_service"] = svc;
    data["desktop"] = Json{{"codex_desktop_ssh", codex_desktop}, {"opencode_desktop_tunnel", opencode_desktop}};
    data["native_app_sessions"] = "not_available";
    return rt.EmitJSON("zanthera.cli.ai/v1", data, [&] {
      std::string text = ToolText("codex", codex) + ToolText("opencode", opencode);
      text += fmt::format("opencode service  {}", service.state);
      if (service.running) text += fmt::format(" ({}; connect through SSH local forwarding)", service.endpoint);
      text += "\n";
      text += fmt::format("codex desktop    {}\nopencode desktop {}\nnative sessions  {}\n", codex_desktop,
                          opencode_desktop, "not_available");
      say(inv, text);
    });
  });
  return c;
}

// `name` under the directory `parent`, created with mode 0700 when absent
// and opened without following a link; it must belong to the invoking user
// (or root) and be writable by no one else. A link there, another owner or
// write permission for others would let another account choose where the
// selector lands or swap the temporary link before the rename.
Result<core::UniqueFd> OwnDirectory(int parent, const char* name) {
  auto refused = [] { return Fail(domain::New(domain::kCodePlatform, "cannot create the AI selector directory")); };
  // An existing entry is accepted here, whatever it is; the open and the checks below decide
  // whether it may be used.
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return refused();
  // O_NOFOLLOW and O_DIRECTORY make the open fail for a link or a file. The checks then use the
  // descriptor, so what is examined is the very directory that is returned.
  core::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.fd, &st) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0) ||
      (st.st_mode & 022) != 0) {
    return refused();
  }
  return fd;
}

// Every step after the directories are opened names its entry relative to
// the opened selector directory, so no link swapped in later is followed.
Result<void> SwapSelector(const std::string& home, const std::string& tool, const std::string& target) {
  // Links are followed here, so the home directory itself may be one; the two levels below it may
  // not.
  core::UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home_fd.valid()) return Fail(domain::New(domain::kCodePlatform, "cannot create the AI selector directory"));
  ZA_ASSIGN_OR_RETURN(auto state_dir, OwnDirectory(home_fd.fd, ".zanthera"));
  ZA_ASSIGN_OR_RETURN(auto dir, OwnDirectory(state_dir.fd, "bin"));
  // Used for the message; the file operations go through dir and the bare name.
  const std::string selector = SelectorDir(home) + "/" + tool;
  struct stat st {};
  // Looks at the entry itself and not at its target, so an existing link can be replaced even when
  // it is broken. Anything else under that name belongs to the user and is left alone.
  if (::fstatat(dir.fd, tool.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      return Fail(domain::New(domain::kCodeUser, selector + " is not a Zanthera selector symlink")
                      .WithHint("move that file aside, then retry"));
    }
  } else if (errno != ENOENT) {
    return Fail(domain::New(domain::kCodePlatform, "cannot inspect the existing AI selector"));
  }
  // For process 1234 and codex this is ".codex.1234.tmp"; the process id keeps two commands
  // running at once apart. A leftover of that name is removed first, because symlinkat does not
  // overwrite an existing entry.
  const std::string tmp = fmt::format(".{}.{}.tmp", tool, ::getpid());
  (void)::unlinkat(dir.fd, tmp.c_str(), 0);
  int rc;
  do {
    rc = ::symlinkat(target.c_str(), dir.fd, tmp.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(domain::New(domain::kCodePlatform, "cannot create the AI selector"));
  // Takes effect here. If it fails, the temporary link is removed and the old selector is still in
  // place.
  if (aiRename(dir.fd, tmp, tool) != 0) {
    (void)::unlinkat(dir.fd, tmp.c_str(), 0);
    return Fail(domain::New(domain::kCodePlatform, "cannot activate the AI selector"));
  }
  return core::Ok();
}

// Checks the words first, then the agent, the home directory and the target, and changes the link
// last, so a refused command alters nothing.
std::unique_ptr<Command> UseCmd() {
  auto c = std::make_unique<Command>("use <codex|opencode> <system|user>");
  c->SetShort("Select a supported system or persistent user version");
  c->SetArgs(cmdline::ExactArgs(2));
  c->SetRun([](const Invocation& inv) -> Result<void> {
    const std::string& tool = inv.args[0];
    const std::string& selection = inv.args[1];
    if (tool != "codex" && tool != "opencode") {
      return Fail(domain::New(domain::kCodeUser, "AI tool must be codex or opencode"));
    }
    if (selection != "system" && selection != "user") {
      return Fail(domain::New(domain::kCodeUser, "AI selection must be system or user"));
    }
    clientcli::Runtime rt = commandRuntime(inv);
    // Only success or failure counts here; the reply is not used. An agent that cannot be reached
    // stops the command before the disk is touched.
    ZA_RETURN_IF_ERROR(getContext(inv, rt));
    // Needed for the system version too, because the selector link lives under the home directory.
    auto home = aiHomeDir();
    if (!home) return Fail(domain::New(domain::kCodePlatform, "cannot locate the Worker home directory"));
    const bool system = selection == "system";
    const std::string target = system ? SystemPath(tool) : UserPath(*home, tool);
    if (!Executable(target)) {
      // A missing system copy is a platform error, cured by a rebuild; a missing user copy is the
      // user's to install, so code and hint differ.
      if (system) {
        return Fail(
            domain::Newf(domain::kCodePlatform, "the system {} version is not installed", tool).WithHint(kRebuildHint));
      }
      return Fail(domain::Newf(domain::kCodeUser, "the user {} version is not installed", tool)
                      .WithHint("install it in ~/.local/bin first, or select the system version"));
    }
    ZA_RETURN_IF_ERROR(SwapSelector(*home, tool, target));
    Json data{{"tool", tool}, {"selection", selection}, {"path", target}};
    return rt.EmitJSON("zanthera.cli.ai-use/v1", data, [&] {
      std::string text = fmt::format("{} now uses the {} version ({})\n", tool, selection, target);
      if (system) text += "The user installation, configuration, credentials, and sessions were kept\n";
      say(inv, text);
    });
  });
  return c;
}

// The result of enable and disable, from the service when there is one.
Result<void> EmitOpenCode(const Invocation& inv, const agent::v1::Service* s) {
  // A null service stands for one that was never defined and gives the same text as a disabled
  // one. Its health and log path are empty, so PutService leaves both keys out.
  Json data;
  data["name"] = kOpenCodeService;
  const bool enabled = s != nullptr && s->enabled();
  const std::string log_path = s ? s->log_path() : "";
  PutService(data, enabled, s != nullptr && s->running(), s ? s->health_status() : "", log_path);
  return commandRuntime(inv).EmitJSON("zanthera.cli.ai-opencode/v1", data, [&] {
    // The text follows enabled and not running, so a service that has been enabled but is not up
    // yet is still announced as enabled.
    if (!enabled) {
      say(inv, "OpenCode headless disabled; configuration, credentials, and sessions were kept\n");
      return;
    }
    std::string text = fmt::format("OpenCode headless enabled on {} (loopback only)\n", kOpenCodeEndpoint);
    text += "Desktop tunnel: ssh -N -L 4096:127.0.0.1:4096 zanthera\n";
    if (!log_path.empty()) text += "logs: " + log_path + "\n";
    say(inv, text);
  });
}

std::unique_ptr<Command> EnableCmd() {
  auto c = std::make_unique<Command>("enable");
  c->SetShort("Start the loopback-only OpenCode service");
  c->SetArgs(cmdline::NoArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    // The service's command below names the copy in /usr/bin, so a user copy, or a selector
    // pointing to one, does not satisfy this check.
    if (!Executable(SystemPath("opencode"))) {
      return Fail(
          domain::New(domain::kCodePlatform, "OpenCode is not installed on this Worker").WithHint(kRebuildHint));
    }
    connect::Request<agent::v1::CreateServiceRequest> req;
    auto& m = req.message;
    m.set_name(kOpenCodeService);
    m.set_command("exec /usr/bin/opencode serve --hostname 127.0.0.1 --port 4096");
    m.set_restart("always");
    // With -f curl exits non-zero for an HTTP status of 400 or more, so the exit status alone
    // tells whether the server is well.
    m.set_health_command("curl -fsS http://127.0.0.1:4096/global/health >/dev/null");
    m.set_health_interval_seconds(30);
    m.set_health_timeout_seconds(5);
    m.set_health_failure_threshold(3);
    ZA_ASSIGN_OR_RETURN(auto created,
                        callAgent(inv, commandRuntime(inv), kAgentCallLimit,
                                  [&](const auto& agent, const auto& ctx) { return agent.CreateService(ctx, req); }));
    return EmitOpenCode(inv, &created.service());
  });
  return c;
}

std::unique_ptr<Command> DisableCmd() {
  auto c = std::make_unique<Command>("disable");
  c->SetShort("Stop OpenCode while keeping its definition and data");
  c->SetArgs(cmdline::NoArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    // Asks for the list first, so that disabling a service that was never defined succeeds and
    // reports it as disabled, with no change request sent.
    ZA_ASSIGN_OR_RETURN(auto list, listServices(inv, rt));
    bool defined = false;
    for (const auto& s : list.services()) defined = defined || s.name() == kOpenCodeService;
    if (!defined) return EmitOpenCode(inv, nullptr);
    connect::Request<agent::v1::SetServiceEnabledRequest> req;
    req.message.set_name(kOpenCodeService);
    req.message.set_enabled(false);
    ZA_ASSIGN_OR_RETURN(auto changed, callAgent(inv, rt, kAgentCallLimit, [&](const auto& agent, const auto& ctx) {
                          return agent.SetServiceEnabled(ctx, req);
                        }));
    // Reports the service as the agent returned it after the change, not as it stood in the
    // earlier list.
    return EmitOpenCode(inv, &changed.service());
  });
  return c;
}

}  // namespace

// Gives the commands ai status, ai use, ai opencode enable and ai opencode disable. Each parent
// owns its children, so the opencode group gets its two commands before it is moved into the tree.
std::unique_ptr<Command> aiCmd() {
  auto c = std::make_unique<Command>("ai");
  c->SetShort("Inspect and manage built-in AI tools");
  c->AddCommand(StatusCmd());
  c->AddCommand(UseCmd());
  auto opencode = std::make_unique<Command>("opencode");
  opencode->SetShort("Manage the OpenCode headless service");
  opencode->AddCommand(EnableCmd());
  opencode->AddCommand(DisableCmd());
  c->AddCommand(std::move(opencode));
  return c;
}

}  // namespace zanthera::cmd
