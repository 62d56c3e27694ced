#pragma once
// The local workspace's control plane: one account, one READY Worker and the
// devices that register, served over the fake Connect server.
//
//   ZA_ASSIGN_OR_RETURN(auto ws, testbed::LoadWorkspace("/run/ztb/workspace.json"));
//   auto server = fakecontrol::Server::StartHTTPS({.address = "10.77.0.1", .port = 8443});
//   testbed::ControlPlane cp(std::move(ws));
//   cp.Install(*server);
//
// What it answers:
//   - "/healthz": "ok".
//   - Sign-in: RequestLoginCode appends "<email> <code>" to the mailbox file
//     for the workspace's account (another address gets no mail, and the
//     call still succeeds); VerifyLoginCode spends the code and returns a
//     session, refused with the reason "login-code-rejected" for a wrong or
//     spent code and "registration-required" for an unknown address;
//     RefreshSession rotates the refresh token; Logout revokes it.
//   - EnsureWorker, GetWorker, ListWorkers: the one Worker, READY.
//   - RegisterDevice: assigns the device an overlay address and adds its
//     WireGuard key to the Worker's wireguard-go with
//     `ip netns exec <ns> wg set <iface> peer <key> allowed-ips <ip>/32`
//     (argv through core::RunCommand, no shell), and, when the Worker has
//     an SSH server, its API key as "ssh-ed25519 <base64>" to that server's
//     authorized_keys (the file replaced whole), before recording it. The
//     Worker records carry the server's host key as ssh_host_public_key.
//   - RevokeDevice: the device loses its Worker peer and its line in the
//     Worker's authorized_keys.
//   - Node authentication: a one-use challenge per GetChallenge; Authenticate
//     verifies the Ed25519 signature with the registered API key.
//   - GetNetworkConfig: the Worker (with its published carrier endpoints and
//     egress SOCKS port) and every device; the carrier credentials of those
//     endpoints; `unchanged` when the caller already holds the version.
//   - The four Internet-exit preference procedures, for the Worker exit;
//     the document grants the Worker exit through the first published
//     stream carrier (its endpoint, password and the exit's route ticket)
//     when the Worker has one, and an unavailable exit otherwise.
//   - SubmitFeedback and SubmitDiagnosticReport: kept in memory, answered
//     with an id; empty content or an empty bundle is refused.
//   - GetEnhancedDiagnosticPlan: a candidate per published endpoint whose
//     carrier the caller supports, with its credentials; none is refused.
// Account and Worker calls need the account's access token, network calls
// the node token (feedback and diagnostics either), both as "Authorization: Bearer"; without one they are
// refused as unauthenticated.
//
// Thread-safe: handlers may run on several threads; one lock guards the
// state, and is not held while the Worker is being programmed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"

namespace zanthera::fakecontrol {
class Server;
}  // namespace zanthera::fakecontrol

namespace zanthera::testbed {

// One carrier endpoint of the Worker, reached through the edge.
struct CarrierEndpoint {
  std::string id;          // the endpoint id credentials are matched by
  std::string profile_id;  // "stls-go-v1", "anytls-v2", "hy2-h3-v1", "hy2-salamander-v1"
  std::string host;
  uint32_t port = 0;
  std::string server_name;
  std::string route_ticket;
  std::string carrier_password;
  std::string salamander_password;  // QUIC endpoints with Salamander only
  bool published = true;            // false: left out of the document
};

struct WorkerConfig {
  std::string id;             // "wkr_..."
  std::string overlay_ip;     // inside the workspace subnet
  std::string wg_public_key;  // base64 of 32 bytes
  std::string netns;          // the namespace of its wireguard-go; empty: this one
  std::string wg_interface = "wg0";
  uint32_t egress_socks_port = 0;
  // The Worker's SSH server, both or neither: its Ed25519 host key (raw 32
  // bytes), which the Worker records carry, and the authorized_keys file it
  // reads, which holds every device's API key.
  std::string ssh_host_public_key;
  std::string ssh_authorized_keys;
  // The route ticket of the Worker's Internet exit behind the edge's stream
  // carriers; empty: the Worker has none, and the exit is unavailable.
  std::string exit_route_ticket;
  // The route tickets of the Worker's echo, for the enhanced diagnostic's
  // stream and datagram candidates; empty: the candidates carry the
  // endpoints' own tickets.
  std::string diagnostic_route_ticket;
  std::string diagnostic_quic_route_ticket;
};

// The workspace file, one JSON object:
//   {"workspace_id": "ws_...", "account_id": "acct_...", "email": "...",
//    "subnet": "10.64.0.0/24", "mailbox": "/path", "first_device_ip": "10.64.0.20",
//    "allowed_regions": ["..."],
//    "worker": {"id", "overlay_ip", "wg_public_key", "netns", "wg_interface", "egress_socks_port",
//               "ssh_host_public_key" ("ssh-ed25519 <base64>", the host key's .pub line),
//               "ssh_authorized_keys" (an absolute path), "exit_route_ticket",
//               "diagnostic_route_ticket", "diagnostic_quic_route_ticket"},
//    "endpoints": [{"id", "profile_id", "host", "port", "server_name", "route_ticket",
//                   "carrier_password", "salamander_password", "published"}]}
struct WorkspaceConfig {
  std::string workspace_id;
  std::string account_id;
  std::string email;
  std::string subnet;  // an IPv4 /24
  std::string mailbox;
  std::string first_device_ip;
  std::vector<std::string> allowed_regions;
  WorkerConfig worker;
  std::vector<CarrierEndpoint> endpoints;
};

// Failures name the field: "workspace: <field>: <what is wrong>".
[[nodiscard]] core::Result<WorkspaceConfig> ParseWorkspace(std::string_view json);
[[nodiscard]] core::Result<WorkspaceConfig> LoadWorkspace(const std::string& path);

// The authorized_keys line of a 32-byte Ed25519 key: "ssh-ed25519 <base64>".
std::string AuthorizedKeyLine(const std::string& ed25519_public);

// True when `text` is standard base64 of exactly 32 bytes (a WireGuard key).
bool ValidWGPublicKey(std::string_view text);

// The command that makes `wg_public_key` (base64) a peer of the Worker at
// `overlay_ip`/32.
std::vector<std::string> WorkerPeerArgv(const WorkerConfig& worker, const std::string& wg_public_key,
                                        const std::string& overlay_ip);
// The command that removes that peer again.
std::vector<std::string> WorkerPeerRemoveArgv(const WorkerConfig& worker, const std::string& wg_public_key);

struct ControlOptions {
  std::function<int64_t()> now_unix;  // absent: the system clock
  int64_t access_ttl = 3600;          // account access tokens, seconds
  int64_t node_ttl = 3600;            // node tokens, seconds
  int64_t code_ttl = 600;             // login codes, seconds
};

class ControlPlane {
 public:
  explicit ControlPlane(WorkspaceConfig workspace, ControlOptions options = {});
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // Programs every procedure on `server`; the ControlPlane must outlive its
  // use there.
  void Install(fakecontrol::Server& server);

  // Registered devices, in registration order.
  size_t DeviceCount() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zanthera::testbed
