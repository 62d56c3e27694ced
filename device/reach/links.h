#pragma once
// The machine's network interfaces as the operating system lists them
// (getifaddrs), with their flags, hardware address, MTU and IP prefixes,
// and the fingerprint of the network line they form.
//
//   auto links = clientreach::SystemLinks();       // Result<std::vector<Link>>
//   std::string line = clientreach::LineFingerprint();  // "3f1c...", "offline", "unknown"
//
// Stateless and thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "core/seam.h"

namespace zanthera::clientreach {

struct Link {
  int index = 0;
  std::string name;
  unsigned flags = 0;         // IFF_UP, IFF_LOOPBACK, IFF_POINTOPOINT, ...
  uint32_t mtu = 0;           // 0 when it cannot be read
  std::string hardware_addr;  // "aa:bb:cc:dd:ee:ff"; empty without one
  // Each address with the prefix length of its netmask, host bits kept.
  std::vector<core::IPPrefix> addresses;
};

// Every interface in the operating system's order. Failure: "getifaddrs: ...".
extern core::Seam<core::Result<std::vector<Link>>()> SystemLinks;

// The fingerprint of a listing: of every interface that is up and neither
// loopback nor point-to-point, "name=a/len,b/len" of its sorted addresses
// (link-local ones left out); the entries sorted, joined by ";", and the
// first 8 bytes of their SHA-256 in lower-case hex. "offline" when no
// interface contributes.
std::string LineFingerprintOf(const std::vector<Link>& links);

// LineFingerprintOf(SystemLinks()), or "unknown" when listing fails.
std::string LineFingerprint();

}  // namespace zanthera::clientreach
