/*
 * Turns the getifaddrs list, where one interface can appear in several records, into one Link per
 * interface name, and reduces such a listing to a short text that identifies the network.
 * RealSystemLinks sits behind the SystemLinks seam, so LineFingerprint calls whatever the seam
 * holds and passes the result to LineFingerprintOf. That function reads nothing but its argument,
 * so a listing made by hand can be hashed as well.
 */
#include "device/reach/links.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/hex.h"
#include "core/os_error.h"
#include "core/unique_fd.h"

namespace zanthera::clientreach {

namespace {

int PrefixLength(const sockaddr* mask) {
  if (!mask) return -1;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(b[i]);
  return bits;
}

core::IPAddr AddrOf(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    return core::IPAddr::FromBytes4(
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    return core::IPAddr::FromBytes16(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  }
  return {};
}

uint32_t ReadMTU(int fd, const std::string& name) {
  // The name must leave room for its terminating zero, which the zeroed request supplies. A
  // failure here costs the MTU alone, not the listing.
  if (fd < 0 || name.size() >= IFNAMSIZ) return 0;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(fd, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu > 0 ? static_cast<uint32_t>(req.ifr_mtu) : 0;
}

core::Result<std::vector<Link>> RealSystemLinks() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return core::Fail(core::ErrnoErr(errno, "getifaddrs"));
  std::vector<Link> links;
  std::map<std::string, size_t> at;
  core::UniqueFd ioctl_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    std::string name = it->ifa_name;
    auto found = at.find(name);
    if (found == at.end()) {
      Link l;
      l.name = name;
      l.index = static_cast<int>(::if_nametoindex(name.c_str()));
      l.flags = it->ifa_flags;
      l.mtu = ReadMTU(ioctl_fd.fd, name);
      found = at.emplace(name, links.size()).first;
      links.push_back(std::move(l));
    }
    // Taken after the push_back above, since growing the vector would invalidate an earlier
    // reference.
    Link& l = links[found->second];
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      l.flags = it->ifa_flags;
      if (ll->sll_ifindex > 0) l.index = ll->sll_ifindex;
      // The bytes formatted are capped at the size of sll_addr, whatever length the record
      // reports.
      if (ll->sll_halen > 0 && l.hardware_addr.empty()) {
        for (unsigned i = 0; i < ll->sll_halen && i < sizeof ll->sll_addr; ++i) {
          if (i) l.hardware_addr += ':';
          l.hardware_addr += fmt::format("{:02x}", ll->sll_addr[i]);
        }
      }
      continue;
    }
    core::IPAddr a = AddrOf(it->ifa_addr);
    int bits = PrefixLength(it->ifa_netmask);
    if (!a.IsValid() || bits < 0) continue;
    l.addresses.emplace_back(a, bits);
  }
  ::freeifaddrs(head);
  return links;
}

}  // namespace

core::Seam<core::Result<std::vector<Link>>()> SystemLinks{RealSystemLinks};

std::string LineFingerprintOf(const std::vector<Link>& links) {
  std::vector<std::string> entries;
  for (const Link& l : links) {
    // A point-to-point tunnel coming up or going down thus leaves the fingerprint unchanged.
    if (!(l.flags & IFF_UP) || (l.flags & IFF_LOOPBACK) || (l.flags & IFF_POINTOPOINT)) continue;
    std::vector<std::string> kept;
    for (const core::IPPrefix& p : l.addresses) {
      if (!p.IsValid() || p.Addr().IsLinkLocalUnicast()) continue;
      kept.push_back(p.String());
    }
    if (kept.empty()) continue;
    // Sorted as text, so the order in which the kernel lists the addresses has no effect.
    std::sort(kept.begin(), kept.end());
    entries.push_back(l.name + "=" + fmt::format("{}", fmt::join(kept, ",")));
  }
  // Hashing an empty text would give a value that looks like a real line, hence the word.
  if (entries.empty()) return "offline";
  std::sort(entries.begin(), entries.end());
  std::string joined = fmt::format("{}", fmt::join(entries, ";"));
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), sum);
  // Eight bytes make 16 hex digits.
  return core::HexEncode(std::span<const uint8_t>(sum, 8));
}

std::string LineFingerprint() {
  auto links = SystemLinks();
  if (!links) return "unknown";
  return LineFingerprintOf(*links);
}

}  // namespace zanthera::clientreach
