/*
 * Works out the routing config the daemon should run, from a network document and the present
 * state of this machine. gatherRouteFacts collects the facts from disk and interfaces, and
 * compileRouteConfigFromFacts joins them with the inputs of one pass, so the same facts can serve
 * several passes. The result also carries revisions hashed from the profile and the runtime
 * inputs, so a change in either can be noticed by comparing. Loaded profiles are kept per state
 * directory in a process-wide map behind a mutex.
 */
#include "cmd/zanthera/daemon/daemon_engine_config.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
// libsodium's SHA-256, not OpenSSL's: libsodium is mapped at start for the
// tunnel anyway, while OpenSSL is bound at its first call and `status` would
// otherwise load it (and its configuration) for one 32-byte digest.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "core/format.h"
#include "core/hex.h"
#include "core/ip.h"
#include "core/os_error.h"
#include "device/engine/host_interfaces.h"
#include "device/routing/profile_store.h"
#include "device/routing/ruleset_store.h"
#include "device/state/portal_probe.h"
#include "device/statefile/statefile.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

bool InTailscaleRange(const core::IPAddr& a, bool* in_v6_range) {
  static const core::IPPrefix kCGNAT = *core::IPPrefix::Parse("100.64.0.0/10");
  static const core::IPPrefix kULA = *core::IPPrefix::Parse("fd7a:115c:a1e0::/48");
  if (kULA.Contains(a)) {
    *in_v6_range = true;
    return true;
  }
  return kCGNAT.Contains(a.Unmap());
}

core::Result<std::string> ListTailscaleInterface() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return core::Fail(core::ErrnoErr(errno, "getifaddrs", ""));
  struct Seen {
    bool all_in_range = true;
    bool any_v6_range = false;
    bool any_address = false;
  };
  std::map<std::string, Seen> up;
  for (auto* it = list; it != nullptr; it = it->ifa_next) {
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // getifaddrs lists an interface once per address, so the findings are gathered by name. The
    // entry is made before the address is looked at, so an interface without one can still match
    // by name.
    Seen& seen = up[it->ifa_name];
    if (it->ifa_addr == nullptr) continue;
    core::IPAddr addr;
    if (it->ifa_addr->sa_family == AF_INET) {
      addr = core::IPAddr::FromBytes4(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      addr = core::IPAddr::FromBytes16(reinterpret_cast<const uint8_t*>(&a6->sin6_addr));
      // Counting an fe80:: address would clear all_in_range for an interface that otherwise
      // qualifies.
      if (addr.IsLinkLocalUnicast()) continue;  // not a routed address
    } else {
      continue;
    }
    seen.any_address = true;
    if (!InTailscaleRange(addr, &seen.any_v6_range)) seen.all_in_range = false;
  }
  ::freeifaddrs(list);
  for (const auto& [name, seen] : up) {  // std::map: name order
    if (core::ToLowerASCII(name).find("tailscale") != std::string::npos) return name;
    if (seen.any_address && seen.all_in_range && seen.any_v6_range) return name;
  }
  // Finding none is a success with an empty name, not an error.
  return std::string();
}

// Keeps the first bytes of the digest, at most 32. Each gives two hex digits, so 16 yields 32
// characters.
std::string Sha256Hex(std::string_view data, size_t bytes) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return core::HexEncode(std::span<const uint8_t>(sum, bytes));
}

// The identity, size, mode, owner and change times of `path` and, when it
// is a link, of what it names; "-" for what is missing.
std::string FileStamp(const std::string& path) {
  std::string out;
  // The link itself comes first, then its target. A plain file gives the same entry twice, a
  // dangling link its own entry and then a dash, and a missing path two dashes.
  for (const bool follow : {false, true}) {
    struct stat st {};
    const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0) {
      out += "-;";
      continue;
    }
    // The change time is part of the stamp because a rewrite that keeps the size and restores the
    // modification time still moves it.
    out += fmt::format("{}:{}:{}:{}:{}:{}.{}:{}.{};", st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_size,
                       st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  }
  return out;
}

// The stored profile of `state_dir`, parsed again only when the profile file
// or the smart-policy cache its defaults follow changed since the last load.
// The status is read before the load, so a change racing it is seen next time.
core::Result<std::unique_ptr<v1::RoutingProfile>> LoadProfileOnChange(const std::string& state_dir) {
  struct loaded {
    std::string stamp;
    std::unique_ptr<v1::RoutingProfile> profile;
  };
  static std::mutex mu;
  static std::map<std::string, loaded> memo;
  const std::string stamp = FileStamp(state_dir + "/" + clientrouting::kProfileFile) + "|" +
                            FileStamp(state_dir + "/" + clientsmartpolicy::kCacheFile);
  {
    std::lock_guard lock(mu);
    if (auto it = memo.find(state_dir); it != memo.end() && it->second.stamp == stamp) {
      // Hands out a copy, so a caller can keep or change its profile without touching the stored
      // one.
      return std::make_unique<v1::RoutingProfile>(*it->second.profile);
    }
  }
  // The load runs without the mutex, so a slow disk does not hold up other callers. Two threads
  // may then load the same profile at once, and the later one's entry stays.
  clientrouting::ProfileStore store{state_dir, clientstatefile::Prepare(state_dir + "/" + clientrouting::kProfileFile),
                                    nullptr, nullptr};
  auto profile = store.Load();
  std::lock_guard lock(mu);
  if (!profile) {
    // Forgetting the entry makes the next call load again, rather than serve an older profile
    // after a failure.
    memo.erase(state_dir);
    return profile;
  }
  memo[state_dir] = loaded{stamp, std::make_unique<v1::RoutingProfile>(**profile)};
  return profile;
}

std::string BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

core::Seam<core::Result<std::string>()> CurrentTailscaleInterface{ListTailscaleInterface};
core::Seam<bool()> DefaultInterfaceHasPublicIPv6{[] { return clientengine::DefaultInterfaceHasPublicIPv6(); }};

std::string selfProcessName() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no zero byte and cuts a long path without an error. A result that fills the
  // whole buffer may be cut, so it is passed over for the name the program was started with.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
    std::string name = BaseName(std::string_view(buf, static_cast<size_t>(n)));
    // A replaced executable reads "<path> (deleted)"; the process still has its name.
    if (constexpr std::string_view kDeleted = " (deleted)"; name.ends_with(kDeleted))
      name.resize(name.size() - kDeleted.size());
    if (!name.empty()) return name;
  }
  if (program_invocation_name != nullptr) {
    std::string name = BaseName(program_invocation_name);
    if (!name.empty()) return name;
  }
  return "zanthera";
}

std::string profileRevision(const v1::RoutingProfile* profile) {
  std::string bytes;
  if (profile != nullptr) {
    google::protobuf::io::StringOutputStream out(&bytes);
    google::protobuf::io::CodedOutputStream coded(&out);
    // Protobuf does not otherwise fix the order of map entries, and equal profiles could then give
    // different revisions.
    coded.SetSerializationDeterministic(true);
    if (!profile->SerializeToCodedStream(&coded)) return "";
  }
  // A null profile hashes zero bytes, as does one with no field set. The empty string is left to
  // mean that serializing failed.
  return Sha256Hex(bytes, 16);
}

// The zero bytes keep the three parts apart. With capture active, no public IPv6 and the portal
// text p, the hashed input is capture-active, a zero byte, no-v6, a zero byte, p. Changing these
// words changes the revision for the same state.
std::string routeRuntimeRevisionFor(std::string_view portal_url, bool capture_suspended, bool public_ipv6) {
  std::string input = capture_suspended ? "capture-suspended" : "capture-active";
  input.push_back('\0');
  input += public_ipv6 ? "v6" : "no-v6";
  input.push_back('\0');
  input += portal_url;
  return Sha256Hex(input, crypto_hash_sha256_BYTES);
}

// Defined where v1::RoutingProfile is a complete type, which the unique_ptr in profile needs in
// order to delete it.
routeFacts::routeFacts() = default;
routeFacts::~routeFacts() = default;
routeFacts::routeFacts(routeFacts&&) noexcept = default;
routeFacts& routeFacts::operator=(routeFacts&&) noexcept = default;

core::Result<routeFacts> gatherRouteFacts(const std::string& state_dir, bool capture_suspended) {
  routeFacts facts;
  // Loaded first because the profile's takeover mode decides whether the interfaces are scanned
  // below.
  ZA_ASSIGN_OR_RETURN(facts.profile, LoadProfileOnChange(state_dir));
  facts.rulesetDir = state_dir + "/rulesets";
  clientrouting::RulesetStore rulesets{
      facts.rulesetDir, [](const std::vector<std::string>& paths) { clientstatefile::ChownToInvoker(paths); }};
  ZA_RETURN_IF_ERROR(rulesets.InstallBundledOnChange());
  // The scan is made only when this pass can take over traffic through TUN. Otherwise the name
  // stays empty and a failing scan cannot stop the pass.
  if (!capture_suspended && facts.profile->takeover() == v1::TAKEOVER_MODE_TUN) {
    auto name = CurrentTailscaleInterface();
    if (!name) return core::Fail(core::Wrap(name.error(), "inspect Tailscale interface"));
    facts.tailscaleInterface = std::move(*name);
  }
  facts.portalDomains = clientstate::PortalProbeDomains();
  // A policy that does not load is no error. The field stays unset, StrategyEnum gets null, and
  // desiredRoutePolicy reports cn_split.
  if (auto cached = clientsmartpolicy::Load(state_dir)) facts.smartPolicy = std::move(*cached);
  facts.processName = selfProcessName();
  facts.publicIPv6 = DefaultInterfaceHasPublicIPv6();
  facts.memoPath = state_dir + "/direct-fallback.json";
  return facts;
}

clientrouting::RoutingOptions daemonRoutingOptions(const std::string& self_node_id, const routeFacts& facts,
                                                   const routePassInputs& pass) {
  clientrouting::RoutingOptions o;  // the fixed values: TUN name, auto redirect, port 9918
  o.NoSystemProxy = true;           // the capture controller sets the system proxy
  o.NodeRef = self_node_id;
  o.WireGuardInterface = pass.interfaceName;
  o.TailscaleInterface = facts.tailscaleInterface;
  o.SelfProcessName = facts.processName;
  o.RuleSetDir = facts.rulesetDir;
  o.TUNIPv4Only = !facts.publicIPv6;
  o.PortalDomains = facts.portalDomains;
  // Suspension overrides the mode in the options and leaves the profile alone. The profile
  // revision therefore stays the same, while the runtime revision changes.
  if (pass.captureSuspended) o.TakeoverOverride = v1::TAKEOVER_MODE_OFF;
  o.Strategy = clientsmartpolicy::StrategyEnum(facts.smartPolicy ? &*facts.smartPolicy : nullptr);
  o.DirectMemoPath = facts.memoPath;
  o.WorkerEgressBudget = pass.workerDialBudget;
  // The override and its time limit go together; without an exit connector exitConnectTimeout is
  // not used.
  if (pass.exitConnector) {
    o.WorkerEgressOverride = *pass.exitConnector;
    o.WorkerEgressOverrideBudget = pass.exitConnectTimeout;
  }
  if (pass.laneProxy) o.OverlayProxy = *pass.laneProxy;
  return o;
}

appliedRoutePolicy desiredRoutePolicy(const routeFacts& facts, const routePassInputs& pass) {
  appliedRoutePolicy d;
  d.profileRevision = profileRevision(facts.profile.get());
  d.runtimeRevision = routeRuntimeRevisionFor(pass.portalURL, pass.captureSuspended, facts.publicIPv6);
  d.strategy = "cn_split";
  if (facts.smartPolicy) {
    d.policyID = facts.smartPolicy->PolicyID;
    d.policyRevision = facts.smartPolicy->Revision;
    d.strategy = facts.smartPolicy->Strategy;
  }
  return d;
}

core::Result<routeCompileResult> compileRouteConfigFromFacts(const v1::NetworkConfig& doc,
                                                             const std::string& self_node_id, const routeFacts& facts,
                                                             const routePassInputs& pass) {
  const v1::RoutingProfile& profile = facts.profile ? *facts.profile : *clientrouting::DefaultProfile();
  ZA_ASSIGN_OR_RETURN(auto out, clientrouting::Compile(doc, profile, daemonRoutingOptions(self_node_id, facts, pass)));
  routeCompileResult r;
  r.config = std::move(out.Config);
  r.takeover = out.Takeover;
  // Built from the same facts and inputs as the compile above, so the revisions describe exactly
  // this config.
  r.desired = desiredRoutePolicy(facts, pass);
  r.publicIPv6 = facts.publicIPv6;
  return r;
}

core::Result<routeCompileResult> compileRouteConfigWithPortalAndExitPolicy(
    const v1::NetworkConfig& doc, const zantheraclient::Identity& identity, const std::string& state_dir,
    const std::string& interface_name, const std::string& portal_url, bool capture_suspended,
    std::chrono::nanoseconds worker_dial_budget, const std::optional<networkpolicy::AddrPort>& exit_connector,
    std::chrono::nanoseconds exit_connect_timeout, const std::optional<networkpolicy::AddrPort>& lane_proxy) {
  // Gathers fresh facts on each call. A caller that already holds facts can go to
  // compileRouteConfigFromFacts directly.
  ZA_ASSIGN_OR_RETURN(auto facts, gatherRouteFacts(state_dir, capture_suspended));
  routePassInputs pass{.interfaceName = interface_name,
                       .portalURL = portal_url,
                       .captureSuspended = capture_suspended,
                       .workerDialBudget = worker_dial_budget,
                       .exitConnector = exit_connector,
                       .exitConnectTimeout = exit_connect_timeout,
                       .laneProxy = lane_proxy};
  return compileRouteConfigFromFacts(doc, identity.WorkerID, facts, pass);
}

}  // namespace zanthera::cmd
