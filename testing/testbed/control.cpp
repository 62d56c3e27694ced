/*
 * Plays the account, device, network and diagnostics services of a control plane for one workspace
 * with a single Worker, keeping its records in memory. LoadWorkspace reads a JSON file and
 * ParseWorkspace checks it; the ControlPlane constructor takes the result and Install binds one
 * State method to each procedure path. A client first trades a mailed code for an account session
 * and registers a device with it; the device then signs a challenge to get a node token, which
 * opens the network document and the exit preference. One mutex guards the shared records, and a
 * version counter tells devices whether their document is out of date. Registering and revoking
 * also reach outside the process, through the `wg` command and the Worker's authorized_keys file.
 */
#include "testing/testbed/control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/base64.h"
#include "core/context.h"
#include "core/format.h"
#include "core/hex.h"
#include "core/os_error.h"
#include "core/process.h"
#include "core/random.h"
#include "foundations/domain/id.h"
#include "protocol/connect/code.h"
#include "testing/fakecontrol/server.h"
#include "zanthera/v1/account.pb.h"
#include "zanthera/v1/auth.pb.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::testbed {

namespace {

using core::Fail;
using core::Result;
using fakecontrol::Received;
using fakecontrol::Reply;
using json = nlohmann::json;

// Seconds a device has to sign a nonce from GetChallenge before Authenticate refuses it.
constexpr int64_t kChallengeTTL = 60;
// Counted from each reply, not from the document's creation, so a device that keeps polling gets a
// new expiry even when its document is unchanged.
constexpr int64_t kCredentialTTL = 24 * 3600;
// Feedback is kept 90 days, diagnostic reports 14.
constexpr int64_t kFeedbackRetention = 90 * 24 * 3600;
constexpr int64_t kReportRetention = 14 * 24 * 3600;
// The size of an enhanced diagnostic's probe packets.
constexpr uint32_t kPlanPacketBytes = 512;
// 1,048,576 bytes; a file of exactly this size is still accepted.
constexpr size_t kWorkspaceFileLimit = 1 << 20;

// `field` is the full path within the file, so FieldErr("worker.id", "missing") reads "workspace:
// worker.id: missing".
core::Err FieldErr(const std::string& field, const std::string& what) {
  return core::Err("workspace: " + field + ": " + what);
}

// `field` is only the prefix of the path, such as "worker." or "endpoints[0].", and `name` the key
// looked up. An absent optional field comes back as an empty string, so callers cannot tell it
// from one given as "". A required field must be present and not empty, and a value of another
// type is an error either way.
Result<std::string> Str(const json& obj, const std::string& field, const std::string& name, bool required) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    if (required) return Fail(FieldErr(field + name, "missing"));
    return std::string();
  }
  if (!it->is_string()) return Fail(FieldErr(field + name, "not a string"));
  std::string v = it->get<std::string>();
  if (required && v.empty()) return Fail(FieldErr(field + name, "empty"));
  return v;
}

// Accepts only a JSON unsigned integer, so -1, 80.5 and "80" are all refused, as is 70000. Zero
// passes only for an optional port, where it means the same as leaving the field out.
Result<uint32_t> Port(const json& obj, const std::string& field, const std::string& name, bool required) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    if (required) return Fail(FieldErr(field + name, "missing"));
    return 0u;
  }
  if (!it->is_number_unsigned() || it->get<uint64_t>() > 65535 || (required && it->get<uint64_t>() == 0)) {
    return Fail(FieldErr(field + name, "not a port"));
  }
  return static_cast<uint32_t>(it->get<uint64_t>());
}

std::optional<uint32_t> ParseIPv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// The inverse of ParseIPv4; it takes host order and swaps to network order itself.
std::string FormatIPv4(uint32_t host_order) {
  in_addr a{htonl(host_order)};
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The network part of an IPv4 /24 in CIDR notation.
std::optional<uint32_t> Subnet24(const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos || cidr.substr(slash + 1) != "24") return std::nullopt;
  auto net = ParseIPv4(cidr.substr(0, slash));
  if (!net || (*net & 0xff) != 0) return std::nullopt;
  return net;
}

// These two predicates cover the profiles ParseWorkspace admits. Code after parsing tests only
// IsQUIC and treats the rest as stream carriers, so a new profile must be added to one of them and
// then fit that branch everywhere.
bool IsQUIC(const std::string& profile) { return profile == "hy2-h3-v1" || profile == "hy2-salamander-v1"; }
bool IsStream(const std::string& profile) { return profile == "stls-go-v1" || profile == "anytls-v2"; }

// `n` counts random bytes, so the text is twice as long: 24 gives 48 hex digits. A failing random
// source throws instead of returning a weaker token.
std::string RandomHex(size_t n) {
  std::vector<unsigned char> raw(n);
  if (!core::FillRandom(raw.data(), raw.size())) throw std::runtime_error("control: random source failed");
  return core::HexEncode(raw);
}

// Empty when the header is absent, has another scheme or carries nothing after "Bearer ". The
// prefix is compared exactly, including its case.
std::string BearerOf(const Received& rec) {
  std::string h = rec.headers.Get("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (h.size() <= kPrefix.size() || h.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  return h.substr(kPrefix.size());
}

Reply Unauthenticated() { return Reply::Error(connect::Code::kUnauthenticated, "invalid or expired token"); }
Reply BadRequest(std::string what) { return Reply::Error(connect::Code::kInvalidArgument, std::move(what)); }

// Nothing on a body that does not decode as M; the procedures turn that into BadRequest.
template <class M>
std::optional<M> Decode(const Received& rec) {
  M m;
  if (!rec.DecodeOK(m)) return std::nullopt;
  return m;
}

// Checks an Ed25519 signature over the raw message. The sizes are checked first because the key
// pointer goes to OpenSSL with a fixed length of 32, which would read past a shorter string.
bool VerifySignature(const std::string& public_key, const std::string& message, const std::string& signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL wants the whole
  // message in this one call. If the context could not be allocated, `ok` is false and freeing the
  // null context below does nothing.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// Appends one line to the mailbox; the file is created 0600.
Result<void> Mail(const std::string& mailbox, const std::string& line) {
  // O_APPEND puts each line at the current end of the file, after the codes mailed before.
  // O_NOFOLLOW makes the open fail when the mailbox path itself is a symbolic link.
  int fd = ::open(mailbox.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(core::ErrnoErr(errno, "open", mailbox));
  std::string data = line + "\n";
  ssize_t n = ::write(fd, data.data(), data.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(data.size())) return Fail(core::ErrnoErr(n < 0 ? err : EIO, "write", mailbox));
  return core::Ok();
}

// The SSH wire form of a string: its length as four big-endian bytes, then the bytes.
// "ssh-ed25519" has 11 characters and so becomes 00 00 00 0b followed by the text.
std::string SSHString(std::string_view v) {
  const auto n = static_cast<uint32_t>(v.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(v);
  return out;
}

constexpr std::string_view kEd25519 = "ssh-ed25519";

// The key of an "ssh-ed25519 <base64> [comment]" line, 32 raw bytes.
std::optional<std::string> ParseEd25519Line(const std::string& line) {
  // Reads the first two words and ignores the rest, which is how a trailing comment is allowed.
  std::istringstream in(line);
  std::string kind, b64;
  if (!(in >> kind >> b64) || kind != kEd25519) return std::nullopt;
  auto blob = core::Base64Decode(b64);
  // string "ssh-ed25519", then the key's length (32) and the key.
  const std::string prefix = SSHString(kEd25519) + std::string("\0\0\0\x20", 4);
  // The prefix is 4 + 11 + 4 = 19 bytes, so the whole blob must be exactly 51. Comparing the
  // prefix checks the inner type name and the key length together, so a line whose label and
  // contents disagree is refused.
  if (!blob || blob->size() != prefix.size() + 32 || blob->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return blob->substr(prefix.size());
}

// Replaces `path` with `data` in one step (sshd may be reading it), mode 0644.
Result<void> ReplaceFile(const std::string& path, const std::string& data) {
  // The temporary file sits beside the target so that rename stays within one file system, where
  // it swaps the file atomically. Its name is fixed, so two calls for the same path must not
  // overlap; WriteAuthorizedKeysLocked runs under the mutex for that.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(core::ErrnoErr(errno, "open", tmp));
  const ssize_t n = ::write(fd, data.data(), data.size());
  const int err = errno;
  // Some write errors surface only at close, so its result counts before the new file may take the
  // old one's place.
  const bool closed = ::close(fd) == 0;
  if (n != static_cast<ssize_t>(data.size()) || !closed) {
    ::unlink(tmp.c_str());
    return Fail(core::ErrnoErr(n < 0 ? err : EIO, "write", tmp));
  }
  // Until this succeeds the old file stays untouched; each failure path removes the temporary file
  // and leaves the old contents in force.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(core::ErrnoErr(e, "rename", tmp));
  }
  return core::Ok();
}

}  // namespace

// Builds the form ParseEd25519Line reads, from the 32 raw key bytes: a 51-byte blob, 68 characters
// in base64. There is no comment and no newline, so callers that write a file add the line end.
std::string AuthorizedKeyLine(const std::string& ed25519_public) {
  return std::string(kEd25519) + " " + core::Base64Encode(SSHString(kEd25519) + SSHString(ed25519_public));
}

// ---- the workspace file ----

Result<WorkspaceConfig> ParseWorkspace(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into an ordinary error.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(core::Err("workspace: not a JSON object"));
  WorkspaceConfig ws;
  ZA_ASSIGN_OR_RETURN(ws.workspace_id, Str(doc, "", "workspace_id", true));
  ZA_ASSIGN_OR_RETURN(ws.account_id, Str(doc, "", "account_id", true));
  ZA_ASSIGN_OR_RETURN(ws.email, Str(doc, "", "email", true));
  ZA_ASSIGN_OR_RETURN(ws.subnet, Str(doc, "", "subnet", true));
  ZA_ASSIGN_OR_RETURN(ws.mailbox, Str(doc, "", "mailbox", true));
  ZA_ASSIGN_OR_RETURN(ws.first_device_ip, Str(doc, "", "first_device_ip", true));
  auto net = Subnet24(ws.subnet);
  if (!net) return Fail(FieldErr("subnet", "not an IPv4 /24"));
  auto inside = [&](const std::string& field, const std::string& ip) -> Result<void> {
    auto a = ParseIPv4(ip);
    if (!a || (*a & 0xffffff00u) != *net || (*a & 0xff) < 10 || (*a & 0xff) > 254) {
      return Fail(FieldErr(field, "not an address from .10 to .254 of the subnet"));
    }
    return core::Ok();
  };
  ZA_RETURN_IF_ERROR(inside("first_device_ip", ws.first_device_ip));
  if (auto r = doc.find("allowed_regions"); r != doc.end()) {
    if (!r->is_array()) return Fail(FieldErr("allowed_regions", "not a list"));
    for (const auto& v : *r) {
      if (!v.is_string() || v.get<std::string>().empty()) return Fail(FieldErr("allowed_regions", "not a name"));
      ws.allowed_regions.push_back(v.get<std::string>());
    }
  }

  auto w = doc.find("worker");
  if (w == doc.end() || !w->is_object()) return Fail(FieldErr("worker", "missing"));
  ZA_ASSIGN_OR_RETURN(ws.worker.id, Str(*w, "worker.", "id", true));
  if (ws.worker.id.rfind("wkr_", 0) != 0) return Fail(FieldErr("worker.id", "does not begin with wkr_"));
  ZA_ASSIGN_OR_RETURN(ws.worker.overlay_ip, Str(*w, "worker.", "overlay_ip", true));
  ZA_RETURN_IF_ERROR(inside("worker.overlay_ip", ws.worker.overlay_ip));
  ZA_ASSIGN_OR_RETURN(ws.worker.wg_public_key, Str(*w, "worker.", "wg_public_key", true));
  if (!ValidWGPublicKey(ws.worker.wg_public_key)) return Fail(FieldErr("worker.wg_public_key", "not a key"));
  ZA_ASSIGN_OR_RETURN(ws.worker.netns, Str(*w, "worker.", "netns", false));
  ZA_ASSIGN_OR_RETURN(std::string iface, Str(*w, "worker.", "wg_interface", false));
  // An absent or empty name keeps the default that WorkerConfig gives the field.
  if (!iface.empty()) ws.worker.wg_interface = iface;
  ZA_ASSIGN_OR_RETURN(ws.worker.egress_socks_port, Port(*w, "worker.", "egress_socks_port", false));
  ZA_ASSIGN_OR_RETURN(std::string host_key, Str(*w, "worker.", "ssh_host_public_key", false));
  ZA_ASSIGN_OR_RETURN(ws.worker.ssh_authorized_keys, Str(*w, "worker.", "ssh_authorized_keys", false));
  ZA_ASSIGN_OR_RETURN(ws.worker.exit_route_ticket, Str(*w, "worker.", "exit_route_ticket", false));
  ZA_ASSIGN_OR_RETURN(ws.worker.diagnostic_route_ticket, Str(*w, "worker.", "diagnostic_route_ticket", false));
  ZA_ASSIGN_OR_RETURN(ws.worker.diagnostic_quic_route_ticket,
                      Str(*w, "worker.", "diagnostic_quic_route_ticket", false));
  // Kept as the 32 raw bytes, not as the line from the file, because WorkerRecord copies it
  // straight into the message.
  if (!host_key.empty()) {
    auto raw = ParseEd25519Line(host_key);
    if (!raw) return Fail(FieldErr("worker.ssh_host_public_key", "not an ssh-ed25519 key"));
    ws.worker.ssh_host_public_key = *raw;
  }
  // True when exactly one of the two is given. Having neither turns the Worker's SSH access off,
  // and WriteAuthorizedKeysLocked then does nothing.
  if (host_key.empty() != ws.worker.ssh_authorized_keys.empty()) {
    return Fail(FieldErr("worker.ssh_authorized_keys", "the SSH host key and authorized_keys come together"));
  }
  if (!ws.worker.ssh_authorized_keys.empty() && ws.worker.ssh_authorized_keys[0] != '/') {
    return Fail(FieldErr("worker.ssh_authorized_keys", "not an absolute path"));
  }
  // Both reach `ip` and `wg` as single arguments; a leading "-" would read
  // as an option there.
  for (const std::string* arg : {&ws.worker.netns, &ws.worker.wg_interface}) {
    if (!arg->empty() && ((*arg)[0] == '-' || arg->find('/') != std::string::npos)) {
      return Fail(FieldErr("worker", "bad name \"" + *arg + "\""));
    }
  }

  auto eps = doc.find("endpoints");
  if (eps != doc.end()) {
    if (!eps->is_array()) return Fail(FieldErr("endpoints", "not a list"));
    for (size_t i = 0; i < eps->size(); ++i) {
      const json& e = (*eps)[i];
      const std::string f = "endpoints[" + std::to_string(i) + "].";
      if (!e.is_object()) return Fail(FieldErr(f, "not an object"));
      CarrierEndpoint ep;
      ZA_ASSIGN_OR_RETURN(ep.id, Str(e, f, "id", true));
      ZA_ASSIGN_OR_RETURN(ep.profile_id, Str(e, f, "profile_id", true));
      // Must stay ahead of the checks below and of every later IsQUIC test, which take a profile
      // that is not QUIC to be a stream carrier.
      if (!IsQUIC(ep.profile_id) && !IsStream(ep.profile_id)) return Fail(FieldErr(f + "profile_id", "unknown"));
      ZA_ASSIGN_OR_RETURN(ep.host, Str(e, f, "host", true));
      ZA_ASSIGN_OR_RETURN(ep.port, Port(e, f, "port", true));
      ZA_ASSIGN_OR_RETURN(ep.server_name, Str(e, f, "server_name", true));
      ZA_ASSIGN_OR_RETURN(ep.route_ticket, Str(e, f, "route_ticket", true));
      ZA_ASSIGN_OR_RETURN(ep.carrier_password, Str(e, f, "carrier_password", true));
      ZA_ASSIGN_OR_RETURN(ep.salamander_password, Str(e, f, "salamander_password", false));
      // Devices carry a QUIC route ticket as a DNS name and accept only
      // those ending in ".zaq".
      if (IsQUIC(ep.profile_id) &&
          (ep.route_ticket.size() < 5 || ep.route_ticket.compare(ep.route_ticket.size() - 4, 4, ".zaq") != 0)) {
        return Fail(FieldErr(f + "route_ticket", "a QUIC ticket must end in .zaq"));
      }
      // Only this profile needs the extra password; for the others it is optional and may stay
      // empty.
      if (ep.profile_id == "hy2-salamander-v1" && ep.salamander_password.empty()) {
        return Fail(FieldErr(f + "salamander_password", "missing"));
      }
      // Without the key the endpoint keeps the default from CarrierEndpoint. An unpublished
      // endpoint is still checked in full but appears in no document, Worker record or diagnostic
      // plan.
      if (auto p = e.find("published"); p != e.end()) {
        if (!p->is_boolean()) return Fail(FieldErr(f + "published", "not true or false"));
        ep.published = p->get<bool>();
      }
      // Ids must be unique because credentials are tied to endpoints by id, and DocumentLocked
      // finds the exit's endpoint by comparing ids.
      for (const auto& other : ws.endpoints) {
        if (other.id == ep.id) return Fail(FieldErr(f + "id", "repeated"));
      }
      ws.endpoints.push_back(std::move(ep));
    }
  }
  return ws;
}

Result<WorkspaceConfig> LoadWorkspace(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(core::ErrnoErr(errno, "open", path));
  // One byte more than the limit, so that a file which is too large shows itself: if the extra
  // byte was filled, the file is over 1 MiB. The read normally hits the end of the file early, and
  // gcount gives the real length.
  std::string data(kWorkspaceFileLimit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kWorkspaceFileLimit) return Fail(core::Err("workspace: " + path + " is over 1 MiB"));
  return ParseWorkspace(data);
}

// Accepts a key only in its one standard spelling: 44 base64 characters that decode to 32 bytes.
bool ValidWGPublicKey(std::string_view text) {
  if (text.size() != 44) return false;
  auto raw = core::Base64Decode(text);
  // The last data character of a 32-byte key carries two unused bits (43 characters hold 258 bits
  // for 256), so several texts could decode to the same key. Encoding again and comparing refuses
  // all but the normal one, which keeps textual comparison of keys meaningful.
  return raw && raw->size() == 32 && core::Base64Encode(*raw) == text;
}

namespace {
// `wg set IFACE peer KEY`, run in the Worker's namespace when it has one.
std::vector<std::string> workerPeerPrefix(const WorkerConfig& worker, const std::string& wg_public_key) {
  // An argument vector rather than a shell line, so names and keys need no quoting. With a
  // namespace set it begins `ip netns exec NAME wg set`, otherwise just `wg set`.
  std::vector<std::string> argv;
  if (!worker.netns.empty()) argv = {"ip", "netns", "exec", worker.netns};
  for (const char* a : {"wg", "set"}) argv.emplace_back(a);
  argv.push_back(worker.wg_interface);
  argv.emplace_back("peer");
  argv.push_back(wg_public_key);
  return argv;
}
}  // namespace

// Gives the peer its own address as a /32. WireGuard then accepts packets from that key only with
// this source address and sends packets for the address only to that key, so two devices must
// never share one.
std::vector<std::string> WorkerPeerArgv(const WorkerConfig& worker, const std::string& wg_public_key,
                                        const std::string& overlay_ip) {
  auto argv = workerPeerPrefix(worker, wg_public_key);
  argv.emplace_back("allowed-ips");
  argv.push_back(overlay_ip + "/32");
  return argv;
}

// Names the peer by key alone; WireGuard drops its allowed address along with it.
std::vector<std::string> WorkerPeerRemoveArgv(const WorkerConfig& worker, const std::string& wg_public_key) {
  auto argv = workerPeerPrefix(worker, wg_public_key);
  argv.emplace_back("remove");
  return argv;
}

// ---- state ----

struct ControlPlane::State {
  // The access half of an account session. The refresh token is the map key, so erasing the entry
  // ends both tokens together.
  struct SessionRec {
    std::string access;
    int64_t access_exp = 0;
  };
  struct DeviceRec {
    v1::Device device;
  };
  // Binds a nonce to the node that asked for it, so that another node cannot answer it.
  struct Challenge {
    std::string node_id;
    int64_t exp = 0;
  };
  // Stores the node's id rather than a pointer to its record, because `devices` may move its
  // elements when it grows.
  struct NodeToken {
    std::string node_id;
    int64_t exp = 0;
  };

  // Set in the constructor and only read afterwards, as are the two fields below, so methods may
  // use them without the mutex.
  WorkspaceConfig ws;
  ControlOptions opts;
  std::string worker_key;  // raw 32 bytes

  // Methods whose names end in Locked expect the caller to hold this mutex and must not take it
  // themselves, as it is not recursive. Procedures take it once and hold it while they build their
  // reply.
  std::mutex mu;                                                 // guards everything below
  std::map<std::string, std::pair<std::string, int64_t>> codes;  // email -> code, expiry
  std::map<std::string, SessionRec> sessions;                    // refresh token -> session
  // Revoked devices stay here with their state changed; entries are never removed. Pointers into
  // the vector are good only while the mutex is held, since a registration may reallocate it.
  std::vector<DeviceRec> devices;
  std::map<std::string, Challenge> challenges;  // nonce -> challenge
  std::map<std::string, NodeToken> node_tokens;
  std::set<std::string> pending;  // API keys whose registration is under way
  uint32_t next_device = 0;       // offset of the next device address from first_device_ip
  // Raised when a device is added or revoked, the changes that alter the peer list. Any new change
  // to what DocumentLocked puts in the config must raise it too, or devices will be told that
  // nothing changed.
  uint64_t version = 1;
  // One preference for the whole workspace: a choice or a report from one device is what the
  // others see.
  v1::InternetExitPreference exit;
  std::vector<std::string> feedback;  // what SubmitFeedback received, in order
  std::vector<size_t> reports;        // the bundle size of each diagnostic report
  uint32_t plans = 0;                 // enhanced diagnostic plans handed out

  // Every expiry here is set and tested through this clock, so a caller that supplies now_unix can
  // move time forward without waiting.
  int64_t Now() const {
    if (opts.now_unix) return opts.now_unix();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Sessions are keyed by refresh token, so the access token is found by walking them. A token is
  // dead in the very second it expires: one with expiry 100 passes at 99 and fails at 100.
  bool AccountTokenOKLocked(const Received& rec) {
    std::string token = BearerOf(rec);
    if (token.empty()) return false;
    for (const auto& [refresh, s] : sessions) {
      if (s.access == token) return s.access_exp > Now();
    }
    return false;
  }

  // The device behind a node token, or null when the token is unknown, expired or belongs to a
  // revoked device. The pointer leads into `devices`, so use it only while still holding the
  // mutex.
  const DeviceRec* NodeOfLocked(const Received& rec) {
    auto it = node_tokens.find(BearerOf(rec));
    if (it == node_tokens.end() || it->second.exp <= Now()) return nullptr;
    for (const auto& d : devices) {
      if (d.device.id() == it->second.node_id) return d.device.state() == v1::DEVICE_STATE_REVOKED ? nullptr : &d;
    }
    return nullptr;
  }

  // Adds a session without touching the others, so several sign-ins can live side by side;
  // RefreshSession erases the old one itself before calling this.
  v1::Session NewSessionLocked() {
    v1::Session s;
    s.set_access_token("at_" + RandomHex(24));
    s.set_refresh_token("rt_" + RandomHex(24));
    s.set_access_expires_unix(Now() + opts.access_ttl);
    sessions[s.refresh_token()] = SessionRec{s.access_token(), s.access_expires_unix()};
    return s;
  }

  // The Worker's SSH server lets in exactly the devices not revoked, and
  // `extra` (a device being registered).
  Result<void> WriteAuthorizedKeysLocked(const std::string& extra = {}) const {
    // No path means the Worker has no SSH access to manage, which counts as success.
    if (ws.worker.ssh_authorized_keys.empty()) return core::Ok();
    std::string text;
    for (const auto& d : devices) {
      if (d.device.state() != v1::DEVICE_STATE_REVOKED) text += AuthorizedKeyLine(d.device.api_public_key()) + "\n";
    }
    // A device being registered joins `devices` only after this write succeeds, so its key has to
    // be passed in separately.
    if (!extra.empty()) text += AuthorizedKeyLine(extra) + "\n";
    return ReplaceFile(ws.worker.ssh_authorized_keys, text);
  }

  // Reads only the fixed configuration, so it needs no lock. The type, region and size are
  // constants, and the Worker is reported ready without being asked.
  v1::Worker WorkerRecord() const {
    v1::Worker w;
    w.set_id(ws.worker.id);
    w.set_workspace_id(ws.workspace_id);
    w.set_type("testbed");
    w.set_region("local");
    w.mutable_spec()->set_vcpu(1);
    w.mutable_spec()->set_mem_mb(1024);
    w.mutable_spec()->set_disk_gb(10);
    w.set_state(v1::WORKER_STATE_READY);
    w.set_wg_public_key(worker_key);
    w.set_overlay_ip(ws.worker.overlay_ip);
    w.set_ssh_host_public_key(ws.worker.ssh_host_public_key);
    for (const auto& ep : Published()) *w.add_endpoints() = ep;
    return w;
  }

  // The published endpoints as devices see them, without tickets or passwords, which travel
  // separately as credentials.
  std::vector<v1::Endpoint> Published() const {
    std::vector<v1::Endpoint> out;
    int32_t priority = 0;
    for (const auto& c : ws.endpoints) {
      if (!c.published) continue;
      v1::Endpoint ep;
      ep.set_id(c.id);
      ep.set_host(c.host);
      ep.set_port(c.port);
      // Counts published endpoints only, in file order. With three endpoints of which the second
      // is unpublished, the first gets priority 0 and the third gets 1.
      ep.set_priority(priority++);
      ep.set_profile_id(c.profile_id);
      if (IsQUIC(c.profile_id)) {
        ep.set_transport(v1::TRANSPORT_WG_QUIC);
        ep.mutable_wg_quic()->set_server_name(c.server_name);
      } else {
        ep.set_transport(v1::TRANSPORT_WG_TLS);
        ep.mutable_wg_tls()->set_server_name(c.server_name);
      }
      out.push_back(std::move(ep));
    }
    return out;
  }

  // Adds one credential for each endpoint Published returns, using the same filter. The device
  // matches the two by Worker id and endpoint id, so both loops must keep skipping the same
  // entries.
  void AddCredentialsLocked(v1::GetNetworkConfigResponse& res) const {
    const int64_t exp = Now() + kCredentialTTL;
    for (const auto& c : ws.endpoints) {
      if (!c.published) continue;
      if (IsQUIC(c.profile_id)) {
        auto* cred = res.add_wg_quic_credentials();
        cred->set_worker_id(ws.worker.id);
        cred->set_endpoint_id(c.id);
        cred->set_route_ticket(c.route_ticket);
        cred->set_carrier_password(c.carrier_password);
        cred->set_salamander_password(c.salamander_password);
        cred->set_expires_unix(exp);
      } else {
        auto* cred = res.add_wg_tls_credentials();
        cred->set_worker_id(ws.worker.id);
        cred->set_endpoint_id(c.id);
        cred->set_route_ticket(c.route_ticket);
        cred->set_carrier_password(c.carrier_password);
        cred->set_expires_unix(exp);
      }
    }
  }

  // The reply has three parts: the config with its peers, the credentials and the internet exit.
  // Only the first depends on `known_version`; the other two carry expiries and go out every time.
  v1::GetNetworkConfigResponse DocumentLocked(uint64_t known_version) const {
    v1::GetNetworkConfigResponse res;
    // The counter starts at 1, so a device that has no document yet and sends 0 gets the full
    // config.
    if (known_version == version) {
      res.set_unchanged(true);
    } else {
      v1::NetworkConfig* cfg = res.mutable_config();
      cfg->set_workspace_id(ws.workspace_id);
      cfg->set_version(version);
      cfg->set_subnet(ws.subnet);
      cfg->set_generated_unix(Now());
      // The Worker comes first and is the only peer with endpoints; devices reach one another by
      // overlay address alone.
      v1::NetworkPeer* w = cfg->add_peers();
      w->set_node_ref(ws.worker.id);
      w->set_wg_public_key(worker_key);
      w->set_overlay_ip(ws.worker.overlay_ip);
      for (const auto& ep : Published()) *w->add_endpoints() = ep;
      w->set_persistent_keepalive(25);
      w->set_egress_socks_port(ws.worker.egress_socks_port);
      for (const auto& d : devices) {
        // Leaving the peer out is what tells the remaining devices to forget a revoked one.
        if (d.device.state() == v1::DEVICE_STATE_REVOKED) continue;
        v1::NetworkPeer* p = cfg->add_peers();
        p->set_node_ref(d.device.id());
        p->set_wg_public_key(d.device.wg_public_key());
        p->set_overlay_ip(d.device.overlay_ip());
      }
    }
    AddCredentialsLocked(res);
    v1::InternetExitAuthority* a = res.mutable_internet_exit_authority();
    a->set_desired_mode(exit.desired_mode());
    a->set_desired_region(exit.desired_region());
    a->set_actual_mode(exit.actual_mode());
    a->set_actual_region(exit.actual_region());
    a->set_generation(exit.generation());
    // The Worker exit, through the first published stream carrier, when the
    // Worker has one; else the exit is granted as unavailable, so that
    // public traffic sent to it is blocked rather than leaked.
    const CarrierEndpoint* carrier = WorkerExitCarrier();
    // The grant follows the actual mode the device last reported, not the desired one, so a
    // requested change alters it only after AckExit.
    if (exit.actual_mode() == v1::INTERNET_EXIT_MODE_WORKER && carrier != nullptr) {
      a->set_status("ready");
      v1::WorkerExitAuthority* route = a->mutable_worker();
      route->set_worker_id(ws.worker.id);
      // Published is walked again to get the endpoint in message form; the ids are unique, so one
      // entry matches.
      for (const auto& ep : Published()) {
        if (ep.id() == carrier->id) *route->add_endpoints() = ep;
      }
      route->set_route_ticket(ws.worker.exit_route_ticket);
      route->set_expires_unix(Now() + kCredentialTTL);
      route->set_carrier_password(carrier->carrier_password);
    } else {
      a->set_status("unavailable");
      a->set_status_message("this workspace has no public exit");
    }
    return res;
  }

  // The stream carrier the Worker exit is reached through: the first
  // published one, when the Worker has an exit at all.
  const CarrierEndpoint* WorkerExitCarrier() const {
    // Without an exit ticket there is no exit, whatever carriers are published. The constructor
    // uses the same rule for the first status, so the preference and the document agree from the
    // start. The pointer refers to the fixed configuration and needs no lock.
    if (ws.worker.exit_route_ticket.empty()) return nullptr;
    for (const auto& c : ws.endpoints) {
      if (c.published && !IsQUIC(c.profile_id)) return &c;
    }
    return nullptr;
  }

  // ---- procedures ----

  Reply RequestLoginCode(const Received& rec) {
    auto req = Decode<v1::RequestLoginCodeRequest>(rec);
    if (!req) return BadRequest("malformed request");
    // Another address gets the same empty reply as the right one, but no code is made and nothing
    // is mailed.
    if (req->email() != ws.email) return Reply::Message(v1::RequestLoginCodeResponse());
    // Six digits, uniformly: 24 random bits folded by rejection.
    uint32_t n = 0;
    // Masking leaves 0 to 16,777,215. Values from 16,000,000 up are drawn again, so each six-digit
    // code stands for exactly 16 of those left; without this the codes below 777,216 would come up
    // slightly more often.
    do {
      if (!core::FillRandom(&n, sizeof n)) return Reply::Error(connect::Code::kInternal, "random source");
      n &= 0xffffff;
    } while (n >= 16'000'000);
    // "%06u" keeps leading zeros: 16,000 draws as "016000". The code is compared as text later, so
    // the zeros matter.
    char code[8];
    std::snprintf(code, sizeof code, "%06u", n % 1'000'000);
    {
      // The code is stored before it is mailed, so whoever reads the mailbox can use it at once.
      // The lock covers only the map, not the file write. A second request replaces the first
      // code, since there is one entry per email.
      std::lock_guard lock(mu);
      codes[req->email()] = {code, Now() + opts.code_ttl};
    }
    if (auto r = Mail(ws.mailbox, req->email() + " " + code); !r) {
      return Reply::Error(connect::Code::kUnavailable, "cannot send mail: " + r.error().Message());
    }
    return Reply::Message(v1::RequestLoginCodeResponse());
  }

  Reply VerifyLoginCode(const Received& rec) {
    auto req = Decode<v1::VerifyLoginCodeRequest>(rec);
    if (!req) return BadRequest("malformed request");
    if (req->email() != ws.email) {
      return Reply::Error(connect::Code::kPermissionDenied, "no account for this email", "registration-required");
    }
    std::lock_guard lock(mu);
    auto it = codes.find(req->email());
    // An absent, expired or different code gives one and the same error, so the client cannot tell
    // which it was.
    const bool match = it != codes.end() && it->second.second > Now() && it->second.first == req->code();
    if (!match) {
      return Reply::Error(connect::Code::kInvalidArgument, "login code is wrong or expired", "login-code-rejected");
    }
    codes.erase(it);  // one use
    v1::VerifyLoginCodeResponse res;
    res.set_account_id(ws.account_id);
    *res.mutable_session() = NewSessionLocked();
    return Reply::Message(res);
  }

  // Looks at the refresh token alone; the access token's expiry is not checked, since renewing an
  // expired one is the purpose of this call.
  Reply RefreshSession(const Received& rec) {
    auto req = Decode<v1::RefreshSessionRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::lock_guard lock(mu);
    auto it = sessions.find(req->refresh_token());
    if (req->refresh_token().empty() || it == sessions.end()) return Unauthenticated();
    sessions.erase(it);  // rotated: the old refresh token and its access token end
    v1::RefreshSessionResponse res;
    *res.mutable_session() = NewSessionLocked();
    return Reply::Message(res);
  }

  Reply Logout(const Received& rec) {
    auto req = Decode<v1::LogoutRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::lock_guard lock(mu);
    // Erasing an unknown token does nothing, so signing out twice succeeds both times.
    sessions.erase(req->refresh_token());
    return Reply::Message(v1::LogoutResponse());
  }

  // Creates nothing: the Worker is the one from the workspace file, so repeated calls return the
  // same record.
  Reply EnsureWorker(const Received& rec) {
    std::lock_guard lock(mu);
    if (!AccountTokenOKLocked(rec)) return Unauthenticated();
    v1::EnsureWorkerResponse res;
    *res.mutable_worker() = WorkerRecord();
    return Reply::Message(res);
  }

  Reply GetWorker(const Received& rec) {
    auto req = Decode<v1::GetWorkerRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::lock_guard lock(mu);
    if (!AccountTokenOKLocked(rec)) return Unauthenticated();
    if (req->worker_id() != ws.worker.id) return Reply::Error(connect::Code::kNotFound, "no such worker");
    v1::GetWorkerResponse res;
    *res.mutable_worker() = WorkerRecord();
    return Reply::Message(res);
  }

  Reply ListWorkers(const Received& rec) {
    std::lock_guard lock(mu);
    if (!AccountTokenOKLocked(rec)) return Unauthenticated();
    v1::ListWorkersResponse res;
    *res.add_workers() = WorkerRecord();
    return Reply::Message(res);
  }

  // Works in two locked sections with the `wg` command between them. The first checks the request
  // and reserves an address and the API key; the second records the device. A new device enters
  // `devices` only when both the WireGuard peer and the SSH key are in place.
  Reply RegisterDevice(const Received& rec) {
    auto req = Decode<v1::RegisterDeviceRequest>(rec);
    if (!req) return BadRequest("malformed request");
    if (req->api_public_key().size() != 32) return BadRequest("api_public_key must be 32 bytes");
    if (req->wg_public_key().size() != 32) return BadRequest("wg_public_key must be 32 bytes");
    // The base64 form serves the check here and the `wg` command later; the device record keeps
    // the raw bytes.
    const std::string wg_b64 = core::Base64Encode(req->wg_public_key());
    if (!ValidWGPublicKey(wg_b64)) return BadRequest("wg_public_key is not a key");
    std::string overlay_ip;
    {
      std::lock_guard lock(mu);
      if (!AccountTokenOKLocked(rec)) return Unauthenticated();
      for (auto& d : devices) {
        // The API key identifies a device. A WireGuard key already held under another API key is
        // refused, because the Worker knows its peers by that key and would move the peer to the
        // new address.
        if (d.device.api_public_key() != req->api_public_key()) {
          if (d.device.wg_public_key() == req->wg_public_key()) {
            return Reply::Error(connect::Code::kAlreadyExists, "wg_public_key belongs to another device");
          }
          continue;
        }
        // The same device again (a new sign-in): same id and address.
        if (d.device.wg_public_key() != req->wg_public_key()) {
          return Reply::Error(connect::Code::kAlreadyExists, "this device registered another wg_public_key");
        }
        v1::RegisterDeviceResponse res;
        *res.mutable_device() = d.device;
        return Reply::Message(res);
      }
      // The key is not in `devices` yet while its first registration is still running `wg`, so the
      // loop above cannot see it. Without this check an overlapping retry would create a second
      // device with a second address.
      if (pending.count(req->api_public_key())) {
        return Reply::Error(connect::Code::kAborted, "this device is being registered; try again");
      }
      // Addresses are handed out in order and never twice, also when
      // registrations overlap or the Worker refuses one.
      const uint32_t first = *ParseIPv4(ws.first_device_ip);
      const uint32_t worker_ip = *ParseIPv4(ws.worker.overlay_ip);
      uint32_t ip = first + next_device;
      // Steps over the Worker's own address. With first .20 and Worker .21, the first device gets
      // .20 at offset 0; at offset 1 the address is .21, so the offset moves to 2 and the second
      // device gets .22.
      if (ip == worker_ip) ip = first + ++next_device;
      // With first .253, the devices get .253 and .254 and the third is told the subnet is full,
      // as .255 is the broadcast address.
      if ((ip & 0xffffff00u) != (first & 0xffffff00u) || (ip & 0xff) > 254) {
        return Reply::Error(connect::Code::kResourceExhausted, "the workspace subnet is full");
      }
      // Taken while still locked, so an overlapping registration sees the next offset. It is not
      // given back if a later step fails.
      ++next_device;
      overlay_ip = FormatIPv4(ip);
      pending.insert(req->api_public_key());
    }
    // The Worker learns the key before the device can ask for a document
    // that names it; programmed outside the lock, which only the bookkeeping
    // needs.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(10));
    // Bounded to ten seconds, so a hanging command cannot hold up the reply forever.
    auto ran = core::RunCommand(ctx, core::Command{.argv = WorkerPeerArgv(ws.worker, wg_b64, overlay_ip)});
    std::lock_guard lock(mu);
    // Released before either result is looked at, so that a failed registration can be tried
    // again.
    pending.erase(req->api_public_key());
    if (!ran) return Reply::Error(connect::Code::kInternal, "add device to worker: " + ran.error().Message());
    if (auto keys = WriteAuthorizedKeysLocked(req->api_public_key()); !keys) {
      return Reply::Error(connect::Code::kInternal, "add device to the worker's ssh: " + keys.error().Message());
    }
    v1::Device dev;
    dev.set_id(domain::NewID("dev"));
    dev.set_workspace_id(ws.workspace_id);
    dev.set_name(req->name());
    dev.set_platform(req->platform());
    dev.set_client_version(req->client_version());
    dev.set_api_public_key(req->api_public_key());
    dev.set_wg_public_key(req->wg_public_key());
    dev.set_state(v1::DEVICE_STATE_ACTIVE);
    dev.set_overlay_ip(overlay_ip);
    dev.set_last_seen_unix(Now());
    devices.push_back(DeviceRec{dev});
    // Makes the other devices' known version stale, so their next fetch brings the new peer.
    ++version;
    v1::RegisterDeviceResponse res;
    *res.mutable_device() = dev;
    return Reply::Message(res);
  }

  // The workspace's devices in registration order, one page.
  Reply ListDevices(const Received& rec) {
    auto req = Decode<v1::ListDevicesRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::lock_guard lock(mu);
    if (!AccountTokenOKLocked(rec)) return Unauthenticated();
    if (!req->workspace_id().empty() && req->workspace_id() != ws.workspace_id) {
      return Reply::Error(connect::Code::kNotFound, "no such workspace");
    }
    v1::ListDevicesResponse res;
    for (const auto& d : devices) *res.add_devices() = d.device;
    return Reply::Message(res);
  }

  Reply RenameDevice(const Received& rec) {
    auto req = Decode<v1::RenameDeviceRequest>(rec);
    if (!req) return BadRequest("malformed request");
    if (req->name().empty()) return Reply::Error(connect::Code::kInvalidArgument, "name is required");
    std::lock_guard lock(mu);
    if (!AccountTokenOKLocked(rec)) return Unauthenticated();
    for (auto& d : devices) {
      if (d.device.id() != req->device_id()) continue;
      // The version stays as it is, because the network document carries no device names.
      d.device.set_name(req->name());
      v1::RenameDeviceResponse res;
      *res.mutable_device() = d.device;
      return Reply::Message(res);
    }
    return Reply::Error(connect::Code::kNotFound, "no such device");
  }

  // A revoked device loses its peer on the Worker, its node tokens and its
  // place in the document; every session of the account is signed out.
  Reply RevokeDevice(const Received& rec) {
    auto req = Decode<v1::RevokeDeviceRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::string wg_b64;
    // An SSH failure is kept until the end instead of returned at once, so the WireGuard peer is
    // still removed.
    std::string ssh_failed;
    {
      std::lock_guard lock(mu);
      if (!AccountTokenOKLocked(rec)) return Unauthenticated();
      DeviceRec* dev = nullptr;
      for (auto& d : devices) {
        if (d.device.id() == req->device_id()) dev = &d;
      }
      if (!dev) return Reply::Error(connect::Code::kNotFound, "no such device");
      // An already revoked device leaves `wg_b64` empty, so neither the version nor the Worker is
      // touched again.
      if (dev->device.state() != v1::DEVICE_STATE_REVOKED) {
        dev->device.set_state(v1::DEVICE_STATE_REVOKED);
        wg_b64 = core::Base64Encode(dev->device.wg_public_key());
        // Ends the device's access to the network procedures at once rather than when its tokens
        // run out.
        std::erase_if(node_tokens, [&](const auto& t) { return t.second.node_id == req->device_id(); });
        ++version;
        if (auto keys = WriteAuthorizedKeysLocked(); !keys) ssh_failed = keys.error().Message();
      }
      sessions.clear();
    }
    // Runs outside the lock, like the command in RegisterDevice. The device is already marked
    // revoked by now, so an error reply from here does not undo the revocation.
    if (!wg_b64.empty()) {
      auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(10));
      auto ran = core::RunCommand(ctx, core::Command{.argv = WorkerPeerRemoveArgv(ws.worker, wg_b64)});
      if (!ran) return Reply::Error(connect::Code::kInternal, "remove device from worker: " + ran.error().Message());
    }
    if (!ssh_failed.empty())
      return Reply::Error(connect::Code::kInternal, "remove device from worker ssh: " + ssh_failed);
    return Reply::Message(v1::RevokeDeviceResponse{});
  }

  Reply GetChallenge(const Received& rec) {
    auto req = Decode<v1::GetChallengeRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::lock_guard lock(mu);
    bool known = false;
    // Revoked devices count as known, so they can go on to Authenticate and be told there that
    // they are revoked.
    for (const auto& d : devices) known = known || d.device.id() == req->node_id();
    if (!known) return Reply::Error(connect::Code::kNotFound, "unknown node");
    std::string nonce(32, '\0');
    if (!core::FillRandom(nonce.data(), nonce.size())) return Reply::Error(connect::Code::kInternal, "random source");
    const int64_t exp = Now() + kChallengeTTL;
    // Spent and expired challenges go, so a busy client does not grow the map.
    for (auto it = challenges.begin(); it != challenges.end();) {
      it = it->second.exp <= Now() ? challenges.erase(it) : std::next(it);
    }
    // The nonce is the key, so Authenticate finds the challenge from what the device sends back. A
    // node may have several open at once.
    challenges[nonce] = Challenge{req->node_id(), exp};
    v1::GetChallengeResponse res;
    res.set_nonce(nonce);
    res.set_expires_unix(exp);
    return Reply::Message(res);
  }

  Reply Authenticate(const Received& rec) {
    auto req = Decode<v1::AuthenticateRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::lock_guard lock(mu);
    auto it = challenges.find(req->nonce());
    // A mismatched node id is refused before the challenge is erased, so another node naming this
    // nonce does not use it up.
    if (it == challenges.end() || it->second.node_id != req->node_id() || it->second.exp <= Now()) {
      return Reply::Error(connect::Code::kUnauthenticated, "unknown or expired challenge");
    }
    challenges.erase(it);  // one use, whatever the outcome
    const DeviceRec* dev = nullptr;
    for (const auto& d : devices) {
      if (d.device.id() == req->node_id()) dev = &d;
    }
    // The signed message is the 32 nonce bytes alone, checked with the key given at registration.
    if (!dev || !VerifySignature(dev->device.api_public_key(), req->nonce(), req->signature())) {
      return Reply::Error(connect::Code::kUnauthenticated, "signature does not verify");
    }
    // Comes after the signature check, so only the holder of the device's key learns that it was
    // revoked.
    if (dev->device.state() == v1::DEVICE_STATE_REVOKED) {
      return Reply::Error(connect::Code::kPermissionDenied, "this device has been revoked");
    }
    v1::AuthenticateResponse res;
    res.set_access_token("nt_" + RandomHex(24));
    res.set_expires_unix(Now() + opts.node_ttl);
    // Earlier tokens of the same node remain valid until they expire or the device is revoked.
    node_tokens[res.access_token()] = NodeToken{req->node_id(), res.expires_unix()};
    return Reply::Message(res);
  }

  Reply GetNetworkConfig(const Received& rec) {
    auto req = Decode<v1::GetNetworkConfigRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::lock_guard lock(mu);
    if (!NodeOfLocked(rec)) return Unauthenticated();
    return Reply::Message(DocumentLocked(req->known_version()));
  }

  // Copies the shared preference and adds what depends on the caller and the configuration. The
  // regions are added to the copy; adding them to `exit` would make the list grow with each call.
  v1::InternetExitPreference PreferenceLocked(const DeviceRec& dev) {
    v1::InternetExitPreference p = exit;
    p.set_workspace_id(ws.workspace_id);
    p.set_device_id(dev.device.id());
    for (const auto& r : ws.allowed_regions) p.add_allowed_regions(r);
    return p;
  }

  // Diagnostics and feedback come from a signed-in account or from a
  // registered device.
  bool CallerOKLocked(const Received& rec) { return AccountTokenOKLocked(rec) || NodeOfLocked(rec) != nullptr; }

  Reply SubmitFeedback(const Received& rec) {
    auto req = Decode<v1::SubmitFeedbackRequest>(rec);
    if (!req) return BadRequest("malformed request");
    // Content of white space alone is refused, but what is stored is the text as received, not
    // trimmed.
    if (core::TrimSpace(req->content()).empty()) return BadRequest("feedback content is required");
    std::lock_guard lock(mu);
    if (!CallerOKLocked(rec)) return Unauthenticated();
    feedback.push_back(req->content());
    v1::SubmitFeedbackResponse res;
    // Numbered by the size after the push, so the first is fb_0001; ids would repeat if entries
    // were ever removed.
    res.set_feedback_id(fmt::format("fb_{:04}", feedback.size()));
    res.set_received_unix(Now());
    res.set_expires_unix(Now() + kFeedbackRetention);
    return Reply::Message(res);
  }

  Reply SubmitDiagnosticReport(const Received& rec) {
    auto req = Decode<v1::SubmitDiagnosticReportRequest>(rec);
    if (!req) return BadRequest("malformed request");
    if (req->bundle().empty()) return BadRequest("the report has no bundle");
    std::lock_guard lock(mu);
    if (!CallerOKLocked(rec)) return Unauthenticated();
    // Only the size of the bundle is kept, not its contents.
    reports.push_back(req->bundle().size());
    v1::SubmitDiagnosticReportResponse res;
    res.set_report_id(fmt::format("dr_{:04}", reports.size()));
    res.set_received_unix(Now());
    res.set_expires_unix(Now() + kReportRetention);
    return Reply::Message(res);
  }

  // A candidate per published endpoint whose carrier the device supports,
  // with that endpoint's credentials and the ticket of the Worker's echo
  // (the endpoint's own without one); a plan of five seconds a candidate.
  Reply GetEnhancedDiagnosticPlan(const Received& rec) {
    auto req = Decode<v1::GetEnhancedDiagnosticPlanRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::lock_guard lock(mu);
    if (!CallerOKLocked(rec)) return Unauthenticated();
    // A set, so a profile the device lists twice still gives one candidate per endpoint. The order
    // follows the workspace file, not the device's list.
    const std::set<std::string> supported(req->supported_profile_ids().begin(), req->supported_profile_ids().end());
    v1::GetEnhancedDiagnosticPlanResponse res;
    for (const auto& c : ws.endpoints) {
      if (!c.published || !supported.contains(c.profile_id)) continue;
      v1::EnhancedDiagnosticCandidate* cand = res.add_candidates();
      cand->set_id(c.id);
      cand->set_transport(IsQUIC(c.profile_id) ? v1::TRANSPORT_WG_QUIC : v1::TRANSPORT_WG_TLS);
      cand->set_profile_id(c.profile_id);
      cand->set_server(fmt::format("{}:{}", c.host, c.port));
      cand->set_server_name(c.server_name);
      cand->set_carrier_password(c.carrier_password);
      cand->set_salamander_password(c.salamander_password);
      const std::string& echo =
          IsQUIC(c.profile_id) ? ws.worker.diagnostic_quic_route_ticket : ws.worker.diagnostic_route_ticket;
      cand->set_route_ticket(echo.empty() ? c.route_ticket : echo);
    }
    if (res.candidates().empty()) {
      return Reply::Error(connect::Code::kFailedPrecondition, "no published carrier is supported by this device");
    }
    // Counts only plans actually handed out, as a request without candidates has already returned.
    res.set_plan_id(fmt::format("plan_{:04}", ++plans));
    res.set_expires_unix(Now() + 300);
    res.set_duration_seconds_per_candidate(5);
    res.set_packet_bytes(kPlanPacketBytes);
    // Ten packets a second for five seconds is 50 packets of 512 bytes, or 25,600 bytes for each
    // candidate.
    res.set_packets_per_second(10);
    res.set_logical_flows(1);
    return Reply::Message(res);
  }

  Reply GetExitPreference(const Received& rec) {
    std::lock_guard lock(mu);
    const DeviceRec* dev = NodeOfLocked(rec);
    if (!dev) return Unauthenticated();
    v1::GetInternetExitPreferenceResponse res;
    *res.mutable_exit() = PreferenceLocked(*dev);
    return Reply::Message(res);
  }

  Reply SetExitPreference(const Received& rec) {
    auto req = Decode<v1::SetInternetExitPreferenceRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::lock_guard lock(mu);
    const DeviceRec* dev = NodeOfLocked(rec);
    if (!dev) return Unauthenticated();
    if (req->mode() == v1::INTERNET_EXIT_MODE_WORKER) {
      if (!req->region().empty()) return BadRequest("the Worker exit takes no region");
    } else if (req->mode() == v1::INTERNET_EXIT_MODE_EDGE) {
      bool allowed = false;
      // With no allowed regions configured, every edge request is refused, an empty region
      // included.
      for (const auto& r : ws.allowed_regions) allowed = allowed || r == req->region();
      if (!allowed) return BadRequest("region \"" + req->region() + "\" is not offered");
    } else {
      return BadRequest("unknown exit mode");
    }
    // Asking for what is already desired changes nothing and starts no new generation, so a
    // repeated request is harmless.
    if (req->mode() != exit.desired_mode() || req->region() != exit.desired_region()) {
      // Remembered for CancelExitTransition. Only one step is kept: a second change before a
      // cancel replaces it.
      previous_mode = exit.desired_mode();
      previous_region = exit.desired_region();
      exit.set_desired_mode(req->mode());
      exit.set_desired_region(req->region());
      // The generation numbers each decision, so that AckExit can tell a report on this one from a
      // late report on an earlier one.
      exit.set_generation(exit.generation() + 1);
      exit.set_transition_phase("pending");
      exit.set_updated_unix(Now());
    }
    v1::SetInternetExitPreferenceResponse res;
    *res.mutable_exit() = PreferenceLocked(*dev);
    return Reply::Message(res);
  }

  Reply CancelExitTransition(const Received& rec) {
    auto req = Decode<v1::CancelInternetExitTransitionRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::lock_guard lock(mu);
    const DeviceRec* dev = NodeOfLocked(rec);
    if (!dev) return Unauthenticated();
    v1::CancelInternetExitTransitionResponse res;
    // Only the current generation, and only while the device has not yet
    // reported it, can be taken back.
    const bool pending = req->generation() == exit.generation() && exit.observed_generation() < exit.generation();
    if (pending) {
      exit.set_desired_mode(previous_mode);
      exit.set_desired_region(previous_region);
      // Taking a change back is itself a new decision. If generation 2 is cancelled, the old
      // choice returns as generation 3, and a late report for generation 2 no longer counts.
      exit.set_generation(exit.generation() + 1);
      exit.set_transition_phase("");
      exit.set_updated_unix(Now());
    }
    res.set_accepted(pending);
    *res.mutable_exit() = PreferenceLocked(*dev);
    return Reply::Message(res);
  }

  Reply AckExit(const Received& rec) {
    auto req = Decode<v1::AckInternetExitRequest>(rec);
    if (!req) return BadRequest("malformed request");
    std::lock_guard lock(mu);
    const DeviceRec* dev = NodeOfLocked(rec);
    if (!dev) return Unauthenticated();
    v1::AckInternetExitResponse res;
    const v1::InternetExitObserved& seen = req->observed();
    // A report on any other generation changes nothing. The reply then says it was not accepted
    // and gives the current generation, so the device can catch up.
    const bool current = seen.generation() == exit.generation();
    if (current) {
      exit.set_observed_generation(seen.generation());
      // From here DocumentLocked grants the exit by this mode: after a report of the edge mode,
      // the Worker route is no longer handed out.
      exit.set_actual_mode(seen.actual_mode());
      exit.set_actual_region(seen.actual_region());
      exit.set_status(seen.status());
      exit.set_status_message(seen.status_message());
      exit.set_transition_phase("");
      exit.set_updated_unix(Now());
    }
    res.set_accepted(current);
    res.set_current_generation(exit.generation());
    *res.mutable_exit() = PreferenceLocked(*dev);
    return Reply::Message(res);
  }

  // These defaults equal the desired choice set by the constructor, so a cancel before any change
  // keeps the Worker exit with no region.
  v1::InternetExitMode previous_mode = v1::INTERNET_EXIT_MODE_WORKER;  // guarded by mu
  std::string previous_region;                                         // guarded by mu
};

// Runs before any handler can see the state, so it takes no lock. Generation 1 with nothing
// observed yet counts as pending until a device reports it.
ControlPlane::ControlPlane(WorkspaceConfig workspace, ControlOptions options) : state_(std::make_unique<State>()) {
  state_->ws = std::move(workspace);
  state_->opts = std::move(options);
  // Empty when the configured key does not decode; ParseWorkspace refuses such a key, so a parsed
  // configuration always gives 32 bytes.
  state_->worker_key = core::Base64Decode(state_->ws.worker.wg_public_key).value_or(std::string());
  state_->exit.set_desired_mode(v1::INTERNET_EXIT_MODE_WORKER);
  state_->exit.set_actual_mode(v1::INTERNET_EXIT_MODE_WORKER);
  state_->exit.set_generation(1);
  if (state_->WorkerExitCarrier() != nullptr) {
    state_->exit.set_status("ready");
  } else {
    state_->exit.set_status("unavailable");
    state_->exit.set_status_message("this workspace has no public exit");
  }
}

// Defined here, where State is a complete type, as the unique_ptr needs to destroy it.
ControlPlane::~ControlPlane() = default;

// Counts revoked devices too, since they stay in the list.
size_t ControlPlane::DeviceCount() const {
  std::lock_guard lock(state_->mu);
  return state_->devices.size();
}

void ControlPlane::Install(fakecontrol::Server& server) {
  // The handlers keep this raw pointer, so the ControlPlane must outlive the server's use of them.
  State* s = state_.get();
  using Method = Reply (State::*)(const Received&);
  const std::pair<const char*, Method> procedures[] = {
      {"/zanthera.v1.AccountService/RequestLoginCode", &State::RequestLoginCode},
      {"/zanthera.v1.AccountService/VerifyLoginCode", &State::VerifyLoginCode},
      {"/zanthera.v1.AccountService/RefreshSession", &State::RefreshSession},
      {"/zanthera.v1.AccountService/Logout", &State::Logout},
      {"/zanthera.v1.WorkerService/EnsureWorker", &State::EnsureWorker},
      {"/zanthera.v1.WorkerService/GetWorker", &State::GetWorker},
      {"/zanthera.v1.WorkerService/ListWorkers", &State::ListWorkers},
      {"/zanthera.v1.DeviceService/RegisterDevice", &State::RegisterDevice},
      {"/zanthera.v1.DeviceService/ListDevices", &State::ListDevices},
      {"/zanthera.v1.DeviceService/RenameDevice", &State::RenameDevice},
      {"/zanthera.v1.DeviceService/RevokeDevice", &State::RevokeDevice},
      {"/zanthera.v1.DeviceService/SubmitFeedback", &State::SubmitFeedback},
      {"/zanthera.v1.DeviceService/SubmitDiagnosticReport", &State::SubmitDiagnosticReport},
      {"/zanthera.v1.DeviceService/GetEnhancedDiagnosticPlan", &State::GetEnhancedDiagnosticPlan},
      {"/zanthera.v1.NodeAuthService/GetChallenge", &State::GetChallenge},
      {"/zanthera.v1.NodeAuthService/Authenticate", &State::Authenticate},
      {"/zanthera.v1.NetworkService/GetNetworkConfig", &State::GetNetworkConfig},
      {"/zanthera.v1.NetworkService/GetInternetExitPreference", &State::GetExitPreference},
      {"/zanthera.v1.NetworkService/SetInternetExitPreference", &State::SetExitPreference},
      {"/zanthera.v1.NetworkService/CancelInternetExitTransition", &State::CancelExitTransition},
      {"/zanthera.v1.NetworkService/AckInternetExit", &State::AckExit},
  };
  for (const auto& [path, method] : procedures) {
    // Handlers are called on the shared State, each taking the mutex itself. The method pointer is
    // copied into the lambda because the array it comes from ends with this function.
    server.On(path, [s, method = method](const Received& rec) { return (s->*method)(rec); });
  }
  // Answers without a token and without touching the state.
  server.On("/healthz", Reply::Raw(200, "text/plain", "ok"));
}

}  // namespace zanthera::testbed
