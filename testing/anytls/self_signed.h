#pragma once
// A throw-away certificate for test servers: a self-signed P-256 certificate
// for the given DNS names and IP addresses, valid for a day.

#include <string>
#include <vector>

#include "core/err.h"

namespace zanthera::anytlsserver {

struct CertAndKey {
  std::string CertificatePEM;
  std::string KeyPEM;
};

core::Result<CertAndKey> SelfSigned(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);

}  // namespace zanthera::anytlsserver
