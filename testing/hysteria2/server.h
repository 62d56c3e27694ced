#pragma once
// A Hysteria2 server for tests, on the same stack as the client (ngtcp2 with
// GnuTLS, nghttp3): QUIC with datagrams, the HTTP/3 authentication (233 for
// the right password, an ordinary 404 otherwise), optional Salamander, and
// the UDP relay to a backend chosen by the route ticket a message is
// addressed to. A preflight request addressed to a known ticket is answered
// by the server itself.
//
//   auto s = hy2test::Server::Start({.cert_file = c, .key_file = k, .password = "pw",
//                                    .routes = {{"r1.zaq", "127.0.0.1:51820"}}});
//   std::string addr = (*s)->Addr();           // where clients dial (UDP)
//   auto n = (*s)->Counters();                 // what happened so far
//
// Connections are told apart by the client's address (tests give every
// client a socket of its own). One thread of its own; Stop joins it.
// Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"

namespace zanthera::hy2test {

enum class PreflightMode {
  kAnswer,   // the right 35-byte reply
  kShort,    // the reply without its last byte
  kAltered,  // the reply with one nonce byte changed
};

struct ServerConfig {
  std::string listen = "127.0.0.1:0";
  std::string cert_file;   // PEM certificate chain
  std::string key_file;    // PEM private key
  std::string password;    // the authentication password
  std::string salamander;  // Salamander password; empty: none
  // Route ticket (compared with ASCII case folded) -> backend "ip:port".
  std::map<std::string, std::string> routes;
  PreflightMode preflight = PreflightMode::kAnswer;
  // Authenticates but sends no datagram back (a route gone quiet).
  bool silent = false;
};

struct ServerCounters {
  uint64_t connections = 0;   // QUIC connections accepted
  uint64_t auth_ok = 0;       // answered 233
  uint64_t auth_refused = 0;  // answered otherwise
  uint64_t dropped = 0;       // packets that were not QUIC after de-obfuscation (or at all)
  uint64_t relayed = 0;       // packets handed to a backend
  uint64_t returned = 0;      // packets from backends sent to clients
  uint64_t fragmented = 0;    // packets that arrived in more than one datagram
  uint64_t preflights = 0;    // preflight requests answered
  uint64_t unrouted = 0;      // packets to an unknown ticket
  uint64_t datagrams = 0;     // QUIC datagrams received (relay messages or not)
};

class Server {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<Server>> Start(ServerConfig cfg);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The UDP address, "ip:port".
  std::string Addr() const;
  ServerCounters Counters() const;
  // Closes every connection and the socket, joins the thread. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zanthera::hy2test

namespace zanthera::hy2test {

// Writes a test CA ("<name>.pem", "<name>.key") into `dir` with openssl.
core::Result<void> MakeTestCA(const std::string& dir, const std::string& name);
// Writes "server.pem" and "server.key" into `dir`: a certificate for
// "hy2.test" and every address in `ips`, signed by the CA `ca` made there.
// A UDP echo on 127.0.0.1 for tests: what arrives goes back to its sender,
// from a thread of its own until destroyed.
class UDPEcho {
 public:
  UDPEcho();
  ~UDPEcho();
  UDPEcho(const UDPEcho&) = delete;
  UDPEcho& operator=(const UDPEcho&) = delete;
  std::string Addr() const;
  int Received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

core::Result<void> MakeTestServerCert(const std::string& dir, const std::string& ca,
                                      const std::vector<std::string>& ips = {"127.0.0.1"});

}  // namespace zanthera::hy2test
