#pragma once
// The test edge: the carrier servers of one edge in one process, each
// carrying a device's WireGuard packets, chosen by route ticket, to a
// Worker's WireGuard UDP port.
//
//   device --ShadowTLS v3--> shadowtls server --TCP frames--> stream relay --UDP--> Worker
//   device --AnyTLS-------->  anytls server   --TCP frames--> stream relay --UDP--> Worker
//   device --QUIC (hy2)----> hysteria2 server ------------------------UDP--> Worker
//
// Every carrier is named by its profile: "stls-go-v1" (ShadowTLS v3 before
// an `openssl s_server` handshake target), "anytls-v2", "hy2-h3-v1" and
// "hy2-salamander-v1". Each is started only when configured, listens on
// ListenIP and a port of its own, and serves every ticket of Routes; one
// stream relay per Worker address turns stream frames into datagrams. All
// of them present one certificate, signed by a test CA made at start.
//
//   auto edge = Edge::Start(*ParseEdgeConfig(json_text));
//   (*edge)->Addrs();                 // {"anytls-v2": "10.0.0.2:8444", ...}
//   (*edge)->CACertificatePEM();      // what devices trust
//   (*edge)->StopCarrier("anytls-v2"); // that server alone goes away
//
// Thread-safe; Stop (or destruction) stops every server and removes the
// key files.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"

namespace zanthera::testbed {

inline constexpr char kCarrierShadowTLS[] = "stls-go-v1";
inline constexpr char kCarrierAnyTLS[] = "anytls-v2";
inline constexpr char kCarrierHy2[] = "hy2-h3-v1";
inline constexpr char kCarrierHy2Salamander[] = "hy2-salamander-v1";

struct CarrierSettings {
  uint16_t Port = 0;       // 0: any free port
  std::string Password;    // the carrier password: a secret
  std::string Salamander;  // hy2-salamander-v1 only: the obfuscation password
  bool Strict = false;     // stls-go-v1 only: strict mode
};

struct EdgeConfig {
  std::string ListenIP = "127.0.0.1";
  // The certificate's DNS names (the carriers' TLS server names).
  std::vector<std::string> ServerNames = {"edge.test"};
  // Route ticket -> the Worker's WireGuard UDP address ("ip:port").
  std::map<std::string, std::string> Routes;
  // Route ticket -> a Worker's Internet exit ("ip:port", TCP), to which the
  // stream carriers hand each stream of that ticket as it is (the exit
  // request and its flow); the datagram carriers do not serve these.
  std::map<std::string, std::string> ExitRoutes;
  // Carrier profile -> its settings; only these are started.
  std::map<std::string, CarrierSettings> Carriers;
  // Where the certificate and key files go; empty: a directory of its own
  // under the temporary directory, removed by Stop.
  std::string WorkDir;
};

// The configuration file's form:
//   {"listen_ip": "10.0.0.2", "server_names": ["edge.test"],
//    "routes": {"ticket-a": "10.0.1.2:51820"},
//    "carriers": {"anytls-v2": {"port": 8444, "password": "..."},
//                 "hy2-salamander-v1": {"password": "...", "salamander": "..."},
//                 "stls-go-v1": {"password": "...", "strict": true}}}
// Unknown carriers, a carrier without a password, a Salamander carrier
// without its obfuscation password, a route that is not a numeric
// "ip:port" and an empty route table fail.
[[nodiscard]] core::Result<EdgeConfig> ParseEdgeConfig(std::string_view json);

class Edge {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<Edge>> Start(EdgeConfig cfg);
  ~Edge();  // Stop()
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  // The running carriers' listening addresses by profile.
  std::map<std::string, std::string> Addrs() const;
  const std::string& CACertificatePEM() const;
  const std::string& CertificatePEM() const;
  // The CA's PEM file.
  std::string CAFile() const;

  // Stops one carrier's server; the others go on. Failure: "edge: carrier
  // X is not running".
  [[nodiscard]] core::Result<void> StopCarrier(std::string_view carrier);

  // One control line, one reply line:
  //   "stop <carrier>" -> "ok" or "error: ..."
  //   "carriers"       -> the running carriers, space-separated
  std::string Control(std::string_view line);

  // Stops every server, removes its own work directory. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Edge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves Edge::Control on a unix socket: each connection sends lines and
// reads one reply line for each. The socket file is made mode 0600 and
// removed when the value ends.
class ControlSocket {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<ControlSocket>> Start(const std::string& path, Edge* edge);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  struct Impl;

 private:
  explicit ControlSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends one control line to the socket at `path`; the reply line.
[[nodiscard]] core::Result<std::string> SendControl(const std::string& path, std::string_view line);

}  // namespace zanthera::testbed
