#pragma once
// TLS settings as plain records, free of Asio and OpenSSL, so that carrier
// and engine configurations can hold them by value:
//
//   net::TLSConfig tls{.ServerName = "edge.example", .NextProtos = {"h2"}};
//   tls.MinVersion = net::kVersionTLS13;
//
// The handshakes that use them are in tls.h. Values are copied, never
// shared; safe to copy between threads.

#include <cstdint>
#include <string>
#include <vector>

namespace zanthera::net {

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// A TLS client's settings.
struct TLSConfig {
  // The name sent as server name indication and verified against the
  // server's certificate. An IP address literal is verified against the
  // certificate's IP addresses and sent without server name indication.
  std::string ServerName;
  // Application protocols offered (ALPN), most preferred first; each 1 to
  // 255 bytes.
  std::vector<std::string> NextProtos;
  // Trusted roots as PEM certificates; empty: the system's roots.
  std::string RootCAs;
  // Version bounds: kVersionTLS12 or kVersionTLS13; 0 leaves the bound at
  // its default (TLS 1.2 up to TLS 1.3).
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
  // Accepts any certificate for any name. Only for reachability probes that
  // carry no secrets: nothing the peer says is authenticated.
  bool InsecureSkipVerify = false;
};

// A TLS server's settings.
struct TLSServerConfig {
  // The certificate chain (leaf first) and its private key, as PEM. The key
  // is a secret: it never appears in an error text.
  std::string CertificatePEM;
  std::string KeyPEM;
  // Application protocols accepted, most preferred first. When set, a
  // client offering none of them is refused.
  std::vector<std::string> NextProtos;
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
};

}  // namespace zanthera::net
