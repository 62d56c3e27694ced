#pragma once
// `home`: Worker Home on the Worker's private address, and its logins.
//
//   za home serve [--listen IP:PORT] [--origin ORIGIN] [--tls-cert F --tls-key F]
//   za home login [--origin ORIGIN]      # prints the one-time login link
//   za home logout-all
//
// `home serve` records the origin it serves in `home-origin` of the file
// store's state directory (0600, no line end); `home login` reads it.

#include <memory>
#include <string>

#include "core/err.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> homeCmd();

// Checks that `listen` is a specific overlay (10.64.0.0/10) or loopback
// address with a nonzero port that `origin` names exactly: the origin's
// rules (ValidateHomeOrigin), "Home must bind a specific Worker overlay or
// loopback IP and nonzero port", "origin port must match the private
// listener", "origin IP must match the private listener".
[[nodiscard]] core::Result<void> validateHomeListen(const std::string& listen, const std::string& origin);

// The certificate chain and key of an https origin: loaded from the PEM
// files ("load Worker Home certificate: <why>"), the first certificate
// valid for `host` (a DNS name or an IP address) at the wall clock's now,
// else "TLS certificate is expired or does not match the private origin".
// Gives the chain's and the key's PEM text.
struct HomeCertificate {
  std::string ChainPEM, KeyPEM;
};
[[nodiscard]] core::Result<HomeCertificate> loadHomeCertificate(const std::string& cert_path,
                                                                const std::string& key_path, const std::string& host);

}  // namespace zanthera::cmd
