/*
 * Runs a second, key-only Dropbear under procd, bound to the IPv4 address of za0, and installs,
 * verifies and removes it. An install checks who owns the existing files, remembers the old state,
 * stops the old service, writes the init and hotplug scripts, then enables, starts and verifies; a
 * failure from the first write onward goes through the rollback. The install does not itself call
 * the session check or the authorized-keys check, so a caller that wants them runs them first.
 * State lives in the two files and in procd's listing, not in memory, and commands, addresses and
 * probes go through replaceable seams.
 */
#include "cmd/zanthera/host/openwrt_management_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/host_text.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/env.h"
#include "core/format.h"
#include "core/ip.h"
#include "core/os_error.h"
#include "core/path.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using core::Fail;
using core::Ok;
using core::Result;

// The deadline is tested only at the top of a polling round, so a wait can overrun it: a round of
// the verification with one timed-out probe lasts at least 500 + 100 = 600 ms.
constexpr auto kPoll = 100ms;
constexpr auto kProbeTimeout = 500ms;
// The init script and ubus answer at once; a hung one must not hold us.
constexpr auto kRunTimeout = 90s;

Result<std::string> Run(std::vector<std::string> argv) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kRunTimeout);
  auto out = core::RunCommand(ctx, core::Command{.argv = std::move(argv)});
  cancel();
  return out;
}

// Puts the management root in front of a fixed path. The root is empty by default, which leaves
// the path as it is; with another root, the init, hotplug and key files move together.
std::string Path(std::string_view fixed) { return detail::OpenWrtManagementRoot() + std::string(fixed); }
std::string InitPath() { return Path(kManagementInitPath); }
std::string HotplugPath() { return Path(kManagementHotplugPath); }

// The trimmed output of a failed run, else the error's text.
std::string OutputOf(const core::Err& err) {
  if (const auto* f = err.Find<core::ProcessFailure>()) return std::string(core::TrimSpace(f->output));
  return err.Message();
}

Result<std::string> Action(const std::string& action) { return runNamedInit(InitPath(), action); }

// Puts the command's own output in the text, where an init script explains its failure, and keeps
// the original error as the cause.
core::Err ActionError(std::string_view what, const core::Err& cause) {
  return core::Err(fmt::format("{}: {}", what, OutputOf(cause)), {cause});
}

core::Err KeyError(std::string message) { return domain::New(domain::kCodePermission, std::move(message)); }

bool NotGroupOrOtherWritable(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// A quoted-aware scan of the options field: it ends at the first blank
// outside double quotes. Returns its length, or nothing for an unterminated
// quote.
std::optional<size_t> OptionsLength(std::string_view line) {
  // For `command="a b" ssh-rsa AAAA` the blank between a and b is inside quotes and is passed
  // over; the scan stops at the blank after the closing quote and returns 13.
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // An escaped character inside quotes is skipped whole, so `\"` does not end the quoted value.
    if (c == '\\' && quoted && i + 1 < line.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      return i;
    }
  }
  if (quoted) return std::nullopt;
  return line.size();
}

bool KnownKeyType(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "ssh-ed25519",
      "ssh-rsa",
      "ssh-dss",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "sk-ssh-ed25519@openssh.com",
      "sk-ecdsa-sha2-nistp256@openssh.com",
  };
  std::string_view base = type;
  if (base.ends_with("-cert-v01@openssh.com")) base.remove_suffix(std::string_view("-cert-v01@openssh.com").size());
  return std::find(std::begin(kTypes), std::end(kTypes), base) != std::end(kTypes);
}

// The options: comma-separated names, each optionally ="value" with the
// value in double quotes (commas and escaped quotes inside belong to it).
bool ValidOptions(std::string_view opts) {
  if (opts.empty()) return false;
  size_t i = 0;
  while (i < opts.size()) {
    // Each round takes one option and its comma. In `from="a,b",no-pty` the name ends at index 4,
    // the quoted value runs to index 9 with its inner comma, and the comma at index 10 leads to
    // the next name at 11.
    const size_t name_start = i;
    while (i < opts.size() && (std::isalnum(static_cast<unsigned char>(opts[i])) || opts[i] == '-' || opts[i] == '_' ||
                               opts[i] == '@' || opts[i] == '.')) {
      ++i;
    }
    // An empty name is refused, which covers a leading comma and two commas in a row.
    if (i == name_start) return false;
    if (i < opts.size() && opts[i] == '=') {
      // A value has to open with a double quote right after the equals sign; a bare value such as
      // `from=host` is refused.
      if (++i >= opts.size() || opts[i] != '"') return false;
      for (++i; i < opts.size() && opts[i] != '"'; ++i) {
        if (opts[i] == '\\' && i + 1 < opts.size()) ++i;
      }
      if (i >= opts.size()) return false;
      ++i;
    }
    if (i == opts.size()) return true;
    if (opts[i] != ',') return false;
    // A comma promises another option, so a list ending in one is refused.
    if (++i == opts.size()) return false;
  }
  return true;
}

// The key blob names its own type as its first SSH string.
bool BlobNamesType(std::string_view blob, std::string_view type) {
  if (blob.size() < 4) return false;
  // SSH strings start with a four-byte big-endian length. For "ssh-ed25519" the bytes are 0, 0, 0,
  // 11, and the blob must be longer than 4 + 11 = 15 bytes so that key material follows the name.
  const uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
                     (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  // Comparing the length with the type first bounds n to a short name, so 4 + n cannot overflow
  // and the substring stays inside the blob.
  return n == type.size() && blob.size() > 4 + n && blob.substr(4, n) == type;
}

// The type written on the line must also be the one inside the decoded blob, so a key pasted
// behind the wrong type name is refused. The alphabet is checked before decoding.
bool ValidKey(std::string_view type, std::string_view base64) {
  if (!KnownKeyType(type) || base64.empty()) return false;
  for (char c : base64) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
  }
  auto blob = core::Base64Decode(base64);
  return blob && BlobNamesType(*blob, type);
}

// An IPv6 address needs brackets, otherwise its own colons could not be told from the one before
// the port.
std::string ListenAddress(const std::string& ip, uint16_t port) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

// Keeps absence apart from failure: a missing file gives an empty optional, and other read errors
// are returned, so a caller never mistakes an unreadable file for a free path.
Result<std::optional<std::string>> ReadIfPresent(const std::string& path) {
  auto text = securefile::ReadFile(path, 1 << 20);
  if (text) return std::optional<std::string>(std::move(*text));
  if (core::IsErrno(text.error(), ENOENT)) return std::optional<std::string>();
  return Fail(text.error());
}

// What the service looked like before an install changed it.
struct ManagementPrevious {
  struct File {
    std::string path;
    bool read_failed = false;  // missing or unreadable: removed on rollback
    std::string bytes;
  };
  File init, hotplug;
  // Enablement and running are recorded separately because a service can be enabled without
  // running, or run without being enabled; the rollback restores each on its own.
  bool enabled = false;
  bool running = false;
};

// Returns nothing on success, or the first error, at which the remaining steps are skipped. The
// replacement is stopped, and its stop confirmed, before the files change, because the stop runs
// the init script that is about to be overwritten or deleted.
std::optional<core::Err> RollBackManagement(const ManagementPrevious& prev) {
  if (auto stop = Action("stop"); !stop)
    return ActionError("stop replacement management SSH during rollback", stop.error());
  if (auto wait = waitOpenWrtNamedServiceStopped(kManagementService, kManagementWait); !wait) return wait.error();
  (void)Action("disable");
  for (const auto* f : {&prev.init, &prev.hotplug}) {
    if (f->read_failed) {
      if (::unlink(f->path.c_str()) != 0 && errno != ENOENT) return core::ErrnoErr(errno, "remove", f->path);
    } else if (auto w = writeRootFile(f->path, f->bytes, 0755); !w) {
      return w.error();
    }
  }
  // The files must be back before this point, since enable and start both run the restored init
  // script.
  if (prev.enabled) {
    if (auto r = Action("enable"); !r) return r.error();
  }
  if (prev.running) {
    if (auto r = Action("start"); !r) return r.error();
  }
  return std::nullopt;
}

// Gives the error to report for a failed install step: the step's own error, with the rollback's
// failure joined to it if there was one.
core::Err AfterRollback(const core::Err& step, const ManagementPrevious& prev) {
  auto rollback = RollBackManagement(prev);
  return rollback ? core::JoinAlso(step, "rollback", *rollback) : step;
}

Result<std::vector<std::string>> ReadOverlayIPv4() {
  constexpr char kDevice[] = "za0";
  // Asking for the device first turns a missing za0 into an error; the address list alone would
  // just come back empty, as it does for a device without addresses.
  if (::if_nametoindex(kDevice) == 0) return Fail(core::ErrnoErr(errno, "interface", kDevice));
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(core::ErrnoErr(errno, "getifaddrs", kDevice));
  std::vector<std::string> out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs can list an interface entry without an address, so the pointer is tested before
    // its family is read.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr || std::string_view(a->ifa_name) != kDevice) continue;
    core::IPAddr ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      ip = core::IPAddr::FromBytes4(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ip = core::IPAddr::FromBytes16(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr));
      // A plain IPv6 address is left out; an IPv4-mapped one is unwrapped, so the result holds
      // IPv4 text only.
      if (!ip.Is4In6()) continue;
      ip = ip.Unmap();
    } else {
      continue;
    }
    out.push_back(ip.String());
  }
  ::freeifaddrs(list);
  return out;
}

// Succeeds when a TCP connection opens within the timeout; nothing is sent and the descriptor
// closes on return. The host must be a literal IP address, as no name lookup is done.
Result<void> DialProbe(const std::string& address, std::chrono::nanoseconds timeout) {
  // The last colon separates the port, which also holds for a bracketed IPv6 address; the brackets
  // are then stripped before parsing.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("dial " + address + ": missing port");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = core::ParseDecimal<uint16_t>(address.substr(colon + 1));
  ZA_ASSIGN_OR_RETURN(core::IPAddr ip, core::IPAddr::Parse(host));
  if (!port) return Fail("dial " + address + ": invalid port");
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(*port);
    std::copy_n(ip.data(), 4, reinterpret_cast<uint8_t*>(&sin->sin_addr));
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(*port);
    std::copy_n(ip.data(), 16, reinterpret_cast<uint8_t*>(&sin6->sin6_addr));
    len = sizeof *sin6;
  }
  // The socket is non-blocking so that poll bounds the wait; a blocking connect would last as long
  // as the kernel keeps retrying.
  core::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(core::ErrnoErr(errno, "socket", address));
  // Zero means the connection opened at once. EINPROGRESS means it is still under way, and other
  // errors are final.
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return Fail(core::ErrnoErr(errno, "dial", address));
    pollfd p{.fd = fd.fd, .events = POLLOUT, .revents = 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    int n = 0;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return Fail(core::ErrnoErr(ETIMEDOUT, "dial", address));
    int err = 0;
    socklen_t err_len = sizeof err;
    // A refused connection also wakes poll, so readiness alone proves nothing; SO_ERROR holds the
    // real outcome, with 0 for connected.
    if (n < 0 || ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
    if (err != 0) return Fail(core::ErrnoErr(err, "dial", address));
  }
  return Ok();
}

}  // namespace

namespace detail {
core::Seam<std::string()> OpenWrtManagementRoot{[] { return std::string(); }};
}  // namespace detail

core::Seam<Result<std::string>(const std::string&, const std::string&)> runNamedInit{
    [](const std::string& path, const std::string& action) {
      return Run({path, action});
    }};

core::Seam<Result<std::vector<std::string>>()> overlayIPv4Addrs{ReadOverlayIPv4};

// The doubled braces are fmt's escape and come out single, giving {"name":"..."}. The name is
// inserted without JSON escaping, so it must not contain quotes or backslashes.
core::Seam<Result<std::string>(const std::string&)> namedProcdServiceState{[](const std::string& name) {
  return Run({"ubus", "call", "service", "list", fmt::format(R"({{"name":"{}"}})", name)});
}};

// The kernel separates arguments with NUL bytes, which are turned into blanks and split on, so an
// argument with blanks inside comes back as several entries. An unreadable process, such as one
// that has just exited, gives an empty list.
core::Seam<std::vector<std::string>(pid_t)> processArgv{[](pid_t pid) {
  auto raw = securefile::ReadFile(fmt::format("/proc/{}/cmdline", pid), 1 << 20);
  std::vector<std::string> out;
  if (!raw) return out;
  std::replace(raw->begin(), raw->end(), '\0', ' ');
  for (std::string_view f : TextFields(*raw)) out.emplace_back(f);
  return out;
}};

core::Seam<Result<void>(const std::string&, std::chrono::nanoseconds)> dialTCPProbe{DialProbe};

// The address is looked up each time the service starts, so the script holds only the port.
// Without an address it returns 0 before opening an instance: the start succeeds and nothing
// listens. -F keeps Dropbear in the foreground, where procd can supervise it, and -s and -g turn
// off password logins. openWrtInstalledManagementPort and openWrtManagementArgvMatches depend on
// this command line, so they must change with it.
std::string openWrtManagementInit(uint16_t port) {
  return fmt::format(
      "#!/bin/sh /etc/rc.common\n"
      "\n"
      "# Managed by Zanthera. This service never changes the LAN Dropbear instance.\n"
      "USE_PROCD=1\n"
      "START=97\n"
      "STOP=9\n"
      "\n"
      "start_service() {{\n"
      "\tlocal ip\n"
      "\tip=\"$(ip -4 addr show dev za0 2>/dev/null | sed -n 's/.* inet \\([0-9.]*\\)\\/.*/\\1/p' | head -n 1)\"\n"
      "\t[ -n \"$ip\" ] || return 0\n"
      "\tprocd_open_instance\n"
      "\tprocd_set_param command /usr/sbin/dropbear -F -P /var/run/dropbear.zanthera.pid -p \"${{ip}}:{}\" -s -g "
      "-K 300\n"
      "\tprocd_set_param respawn 3600 5 5\n"
      "\tprocd_set_param term_timeout 10\n"
      "\tprocd_close_instance\n"
      "}}\n",
      port);
}

// Restarts the service when za0 comes up or its address changes, because the init script reads the
// address only at start, and stops it when the interface goes down. An event matches by the
// interface name zanthera or by the device za0.
std::string openWrtManagementHotplug() {
  return "#!/bin/sh\n"
         "\n"
         "case \"${INTERFACE:-}/${DEVICE:-}/${ACTION:-}\" in\n"
         "\tzanthera/*/ifup|zanthera/*/ifupdate|*/za0/ifup|*/za0/ifupdate)\n"
         "\t\t/etc/init.d/dropbear-zanthera restart >/dev/null 2>&1\n"
         "\t\t;;\n"
         "\tzanthera/*/ifdown|*/za0/ifdown)\n"
         "\t\t/etc/init.d/dropbear-zanthera stop >/dev/null 2>&1\n"
         "\t\t;;\n"
         "esac\n";
}

// Reports only whether the action succeeded, which suits query actions such as "enabled", where
// the exit status is the answer.
bool openWrtNamedServiceOK(const std::string& action) { return Action(action).has_value(); }

// Replacing the service stops it, which would cut a session running over it. Only a session proven
// to arrive on za0 is refused; when the variable is missing or malformed, or the addresses cannot
// be read, the call returns success.
Result<void> requireOpenWrtManagementSafeSession() {
  const std::string conn = core::Getenv("SSH_CONNECTION").value_or("");
  const auto fields = TextFields(conn);
  // SSH_CONNECTION holds client address, client port, server address and server port, so index 2
  // is the local address the session came in on.
  if (fields.size() != 4 || !core::IPAddr::Parse(fields[2])) return Ok();
  auto addrs = overlayIPv4Addrs();
  if (!addrs) return Ok();
  if (std::find(addrs->begin(), addrs->end(), fields[2]) == addrs->end()) return Ok();
  return Fail(domain::New(domain::kCodeUser, "refusing to replace management SSH from the same za0 session")
                  .WithHint("run this command from the LAN SSH service or a local console so rollback remains "
                            "observable"));
}

// Reads the port back from the installed script, and returns 0 when the file, the marker, the
// closing quote or a valid number is missing. The marker has to match the -p argument as
// openWrtManagementInit renders it: `-p "${ip}:2222"` yields 2222.
uint16_t openWrtInstalledManagementPort() {
  auto text = securefile::ReadFile(InitPath(), 1 << 20);
  if (!text) return 0;
  constexpr std::string_view kMark = "-p \"${ip}:";
  const size_t at = text->find(kMark);
  if (at == std::string::npos) return 0;
  const size_t start = at + kMark.size();
  const size_t end = text->find('"', start);
  if (end == std::string::npos) return 0;
  auto port = core::ParseDecimal<uint16_t>(std::string_view(*text).substr(start, end - start));
  return port ? *port : 0;
}

bool validAuthorizedKeyLine(std::string_view line) {
  auto fields = TextFields(line);
  if (fields.empty()) return false;
  // A line that begins with a key type has no options. Anything else in first place has to be an
  // options field, followed by type and key.
  if (KnownKeyType(fields[0])) return fields.size() >= 2 && ValidKey(fields[0], fields[1]);
  auto opts_len = OptionsLength(line);
  if (!opts_len || !ValidOptions(line.substr(0, *opts_len))) return false;
  // Type and key are split only after the options are cut off, because blanks inside a quoted
  // option would otherwise shift the fields. Text after the key is a comment and is not checked.
  auto rest = TextFields(line.substr(*opts_len));
  return rest.size() >= 2 && ValidKey(rest[0], rest[1]);
}

// Judges the first key file that exists, in the order of kManagementKeyFiles: a fault in it is an
// error even if a later file would pass, and later files are not looked at once it passes.
Result<void> validateOpenWrtAuthorizedKeys() {
  for (const char* fixed : kManagementKeyFiles) {
    const std::string path = Path(fixed);
    struct stat st {};
    // A failed status query other than absence leaves `st` zeroed, which
    // fails the checks below.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || !NotGroupOrOtherWritable(st)) {
      return Fail(KeyError(path + " must be a root-owned regular file, not a symlink, and not writable by group or "
                                  "others"));
    }
    // The directory is held to the same ownership and mode rules, since whoever can write to it
    // can replace the file whatever the file's own mode is.
    const std::string dir = core::SplitPath(path).first;
    struct stat dst {};
    if (::lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != 0 || !NotGroupOrOtherWritable(dst)) {
      return Fail(KeyError(dir + " must be a root-owned real directory not writable by group or others"));
    }
    auto text = securefile::ReadFile(path, 1 << 20);
    if (!text) return Fail(KeyError("read " + path + ": " + text.error().Message()));
    int keys = 0;
    for (std::string_view raw : TextLines(*text)) {
      std::string_view line = core::TrimSpace(raw);
      if (line.empty() || line.starts_with("#")) continue;
      // One bad line fails the whole file, so a mistyped key is reported instead of being passed
      // over.
      if (!validAuthorizedKeyLine(line)) return Fail(KeyError(path + " contains an invalid authorized key"));
      ++keys;
    }
    // Comments and blank lines do not count. With password logins off, a file without a key would
    // leave no way to log in.
    if (keys == 0) return Fail(KeyError(path + " contains no authorized key"));
    return Ok();
  }
  return Fail(domain::New(domain::kCodePermission, "no root authorized_keys file exists for key-only management SSH")
                  .WithHint("install the Worker-authorized management key before enabling this service"));
}

// Decides whether an existing init script may be replaced or deleted. The marker line is enough;
// without it, the text must contain the Dropbear path, this service's pid file name and za0
// together.
bool openWrtManagementInitAttributed(std::string_view text) {
  if (text.find("Managed by Zanthera") != std::string_view::npos) return true;
  return text.find("/usr/sbin/dropbear") != std::string_view::npos &&
         text.find("dropbear.zanthera.pid") != std::string_view::npos && text.find("za0") != std::string_view::npos;
}

// The rendered hotplug script carries no marker line, so it is recognised by the service name it
// calls together with za0, or with INTERFACE and zanthera.
bool openWrtManagementHotplugAttributed(std::string_view text) {
  if (text.find("dropbear-zanthera") == std::string_view::npos) return false;
  return text.find("za0") != std::string_view::npos ||
         (text.find("INTERFACE") != std::string_view::npos && text.find("zanthera") != std::string_view::npos);
}

// Changes nothing, so it can run ahead of a change. A missing file passes, an unreadable one is an
// error because its owner cannot be judged, and one readable but unrecognised file blocks both.
Result<void> requireOpenWrtManagementFileOwnership() {
  const struct {
    std::string path;
    bool (*attributed)(std::string_view);
  } files[] = {{InitPath(), openWrtManagementInitAttributed}, {HotplugPath(), openWrtManagementHotplugAttributed}};
  for (const auto& f : files) {
    auto text = ReadIfPresent(f.path);
    if (!text) {
      return Fail(
          core::Err(fmt::format("read existing {} before management SSH mutation: {}", f.path, text.error().Message()),
                    {text.error()}));
    }
    if (*text && !f.attributed(**text)) {
      return Fail(
          domain::New(domain::kCodeUser, "refusing to replace an unattributable OpenWrt management file: " + f.path)
              .WithHint("move or migrate the conflicting file explicitly, then retry"));
    }
  }
  return Ok();
}

Result<void> installOpenWrtManagementSSH(uint16_t port) {
  ZA_RETURN_IF_ERROR(requireOpenWrtManagementFileOwnership());
  ManagementPrevious prev;
  prev.init.path = InitPath();
  prev.hotplug.path = HotplugPath();
  // Both files are read into memory before anything changes, as the writes below replace them and
  // the rollback has no other copy.
  for (auto* f : {&prev.init, &prev.hotplug}) {
    auto bytes = securefile::ReadFile(f->path, 1 << 20);
    f->read_failed = !bytes;
    if (bytes) f->bytes = std::move(*bytes);
  }
  // Must be asked while the old init script is still in place, because that script answers it.
  prev.enabled = openWrtNamedServiceOK("enabled");
  auto pids = readProcdNamedServicePIDs(kManagementService);
  if (!pids) return Fail(core::Wrap(pids.error(), "read previous management SSH procd state"));
  // With several instances the earlier state could not be put back as one service, so the install
  // stops here, before the first change.
  if (pids->size() > 1) {
    return Fail("refusing management SSH replacement while procd reports multiple instances: " + FormatPIDs(*pids));
  }
  prev.running = pids->size() == 1;
  // The old service has to be confirmed gone before the new one starts; otherwise its instance
  // could still hold the port or be counted by the verification.
  if (prev.running) {
    if (auto stop = Action("stop"); !stop) return Fail(ActionError("stop previous management SSH", stop.error()));
    ZA_RETURN_IF_ERROR(waitOpenWrtNamedServiceStopped(kManagementService, kManagementWait));
  }
  // From here on files have changed, so each failure below goes through AfterRollback instead of
  // returning directly.
  if (auto w = writeRootFile(prev.init.path, openWrtManagementInit(port), 0755); !w) {
    return Fail(AfterRollback(w.error(), prev));
  }
  if (auto w = writeRootFile(prev.hotplug.path, openWrtManagementHotplug(), 0755); !w) {
    return Fail(AfterRollback(w.error(), prev));
  }
  if (auto r = Action("enable"); !r) return Fail(AfterRollback(ActionError("enable management SSH", r.error()), prev));
  if (auto r = Action("start"); !r) return Fail(AfterRollback(ActionError("start management SSH", r.error()), prev));
  // A successful start only means that the init script returned; this check waits for a daemon
  // that accepts connections.
  if (auto v = verifyOpenWrtManagementSSH(port, kManagementWait); !v) return Fail(AfterRollback(v.error(), prev));
  return Ok();
}

// Can be repeated: a missing init script skips the service steps, and missing files are not
// errors. The order matters because stop and disable run the init script, which therefore has to
// be deleted last.
Result<void> removeOpenWrtManagementSSH() {
  ZA_RETURN_IF_ERROR(requireOpenWrtManagementFileOwnership());
  const std::string init = InitPath();
  struct stat st {};
  if (::lstat(init.c_str(), &st) == 0) {
    if (auto r = Action("stop"); !r) return Fail(ActionError("stop management SSH", r.error()));
    ZA_RETURN_IF_ERROR(waitOpenWrtNamedServiceStopped(kManagementService, kManagementWait));
    if (auto r = Action("disable"); !r) return Fail(ActionError("disable management SSH", r.error()));
  }
  for (const std::string& path : {init, HotplugPath()}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(core::ErrnoErr(errno, "remove", path));
  }
  return Ok();
}

Result<std::vector<pid_t>> readProcdNamedServicePIDs(const std::string& name) {
  ZA_ASSIGN_OR_RETURN(std::string out, namedProcdServiceState(name));
  auto pids = decodeProcdServicePIDs(out, name);
  if (!pids) return Fail(core::Err(fmt::format("parse {} procd service state", name), {pids.error()}));
  return pids;
}

// Only a listing that was read and is empty counts as stopped; a listing that fails is remembered
// and polled again, since it says nothing about the service.
Result<void> waitOpenWrtNamedServiceStopped(const std::string& name, std::chrono::nanoseconds timeout) {
  const core::MonoTime deadline = core::Later(core::MonoNow(), timeout);
  std::optional<core::Err> last;
  while (core::MonoNow() < deadline) {
    auto pids = readProcdNamedServicePIDs(name);
    if (pids && pids->empty()) return Ok();
    if (!pids) last = pids.error();
    core::Sleep(core::Background(), kPoll);
  }
  auto final_listing = readProcdNamedServicePIDs(name);
  std::vector<pid_t> pids = final_listing ? *final_listing : std::vector<pid_t>{};
  // If the final listing fails, its error is reported; otherwise it is the last error met while
  // polling, or "<nil>" if there was none.
  std::optional<core::Err> err = final_listing ? last : std::optional<core::Err>(final_listing.error());
  return Fail(fmt::format("{} stop returned but shutdown could not be confirmed: pids={} error={}", name,
                          FormatPIDs(pids), err ? err->Message() : "<nil>"));
}

// Polls until a single instance runs with the expected arguments and accepts a TCP connection on
// one of the overlay addresses. The addresses are read once, before the loop.
Result<void> verifyOpenWrtManagementSSH(uint16_t port, std::chrono::nanoseconds timeout) {
  auto addrs = overlayIPv4Addrs();
  // Without an address on za0 the init script opens no instance, so there is no listener to wait
  // for and the install may stand.
  if (!addrs || addrs->empty()) return Ok();
  const core::MonoTime deadline = core::Later(core::MonoNow(), timeout);
  while (core::MonoNow() < deadline) {
    auto pids = readProcdNamedServicePIDs(kManagementService);
    if (pids && pids->size() == 1) {
      const std::vector<std::string> argv = processArgv((*pids)[0]);
      for (const std::string& ip : *addrs) {
        const std::string listen = ListenAddress(ip, port);
        // The arguments are compared before dialing, so a probe is spent only on a daemon started
        // for this exact address and port; a successful probe alone could come from another
        // listener.
        if (!argv.empty() && openWrtManagementArgvMatches(argv, listen) && dialTCPProbe(listen, kProbeTimeout)) {
          return Ok();
        }
      }
    }
    core::Sleep(core::Background(), kPoll);
  }
  return Fail(fmt::format(
      "management SSH did not establish one key-only Dropbear listener on za0:{}; previous service restored", port));
}

// Compares whole words, so flags run together such as "-sg" do not match; the init script writes
// them apart. Other arguments, such as the pid file, are ignored.
bool openWrtManagementArgvMatches(const std::vector<std::string>& argv, const std::string& listen) {
  if (argv.empty() || argv[0] != "/usr/sbin/dropbear") return false;
  bool listens = false;
  // Stops one short of the end because -p needs a word after it. Several -p options are allowed,
  // and one equal to the wanted address is enough.
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-p" && argv[i + 1] == listen) listens = true;
  }
  auto has = [&](std::string_view flag) { return std::find(argv.begin(), argv.end(), flag) != argv.end(); };
  return listens && has("-F") && has("-s") && has("-g");
}

}  // namespace zanthera::cmd
