/*
 * Chooses and builds the applier that brings the tunnel interface up, and later closes it, deletes
 * the interface and reports on its health. Operating-system calls mostly go through replaceable
 * seams, whose defaults are defined here. On the way up, the environment decides between kernel
 * and userspace WireGuard and whether outer sockets are marked; on the way down, a bounded detach
 * comes before the deletion, which refuses links that do not look like this program's own. The
 * health check reads the userspace control socket and turns its reply into a status and peer
 * addresses. The rest flushes the resolver cache and removes an old nftables bypass.
 */
#include "cmd/zanthera/host/device_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "cmd/zanthera/host/host_text.h"
#include "cmd/zanthera/host/services.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/format.h"
#include "core/ip.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "device/statefile/statefile.h"
#include "device/tunnel/applier/applier.h"
#include "foundations/domain/error.h"
#include "platform/netlink/netlink.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using core::Fail;
using core::Result;

// Each limit bounds one step by itself: kFlushLimit covers a single resolvectl run, and kNftLimit
// applies afresh to every nft run, so a clean-up of four runs can take up to four times as long.
constexpr auto kDetachLimit = 3s;
constexpr auto kFlushLimit = 3s;
constexpr auto kNftLimit = 2s;
// A device's whole configuration is a few lines per peer; far more than
// this is not a WireGuard control socket talking.
constexpr size_t kMaxControlReply = 1 << 20;
constexpr auto kControlTimeout = 5s;

constexpr char kV2rayTable[] = "v2raya";
constexpr char kV2rayChain[] = "tp_rule";
constexpr char kBypassSet[] = "zanthera_bypass4";
constexpr char kManagedComment[] = "zanthera-managed";

// Gives "" when the error carries no ProcessFailure, for example when it did not come from a
// finished command; RunFailure's text then ends in a bare ": ".
std::string OutputOf(const core::Err& err) {
  if (const auto* f = err.Find<core::ProcessFailure>()) return std::string(core::TrimSpace(f->output));
  return "";
}

// "%w: %s" with the failed run and its trimmed output.
core::Err RunFailure(std::string_view what, const core::Err& cause) {
  return core::WrapAs(cause, fmt::format("{}: {}: {}", what, cause.Message(), OutputOf(cause)));
}

// The transport's applier with the configuration it was built for.
class TransportApplier final : public hostApplier {
 public:
  TransportApplier(applierConfig c, std::shared_ptr<zantheraclient::Applier> applier)
      : config_(std::move(c)), applier_(std::move(applier)) {}
  const applierConfig& Config() const override { return config_; }
  // Only the userspace applier has something to close. For the kernel applier the cast yields null
  // and the call does nothing.
  void Detach() override {
    if (auto* u = dynamic_cast<zantheraclient::LinuxUserspaceApplier*>(applier_.get())) u->Detach();
  }
  std::shared_ptr<zantheraclient::Applier> Transport() const override { return applier_; }

 private:
  applierConfig config_;
  std::shared_ptr<zantheraclient::Applier> applier_;
};

}  // namespace

std::atomic<bool> streamFallbackSupported{true};

core::Seam<Result<std::shared_ptr<hostApplier>>(const applierConfig&)> makeApplier{
    [](const applierConfig& config) -> Result<std::shared_ptr<hostApplier>> {
      auto core = std::make_unique<zantheraclient::WgctrlApplier>();
      // The device name and the userspace flag must be set before the move below, because
      // afterwards `core` is empty and the applier is reached through its base or wrapper type.
      core->Device = config.Device;
      std::shared_ptr<zantheraclient::Applier> applier;
      if (config.ForceUserspace) {
        core->ForceUserspace = true;
        applier = std::make_shared<zantheraclient::LinuxUserspaceApplier>(std::move(core), config.protect);
      } else {
        applier = std::move(core);
      }
      return std::shared_ptr<hostApplier>(std::make_shared<TransportApplier>(config, std::move(applier)));
    }};

core::Seam<Result<void>(int, int)> setSocketMark{[](int fd, int mark) -> Result<void> {
  // Errno is read at once, before another call can overwrite it.
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return Fail(core::ErrnoErr(errno, "setsockopt"));
  return core::Ok();
}};

// Both are needed: the socket shows that systemd-resolved is there to be asked, and the program is
// what flushResolvedCaches runs by that same fixed path.
core::Seam<bool()> resolvedAvailable{[] {
  struct stat st {};
  return ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0 && ::stat("/usr/bin/resolvectl", &st) == 0;
}};

core::Seam<Result<std::string>(const core::Context&)> flushResolvedCaches{[](const core::Context& ctx) {
  return core::RunCommand(ctx, core::Command{.argv = {"/usr/bin/resolvectl", "flush-caches"}});
}};

core::Seam<Result<std::string>(const std::string&)> lookPath{[](const std::string& name) -> Result<std::string> {
  std::string p = core::LookPath(name);
  if (p.empty()) return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
  return p;
}};

core::Seam<bool()> deviceIsOpenWrt{[] { return IsOpenWrt(); }};

// The program becomes argv[0] and the arguments stay separate elements, so callers need no
// quoting.
core::Seam<Result<std::string>(const core::Context&, const std::string&, const std::vector<std::string>&)> runCommand{
    [](const core::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
      core::Command c;
      c.argv.push_back(program);
      c.argv.insert(c.argv.end(), args.begin(), args.end());
      return core::RunCommand(ctx, c);
    }};

namespace {

// Why `link` is not one deleteTunnelLink may delete ("kind bridge", "TAP
// device"), or "" when it may; without `recorded`, a plain TUN device passes.
std::string ForeignLinkReason(const netlink::LinkInfo& link, std::optional<std::string_view> recorded) {
  // The tests run from the broadest to the most specific, and the first mismatch supplies the
  // reason. A WireGuard link passes on its kind alone, whatever its name and whatever was
  // recorded.
  if (link.kind == "wireguard") return "";
  if (link.kind != "tun") return link.kind.empty() ? "no link kind" : "kind " + link.kind;
  // The checks below dereference the TUN details, so a link without them has to be refused first.
  if (!link.tun) return "TUN or TAP device the kernel does not describe";
  if (link.tun->tap) return "TAP device";
  if (link.tun->persistent) return "persistent TUN device";
  if (link.tun->owner || link.tun->group) return "TUN device reserved for a user or group";
  // With "za0" recorded, a plain TUN device called tun0 is refused here. An empty record is still
  // a record and matches no named device, whereas nullopt skips the comparison altogether.
  if (recorded && link.name != *recorded) return "TUN device the tunnel daemon did not record";
  return "";
}

std::string ForeignRefusal(std::string_view name, const std::string& why) {
  return fmt::format("interface {} exists and is not a WireGuard or TUN device of this program ({})", name, why);
}

}  // namespace

// Looks the link up, judges it and only then deletes it. The foreignLink payload lets
// removeWGInterface tell a refusal from a system failure without parsing the text.
core::Seam<Result<bool>(std::string_view, std::string_view)> deleteTunnelLink{
    [](std::string_view name, std::string_view recorded) -> Result<bool> {
      auto link = netlink::LinkByName(name);
      if (!link) {
        if (netlink::IsLinkNotFound(link.error())) return false;
        return Fail(link.error());
      }
      if (std::string why = ForeignLinkReason(*link, recorded); !why.empty()) {
        return Fail(core::Err::WithPayload(ForeignRefusal(name, why), foreignLink{}));
      }
      // If the name passes to another link after the lookup, the index still refers to the one
      // that was judged.
      auto r = netlink::DeleteLink(link->index);
      if (!r) {
        // Gone in between: what the caller wanted.
        if (netlink::IsLinkNotFound(r.error())) return false;
        return Fail(r.error());
      }
      return true;
    }};

// Passes nullopt because only the kind of link is judged here; a plain TUN device under any name
// is left for deleteTunnelLink to compare with the record.
core::Seam<std::string(std::string_view)> foreignInterfaceRefusal{[](std::string_view name) -> std::string {
  auto link = netlink::LinkByName(name);
  if (!link) return "";
  const std::string why = ForeignLinkReason(*link, std::nullopt);
  return why.empty() ? "" : ForeignRefusal(name, why);
}};

core::Seam<std::string()> wireGuardSocketDir{[] { return std::string("/var/run/wireguard"); }};

// ---- Applier choice and outer sockets -------------------------------------

ProtectFunc deviceOuterSocketProtect() {
  // Either the variable set to exactly "1" or the system check is enough. An empty function,
  // rather than one that does nothing, tells chooseApplier that no mark is required.
  const bool openwrt = core::Getenv("ZANTHERA_OPENWRT").value_or("") == "1" || IsOpenWrt();
  if (!openwrt) return nullptr;
  return [](int fd) -> Result<void> {
    if (auto r = setSocketMark(fd, kOuterSocketMark); !r) {
      // A failed mark is returned as an error rather than ignored, since an unmarked outer socket
      // could be routed back into the tunnel it carries.
      return Fail(core::Wrap(r.error(), fmt::format("set OpenWrt outer socket mark {:#x}", kOuterSocketMark)));
    }
    return core::Ok();
  };
}

// Userspace is the default; only ZANTHERA_LINUX_KERNEL_WG=1 selects the kernel, and a value such
// as "true" does not. The protect function is evaluated first because its presence rules the
// kernel choice out: no socket function is handed over in that mode.
Result<applierConfig> chooseApplier(const std::string& device) {
  ProtectFunc protect = deviceOuterSocketProtect();
  if (core::Getenv("ZANTHERA_LINUX_KERNEL_WG").value_or("") == "1") {
    if (protect) {
      return Fail(
          "OpenWrt requires the controlled userspace carrier; kernel WireGuard cannot prove the outer socket mark");
    }
    return applierConfig{.Device = device, .ForceUserspace = false};
  }
  return applierConfig{.Device = device, .ForceUserspace = true, .protect = std::move(protect)};
}

Result<std::shared_ptr<hostApplier>> newApplier(const std::string& device) {
  ZA_ASSIGN_OR_RETURN(applierConfig config, chooseApplier(device));
  const bool kernel = !config.ForceUserspace;
  ZA_ASSIGN_OR_RETURN(auto applier, makeApplier(config));
  if (kernel) {
    // Cleared only once the applier has been built, so a failed attempt leaves the flag alone.
    // Nothing here sets it again, so a later userspace applier in the same process also finds it
    // false.
    streamFallbackSupported = false;
    core::Log("ZANTHERA_LINUX_KERNEL_WG=1: using rollback-only kernel WireGuard mode");
  }
  return applier;
}

// ---- Tear-down ------------------------------------------------------------

boundedCloser::boundedCloser(std::function<void()> close) : close_(std::move(close)) {}

// Without a call to Wait there is no thread to end. Otherwise `done` is read under the lock: once
// it is true the close has returned and the join is brief, while joining an unfinished close would
// block the caller for as long as it runs, defeating the limit.
boundedCloser::~boundedCloser() {
  if (!task_.joinable()) return;
  std::unique_lock lock(state_->mu);
  if (state_->done) {
    lock.unlock();
    task_.join();
  } else {
    // The close overran its wait; it keeps the shared state alive and ends
    // on its own or with the process.
    task_.detach();
  }
}

bool boundedCloser::Wait(std::chrono::nanoseconds d) {
  // Repeated or concurrent calls start the close only once; a later call merely waits longer for
  // the same run.
  std::call_once(started_, [this] {
    // The thread captures copies of the state and the function, not `this`, so it may outlive the
    // object after the destructor detaches it. An empty function counts as finished straight away.
    task_ = std::thread([state = state_, close = close_] {
      if (close) close();
      std::lock_guard lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    });
  });
  std::unique_lock lock(state_->mu);
  // The predicate is tested before sleeping, so a close that finished before this point is not
  // missed, and spurious wake-ups do not end the wait.
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

bool teardownLinuxTunnel(const std::function<void()>& detach, const std::function<Result<void>()>& remove,
                         std::chrono::nanoseconds limit) {
  bool finished = true;
  // Declared outside the branch so that its destructor, which joins or detaches the thread, runs
  // after `remove`. When the limit passes, `remove` therefore runs while the detach may still be
  // in progress, and both must tolerate that.
  std::optional<boundedCloser> closer;
  if (detach) {
    closer.emplace(detach);
    finished = closer->Wait(limit);
  }
  (void)remove();
  return finished;
}

void teardownTunnel(std::shared_ptr<hostApplier> applier, const std::string& device) {
  std::function<void()> detach;
  // The lambda holds its own reference to the applier, and the closer's thread holds a copy of the
  // lambda, so an overrunning detach never works on a destroyed applier. Kernel mode has nothing
  // to detach and goes directly to the removal.
  if (applier && applier->Userspace()) detach = [applier] { applier->Detach(); };
  // The daemon's own interface: the name it was given is its record.
  const bool finished = teardownLinuxTunnel(
      detach, [&] { return removeWGInterface(device, device); }, kDetachLimit);
  if (!finished) {
    core::Logf("tunnel close exceeded {}; deleted {} before process exit", core::FormatDuration(kDetachLimit), device);
  }
}

// ---- Interface removal ----------------------------------------------------

core::Err wgRemoveError(const std::string& device, bool root, const core::Err& cause) {
  // For root the failure is the platform's and the cause stays attached. For other users the
  // missing privilege is taken as the explanation, and the cause's text is not carried along.
  if (root)
    return core::Err::WithPayload(
        fmt::format("remove {}: {}", device, cause.Message()),
        domain::New(domain::kCodePlatform, fmt::format("remove {}: {}", device, cause.Message())), {cause});
  return domain::New(domain::kCodePermission, fmt::format("removing {} needs root", device))
      .WithReason("elevation-required")
      .WithHint("re-run as `sudo zanthera disconnect` — nothing was changed");
}

// The order of the tests sets the error code: an error that already has a domain code passes
// unchanged, a foreign link becomes a user error, a failed lookup a platform error, and only what
// remains is judged by privilege. Testing privilege earlier would tell a normal user to retry with
// sudo on a link that root may not delete either.
Result<void> removeWGInterface(const std::string& device, std::string_view recorded) {
  auto r = deleteTunnelLink(device, recorded);
  if (r) return core::Ok();
  if (domain::Find(r.error()) != nullptr) return Fail(r.error());
  // A name from --device, wg.iface or saved arguments can be any link; one
  // that is not ours is never deleted.
  if (r.error().Find<foreignLink>() != nullptr) {
    return Fail(
        core::Err::WithPayload(r.error().Message(), domain::New(domain::kCodeUser, r.error().Message()), {r.error()}));
  }
  // The lookup needs no privilege: its failure is the system's, not a
  // missing right.
  if (const auto* os = r.error().Find<core::OSError>(); os && os->op == "look up link") {
    const std::string msg = fmt::format("look up {}: {}", device, r.error().Message());
    return Fail(core::Err::WithPayload(msg, domain::New(domain::kCodePlatform, msg), {r.error()}));
  }
  return Fail(wgRemoveError(device, clientstatefile::EffectiveUID() == 0, r.error()));
}

// ---- Tunnel inspection ----------------------------------------------------

namespace {

// Both handshake fields at zero mean that no handshake has taken place; inspectReply relies on
// this.
struct PeerView {
  int64_t handshake_sec = 0, handshake_nsec = 0;
  std::vector<std::string> host_ipv4;
};

// The peers of a userspace control socket's "get" reply.
Result<std::vector<PeerView>> ParseGetReply(std::string_view reply) {
  // The reply is a flat list of key=value lines. Each public_key line opens a new peer and the
  // lines after it belong to that peer; device settings before the first one are skipped, though
  // errno is examined wherever it appears.
  std::vector<PeerView> peers;
  for (std::string_view line : TextLines(reply)) {
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("malformed control reply");
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // A value that is not a number leaves `out` as it was, so a bad handshake time stays 0 and
    // reads as no handshake.
    auto number = [&](int64_t& out) { std::from_chars(value.data(), value.data() + value.size(), out); };
    if (key == "errno") {
      int64_t e = 0;
      number(e);
      // The sign is dropped because the code may be reported negative: errno=-2 and errno=2 both
      // become error 2.
      if (e != 0) return Fail(core::ErrnoErr(static_cast<int>(e < 0 ? -e : e), "get"));
    } else if (key == "public_key") {
      peers.emplace_back();
    } else if (peers.empty()) {
      continue;
    } else if (key == "last_handshake_time_sec") {
      number(peers.back().handshake_sec);
    } else if (key == "last_handshake_time_nsec") {
      number(peers.back().handshake_nsec);
    } else if (key == "allowed_ip") {
      auto prefix = core::IPPrefix::Parse(value);
      if (!prefix || prefix->Bits() != 32) continue;
      const core::IPAddr& addr = prefix->Addr();
      if (addr.Is4() || addr.Is4In6()) peers.back().host_ipv4.push_back(addr.Unmap().String());
    }
  }
  return peers;
}

// Asks the userspace device's control socket for its configuration.
Result<std::string> ReadControlSocket(const std::string& path) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return Fail(core::ErrnoErr(errno, "socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path that exactly fills sun_path is refused; the
  // copy below takes size + 1 bytes.
  if (path.size() >= sizeof addr.sun_path) return Fail(core::ErrnoErr(ENAMETOOLONG, "dial", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(core::ErrnoErr(errno, "dial", path));
  }
  constexpr std::string_view kGet = "get=1\n\n";
  // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that could end
  // the process. A short write also counts as failure.
  if (::send(fd.fd, kGet.data(), kGet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kGet.size())) {
    return Fail(core::ErrnoErr(errno, "write", path));
  }
  std::string reply;
  // Fixed once before the loop, so every chunk received leaves less time for the next instead of
  // restarting the wait.
  const core::MonoTime deadline = core::Later(core::MonoNow(), kControlTimeout);
  char buf[4096];
  // An empty line ends the reply. The whole buffer is searched each time because the two line
  // feeds may arrive in different chunks.
  while (reply.find("\n\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::MonoNow()).count();
    pollfd p{fd.fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) return Fail(core::ErrnoErr(ETIMEDOUT, "read", path));
    ssize_t n = ::recv(fd.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(core::ErrnoErr(errno, "read", path));
    }
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
    // Checked after appending, so the buffer can pass the limit by at most one 4096-byte chunk
    // before the reply is refused.
    if (reply.size() > kMaxControlReply) return Fail("control reply too large");
  }
  return reply;
}

const char kInspectHint[] = "re-run as `sudo zanthera doctor` to inspect the tunnel";

}  // namespace

namespace detail {

std::pair<doctorCheck, std::vector<std::string>> inspectReply(const std::string& device,
                                                              const Result<std::string>& reply, bool missing,
                                                              core::WallTime now) {
  doctorCheck c{.name = "tunnel"};
  // Tested before the reply, because a missing interface also arrives as a read error and would
  // otherwise be reported as unreadable.
  if (missing) {
    c.status = kCheckFail;
    c.detail = fmt::format("interface {} does not exist", device);
    c.hint = "`sudo zanthera connect` creates it";
    return {c, {}};
  }
  Result<std::vector<PeerView>> peers = reply ? ParseGetReply(*reply) : Fail(reply.error());
  if (!peers) {
    c.detail = fmt::format("cannot read {}: {}", device, peers.error().Message());
    // Without root the failure may only be a lack of access to the socket, so it is a warning with
    // a hint to use sudo; for root it is a real failure.
    if (clientstatefile::EffectiveUID() != 0) {
      c.status = kCheckWarn;
      c.hint = kInspectHint;
    } else {
      c.status = kCheckFail;
    }
    return {c, {}};
  }
  if (peers->empty()) {
    c.status = kCheckWarn;
    c.detail = fmt::format("{} is up with no peers", device);
    c.hint = "the workspace may have no workers yet; `zanthera devices` shows what is registered";
    return {c, {}};
  }
  std::vector<std::string> addrs;
  // The most recent handshake of any peer decides the status, so one live peer is enough for OK.
  // With handshakes at 100 s and 160 s and `now` at 200 s, the detail says 40s ago.
  std::optional<core::WallTime> newest;
  for (const auto& p : *peers) {
    if (p.handshake_sec != 0 || p.handshake_nsec != 0) {
      core::WallTime t = core::FromUnixSeconds(p.handshake_sec) + std::chrono::nanoseconds(p.handshake_nsec);
      if (!newest || t > *newest) newest = t;
    }
    // Addresses are gathered from peers without a handshake too, so the caller receives them along
    // with the warning.
    addrs.insert(addrs.end(), p.host_ipv4.begin(), p.host_ipv4.end());
  }
  if (newest) {
    c.status = kCheckOK;
    c.detail = fmt::format("{} is up, {} peer(s), last handshake {}s ago", device, peers->size(),
                           std::chrono::duration_cast<std::chrono::seconds>(now - *newest).count());
  } else {
    c.status = kCheckWarn;
    c.detail = fmt::format("{} is up, {} peer(s), no handshake yet", device, peers->size());
    c.hint = "a fresh connect can take ~30s; if it persists the daemon log has the rotation history";
  }
  return {c, addrs};
}

}  // namespace detail

std::pair<doctorCheck, std::vector<std::string>> inspectTunnel(const std::string& device) {
  const std::string sock = wireGuardSocketDir() + "/" + device + ".sock";
  auto reply = ReadControlSocket(sock);
  // ENOENT means there is no socket file, and ECONNREFUSED a file left behind with nobody
  // listening; both count as no interface. Other errors, such as a refused permission, leave the
  // question open.
  const bool missing = !reply && (core::IsErrno(reply.error(), ENOENT) || core::IsErrno(reply.error(), ECONNREFUSED));
  return detail::inspectReply(device, reply, missing, core::WallNow());
}

// ---- Resolver cache -------------------------------------------------------

Result<std::string> flushTUNExitCaches() {
  // An empty string is a success that says nothing was flushed, which callers must keep apart from
  // an error.
  if (!resolvedAvailable()) return std::string();
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kFlushLimit);
  auto r = flushResolvedCaches(ctx);
  cancel();
  if (!r) return Fail(RunFailure("flush systemd-resolved cache", r.error()));
  return std::string("systemd-resolved cache");
}

// ---- External proxy bypass ------------------------------------------------

std::string nftMarkedRuleHandle(std::string_view listing, std::string_view set, std::string_view comment) {
  // Both the set reference with its verdict and the comment must be on the line, so a rule of
  // someone else that merely uses the set is not picked. From `ip daddr @zanthera_bypass4 return
  // comment "zanthera-managed" # handle 12` the result is "12"; the first matching line wins.
  const std::string returns = fmt::format("@{} return", set);
  for (std::string_view line : TextLines(listing)) {
    if (line.find(returns) == std::string_view::npos || line.find(comment) == std::string_view::npos) continue;
    auto f = TextFields(line);
    for (size_t i = 0; i + 2 < f.size(); ++i) {
      if (f[i] != "#" || f[i + 1] != "handle") continue;
      uint64_t h = 0;
      auto [end, ec] = std::from_chars(f[i + 2].data(), f[i + 2].data() + f[i + 2].size(), h);
      // The whole field has to be numeric, since it is passed on to nft as the rule to delete;
      // "12x" is passed over.
      if (ec == std::errc() && end == f[i + 2].data() + f[i + 2].size()) return std::string(f[i + 2]);
    }
  }
  return "";
}

// Looks for a line whose first field is `comment` and whose second equals the wanted text exactly,
// with or without quotes. A comment that merely contains the text does not count, and neither does
// one at the end of an element line.
bool nftSetAttributed(std::string_view listing, std::string_view comment) {
  for (std::string_view line : TextLines(listing)) {
    auto f = TextFields(core::TrimSpace(line));
    if (f.size() < 2 || f[0] != "comment") continue;
    std::string_view v = f[1];
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v == comment) return true;
  }
  return false;
}

// The rule goes before the set because nft refuses to delete a set that a rule still refers to. A
// failed rule deletion therefore ends the work, while a missing rule does not: a set left by an
// earlier partial run is still removed.
Result<void> removeExternalProxyBypass(const std::string& nft) {
  auto nft_run = [&](std::vector<std::string> args) {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), kNftLimit);
    auto r = runCommand(ctx, nft, args);
    cancel();
    return r;
  };
  auto chain = nft_run({"-a", "list", "chain", "inet", kV2rayTable, kV2rayChain});
  if (!chain) return core::Ok();  // no such table or chain: nothing to retire
  const std::string handle = nftMarkedRuleHandle(*chain, kBypassSet, kManagedComment);
  if (!handle.empty()) {
    if (auto r = nft_run({"delete", "rule", "inet", kV2rayTable, kV2rayChain, "handle", handle}); !r) {
      return Fail(RunFailure("remove dedicated v2rayA bypass rule", r.error()));
    }
  }
  auto set = nft_run({"-a", "list", "set", "inet", kV2rayTable, kBypassSet});
  // A set that cannot be listed or lacks the managed comment is left in place, and that is a
  // success.
  if (!set || !nftSetAttributed(*set, kManagedComment)) return core::Ok();
  if (auto r = nft_run({"delete", "set", "inet", kV2rayTable, kBypassSet}); !r) {
    const std::string out = core::ToLowerASCII(OutputOf(r.error()));
    // The set can disappear between the listing and the deletion; nft then reports "No such file
    // or directory", which is the state wanted. The output is lowercased first so that the
    // comparison ignores case.
    if (out.find("no such file") != std::string::npos) return core::Ok();
    return Fail(RunFailure("remove dedicated v2rayA bypass set", r.error()));
  }
  return core::Ok();
}

// Safe to repeat: off OpenWrt, without nft, or with nothing left to remove, it succeeds without
// changing anything.
Result<void> retireExternalProxyBypass() {
  if (!deviceIsOpenWrt()) return core::Ok();
  auto nft = lookPath("nft");
  if (!nft) return core::Ok();
  return removeExternalProxyBypass(*nft);
}

}  // namespace zanthera::cmd
