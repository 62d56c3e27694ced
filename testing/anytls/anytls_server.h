#pragma once
// AnyTLSServer: the far end of the AnyTLS carrier in tests. It terminates
// TLS (OpenSSL, TLS 1.3 only), serves AnyTLS sessions with the session
// layer's Service for one password, reads each stream's route-ticket preface
// ("ZATLS1" or "ZAWEX2", a 2-byte length and the ticket) and hands the rest
// of the stream to a stream-frame relay (testing/streamrelay) over TCP, the
// one relay of Relay or, with Routes, the relay the ticket names:
//
//   carrier --TLS/AnyTLS--> AnyTLSServer --TCP frames--> StreamRelay --UDP--> wireguard-go
//
//   auto srv = AnyTLSServer::Start({.Listen = "127.0.0.1:0", .Relay = relay->Addr(), .Password = "pw"});
//   AnyTLSServer::Start({.Password = "pw", .Routes = {{"ticket-a", relay_a}, {"ticket-b", relay_b}}});
//   (*srv)->Addr();          // where carriers dial; (*srv)->CertificatePEM() to trust
//   (*srv)->Tickets();       // the route tickets seen, in order
//
// Runs on a runtime of its own, stopped and joined by Stop. Thread-safe.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/err.h"

namespace zanthera::anytlsserver {

struct Options {
  std::string Listen = "127.0.0.1:0";
  std::string Relay;  // "ip:port" of the relay; empty: streams are echoed back
  std::string Password;
  std::string ServerName = "anytls.test";  // the certificate's name
  std::string PaddingScheme;               // empty: the default scheme
  // Not empty: the scheme text sent to clients instead, unchecked, as a
  // hostile server would send one past the caps a client holds it to.
  std::string UncheckedPaddingScheme;
  // Route ticket -> relay "ip:port". Not empty: a stream goes to the relay
  // its ticket names, and a stream with another ticket is refused; Relay is
  // not used.
  std::map<std::string, std::string> Routes;
  // The certificate chain and key to serve (PEM); empty: a self-signed
  // certificate for ServerName and the listening address.
  std::string CertificatePEM;
  std::string KeyPEM;
};

struct Ticket {
  std::string Magic;
  std::string Ticket;
};

class AnyTLSServer {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<AnyTLSServer>> Start(Options opts);
  ~AnyTLSServer();  // Stop()

  std::string Addr() const;
  const std::string& CertificatePEM() const;
  std::vector<Ticket> Tickets() const;
  // Connections that reached the Service, and those it refused.
  int Sessions() const;
  int Refused() const;
  // Streams refused for a ticket Routes does not name.
  int Unrouted() const;
  void Stop();

  struct Impl;

 private:
  explicit AnyTLSServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zanthera::anytlsserver
