#pragma once
// A ShadowTLS v3 server for tests: the far end of the TLS carrier.
//
//   client --TLS handshake--> this server --relayed--> handshake target
//                                                      (openssl s_server)
//   client --marked data records--> this server --preface, then bytes--> backend
//
// It checks the password HMAC in each ClientHello's session id. A hello
// that fails (or, in strict mode, one that does not offer TLS 1.3, or a
// handshake target that does not choose it) makes the connection a plain
// relay to the handshake target and nothing else. Otherwise it relays the
// handshake, marks the handshake target's application-data records with the
// ServerRandom-keyed HMAC, and switches to the data phase at the client's
// first record that carries the client's data HMAC. There it reads the
// route-ticket preface ("ZATLS1" or "ZAWEX2", length, ticket), picks the
// backend by ticket and carries bytes both ways, the client's records
// checked and its own marked. A record that fails its check is answered
// with a bad_record_mac alert and the connection closed.
//
//   auto srv = ShadowTLSServer::Start({.handshake_target = "127.0.0.1:8443",
//                                      .password = "pw",
//                                      .routes = {{"ticket-a", relay_addr}}});
//   (*srv)->Addr();                 // where clients dial
//   (*srv)->Counts().relayed;       // connections that only reached the target
//
// One thread per connection and direction, all owned and joined by the
// server. Thread-safe.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/err.h"

namespace zanthera::shadowtls {

struct ShadowTLSServerConfig {
  std::string listen = "127.0.0.1:0";  // numeric "ip:port"
  std::string handshake_target;        // numeric "ip:port"
  std::string password;
  bool strict = false;
  // Route ticket -> backend (numeric "ip:port").
  std::map<std::string, std::string> routes;
};

struct ShadowTLSServerCounts {
  int accepted = 0;
  int relayed = 0;        // failed the hello check: plain relay to the target
  int authenticated = 0;  // passed the hello check
  int data_phases = 0;    // switched to the data phase
  int bad_records = 0;    // records that failed their HMAC check
  int unknown_tickets = 0;
};

// One preface as read.
struct SeenPreface {
  std::string magic;
  std::string ticket;
};

class ShadowTLSServer {
 public:
  // Failure: "shadowtls server: password is empty", or the socket call's.
  [[nodiscard]] static core::Result<std::unique_ptr<ShadowTLSServer>> Start(ShadowTLSServerConfig cfg);
  ~ShadowTLSServer();  // Stop()
  ShadowTLSServer(const ShadowTLSServer&) = delete;
  ShadowTLSServer& operator=(const ShadowTLSServer&) = delete;

  std::string Addr() const;
  ShadowTLSServerCounts Counts() const;
  std::vector<SeenPreface> Prefaces() const;
  // Closes the listener and every connection, joins the threads.
  // Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit ShadowTLSServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zanthera::shadowtls
