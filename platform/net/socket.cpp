/*
 * Turns listen addresses given as text into unbound sockets ready for bind, and converts IP
 * addresses between Asio's form and ours. ListenAddress checks the network name and the host and
 * fills a LocalEndpoint. OpenSocket then takes that endpoint and may rewrite its address, so a
 * caller must bind to the endpoint as it stands after the call. Failures come back as results,
 * with the errno kept for system calls.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/net/socket_internal.h"

namespace zanthera::net::detail {

core::IPAddr FromAsio(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return core::IPAddr::FromBytes4(b.data());
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  auto ip = core::IPAddr::FromBytes16(b.data());
  if (unsigned scope = v6.scope_id(); scope != 0) {
    char name[IF_NAMESIZE] = {};
    // An index that no longer names an interface becomes its decimal text, which ToAsio can read
    // back.
    ip = ip.WithZone(::if_indextoname(scope, name) ? std::string(name) : std::to_string(scope));
  }
  return ip;
}

asio::ip::address ToAsio(const core::IPAddr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
  }
  auto b = a.As16();
  asio::ip::address_v6::bytes_type bytes;
  std::copy(b.begin(), b.end(), bytes.begin());
  unsigned scope = 0;
  if (!a.Zone().empty()) {
    scope = ::if_nametoindex(a.Zone().c_str());
    if (scope == 0) {
      unsigned value = 0;
      // No interface has this name, so the zone counts as an index only if all of it is a number:
      // "7" gives scope 7, while "7x" leaves 0.
      auto [end, ec] = std::from_chars(a.Zone().data(), a.Zone().data() + a.Zone().size(), value);
      if (ec == std::errc() && end == a.Zone().data() + a.Zone().size()) scope = value;
    }
  }
  return asio::ip::address_v6(bytes, scope);
}

core::Result<LocalEndpoint> ListenAddress(std::string_view network, std::string_view base, std::string_view address) {
  bool want4 = network == base || network == fmt::format("{}4", base);
  bool want6 = network == base || network == fmt::format("{}6", base);
  if (!want4 && !want6) return core::Fail(fmt::format("unknown network {}", network));
  auto hp = SplitHostPort(address);
  if (!hp) return core::Fail(hp.error());
  LocalEndpoint local;
  local.port = hp->second;
  if (hp->first.empty()) {
    // With base "tcp", "tcp" gives a dual-stack "::", "tcp6" an IPv6-only "::" and "tcp4" 0.0.0.0.
    local.dual_stack = want4 && want6;
    local.ip = want6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
    return local;
  }
  auto ip = core::IPAddr::Parse(hp->first);
  if (!ip) return core::Fail(fmt::format("address {}: not an IP address", address));
  auto unmapped = ip->Unmap();
  if (unmapped.Is4() ? !want4 : !want6) return core::Fail(fmt::format("no suitable address found for {}", hp->first));
  local.ip = ToAsio(network == fmt::format("{}6", base) ? *ip : unmapped);
  // "[::]" means every address, as an empty host does; "0.0.0.0" stays IPv4.
  local.dual_stack = want4 && want6 && local.ip.is_v6() && local.ip.is_unspecified();
  return local;
}

core::Result<int> OpenSocket(LocalEndpoint& local, int type) {
  int family = local.ip.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Only a dual-stack endpoint may change family; a specific IPv6 address fails with the errno
  // instead.
  if (fd < 0 && family == AF_INET6 && local.dual_stack && errno == EAFNOSUPPORT) {
    local.ip = asio::ip::address_v4::any();
    local.dual_stack = false;
    family = AF_INET;
    fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return core::Fail(core::ErrnoErr(errno, "socket"));
  if (family == AF_INET6) {
    // Explicit either way: the system default (bindv6only) must not decide
    // whether "[::]:0" also takes IPv4.
    int only = local.dual_stack ? 0 : 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return core::Fail(core::ErrnoErr(e, "setsockopt"));
    }
  }
  return fd;
}

}  // namespace zanthera::net::detail
