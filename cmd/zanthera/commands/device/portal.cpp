/*
 * Turns the daemon's last fresh snapshot into the portal commands' output and actions, and answers
 * app-compat with fixed replies. The run functions for portal, open and resume first go through
 * PortalOf, which pairs the state directory with currentPortalState. That in turn leans on
 * parsePortalAddress, the one judge of whether an address is usable, and openHTTPURL asks it again
 * before starting a process. Nothing is kept between calls: state reaches these functions through
 * the snapshot file, and resume answers through a marker in the same directory.
 */
#include "cmd/zanthera/commands/device/portal.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/os_error.h"
#include "core/process.h"
#include "device/state/portal_probe.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

// One part of a parsed URL, or nothing.
std::optional<std::string> Part(CURLU* u, CURLUPart part) {
  // curl allocates the part, so it is copied into a string and handed back with curl_free; a part
  // the URL lacks comes out as nullopt rather than as an empty string.
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// A space is a byte the URL parser refuses but browsers send escaped.
std::string EscapeSpaces(std::string_view text) {
  // "/a b" becomes "/a%20b". Other bytes pass unchanged, so text that is already escaped is not
  // escaped twice.
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += "%20";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The two states in which a resume request makes sense; the "online" default and unknown words
// count as not signing in.
bool SignInMode(const std::string& status) { return status == "captive" || status == "recovering"; }

// The command's state directory and what the fresh snapshot says.
Result<std::pair<std::string, currentPortal>> PortalOf(const cmdline::Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  return std::pair{dir, currentPortalState(dir)};
}

// A missing snapshot is no error here: the default state is printed and the command succeeds.
// "recovering" is tested before Available because a recovering snapshot may still carry a usable
// address, and the sign-in prompt would then be shown after sign-in was done.
Result<void> RunPortal(const cmdline::Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(auto portal, PortalOf(inv));
  const auto& [snapshot, state] = portal.second;
  return commandRuntime(inv).EmitJSON("zanthera.cli.portal/v1", ToJSON(state), [&] {
    std::string line = "no Wi-Fi sign-in page detected";
    if (snapshot && state.Status == "recovering") {
      line = "Wi-Fi sign-in completed — restoring Zanthera";
    } else if (snapshot && state.Available) {
      line = "Wi-Fi sign-in required at " + state.Host + "; `zanthera portal open` opens it";
    }
    (void)inv.cmd.Out()(line + "\n");
  });
}

// Availability is decided by parsing the address again, not by the status word, so an address that
// parses can be opened in whatever state the snapshot reports. The browser gets the snapshot's own
// text, not the normalised form.
Result<void> RunPortalOpen(const cmdline::Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(auto portal, PortalOf(inv));
  const auto& snapshot = portal.second.snapshot;
  if (!snapshot || !parsePortalAddress(snapshot->captive_portal_url)) {
    return Fail(domain::New(domain::kCodeUser, "no Wi-Fi sign-in page is available")
                    .WithHint("wait for Zanthera to detect the restricted network, then try again"));
  }
  if (auto opened = openHTTPURL(snapshot->captive_portal_url); !opened) {
    return Fail(domain::New(domain::kCodePlatform, "open the Wi-Fi sign-in page: " + opened.error().Message()));
  }
  return Ok();
}

// The mode is checked before the marker is written, so a request made while online leaves no
// marker behind. Success means that the request was recorded, not that the mode has already ended.
Result<void> RunPortalResume(const cmdline::Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(auto portal, PortalOf(inv));
  if (!SignInMode(portal.second.state.Status)) {
    return Fail(domain::New(domain::kCodeUser, "Wi-Fi sign-in mode is not active"));
  }
  if (auto written = requestPortalResume(portal.first); !written) {
    return Fail(domain::New(domain::kCodePlatform, "request Wi-Fi sign-in resume: " + written.error().Message()));
  }
  return inv.cmd.Out()(
      "Wi-Fi sign-in mode will end on the daemon's next check; the saved capture mode will be "
      "restored\n");
}

// The state directory is resolved only for its error. The target is judged before the action, so
// "other-store bogus" complains about the target.
Result<void> RunAppCompat(const cmdline::Invocation& inv) {
  ZA_RETURN_IF_ERROR(stateDirFor(inv));
  const std::string& target = inv.args.at(0);
  const std::string& action = inv.args.at(1);
  if (target != "microsoft-store") {
    return Fail(domain::New(domain::kCodeUser, "app-compat target must be microsoft-store"));
  }
  if (action == "status" || action == "allow") {
    return Fail(domain::New(domain::kCodeIncompatible, "AppContainer compatibility is available only on Windows"));
  }
  if (action == "restore") {
    return inv.cmd.Out()("Zanthera did not add Microsoft Store loopback access; nothing changed\n");
  }
  return Fail(domain::New(domain::kCodeUser, "app-compat action must be status, allow or restore"));
}

}  // namespace

// The ordered JSON type keeps insertion order, so moving these lines changes the printed output.
nlohmann::ordered_json ToJSON(const portalState& s) {
  nlohmann::ordered_json j;
  j["status"] = s.Status;
  j["available"] = s.Available;
  if (!s.Host.empty()) j["host"] = s.Host;
  if (!s.URL.empty()) j["url"] = s.URL;
  return j;
}

// Spaces are escaped first, since both the validity check and curl work on the escaped text. curl
// then splits and rebuilds the address, and a missing host or URL part rejects it as a whole.
std::optional<portalAddress> parsePortalAddress(std::string_view text) {
  const std::string escaped = EscapeSpaces(text);
  if (!clientstate::ValidPortalURL(escaped)) return std::nullopt;
  // Owning the handle here releases it on each of the early returns below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, escaped.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto host = Part(u.get(), CURLUPART_HOST);
  auto url = Part(u.get(), CURLUPART_URL);
  if (!host || !url) return std::nullopt;
  // curl keeps the brackets of an IPv6 host: "[fe80::1]" has 9 characters, and substr(1, 7) leaves
  // "fe80::1".
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return portalAddress{.Host = std::move(*host), .URL = std::move(*url)};
}

// Status and address are filled independently. A captive snapshot with an unusable address gives
// Status "captive" with Available false, and an empty network_access leaves the default "online".
currentPortal currentPortalState(const std::string& state_dir) {
  currentPortal p;
  p.snapshot = daemonSnapshotStore(state_dir).ReadFresh(core::WallNow());
  if (!p.snapshot) return p;
  if (!p.snapshot->network_access.empty()) p.state.Status = p.snapshot->network_access;
  if (auto address = parsePortalAddress(p.snapshot->captive_portal_url)) {
    p.state.Available = true;
    p.state.Host = std::move(address->Host);
    p.state.URL = std::move(address->URL);
  }
  return p;
}

Result<void> openHTTPURL(std::string_view url) {
  if (!parsePortalAddress(url)) return Fail("invalid browser URL");
  const std::string program = core::LookPath("xdg-open");
  if (program.empty()) return Fail("exec: \"xdg-open\": executable file not found in $PATH");

  // Everything the children use is made before fork: after it only
  // async-signal-safe calls.
  std::string arg(url);
  // These pointers lead into arg and env, which must stay alive and unchanged until the fork.
  // argv[0] is the bare name, while execve gets the path found earlier.
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
  std::vector<std::string> env = core::Environ();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The grandchild reports a failed exec through the pipe; a successful
  // one closes it (close-on-exec) without a word.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(core::ErrnoErr(errno, "pipe"));

  const pid_t middle = ::fork();
  // errno is saved first because the close calls may overwrite it.
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(core::ErrnoErr(err, "fork/exec", program));
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    // The middle process exits right after this second fork, so the browser is adopted elsewhere
    // and the caller has just one short-lived child to wait for.
    const pid_t browser = ::fork();
    if (browser == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (browser < 0) {
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  // This wait ends quickly, as it covers the middle process and not the browser. The parent's
  // write end is closed by now; left open, it would keep the read below from ever seeing end of
  // file.
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int means that the second fork or the exec failed with that errno; zero bytes mean
  // that the exec closed the pipe.
  if (n == static_cast<ssize_t>(sizeof err)) return Fail(core::ErrnoErr(err, "fork/exec", program));
  return Ok();
}

// The state flag is persistent so that open and resume accept it as well.
std::unique_ptr<cmdline::Command> portalCmd() {
  auto c = std::make_unique<cmdline::Command>("portal");
  c->SetShort("Show a Wi-Fi sign-in page detected by Zanthera");
  c->SetArgs(cmdline::NoArgs());
  addStateFlag(*c, /*persistent=*/true);
  c->SetRun(RunPortal);

  auto open = std::make_unique<cmdline::Command>("open");
  open->SetShort("Open the detected Wi-Fi sign-in page");
  open->SetArgs(cmdline::NoArgs());
  open->SetRun(RunPortalOpen);
  c->AddCommand(std::move(open));

  auto resume = std::make_unique<cmdline::Command>("resume");
  resume->SetShort("End Wi-Fi sign-in mode and restore the saved capture mode");
  resume->SetArgs(cmdline::NoArgs());
  resume->SetRun(RunPortalResume);
  c->AddCommand(std::move(resume));
  return c;
}

// Exactly two arguments are demanded here, which is what lets RunAppCompat index 0 and 1 without
// checking.
std::unique_ptr<cmdline::Command> appCompatCmd() {
  auto c = std::make_unique<cmdline::Command>("app-compat TARGET ACTION");
  c->SetShort("Inspect or change an explicit compatibility adapter");
  c->SetArgs(cmdline::ExactArgs(2));
  addStateFlag(*c);
  c->SetRun(RunAppCompat);
  return c;
}

}  // namespace zanthera::cmd
