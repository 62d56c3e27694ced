/*
 * Answers name lookups from a hosts file and builds the typed failures that such lookups report. A
 * lookup reads the whole file again, scans its text for the name, then filters or reorders the
 * addresses by strategy, so edits to the file take effect at the next lookup. The scan and the
 * strategy step are pure functions over their arguments, and the file's path is the resolver's
 * only state.
 */
#include "platform/engine/dns.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "core/unique_fd.h"

namespace zanthera::engine {

core::Result<Strategy> ParseStrategy(std::string_view s) {
  if (s.empty()) return Strategy::kAsIs;
  if (s == "prefer_ipv4") return Strategy::kPreferIPv4;
  if (s == "prefer_ipv6") return Strategy::kPreferIPv6;
  if (s == "ipv4_only") return Strategy::kIPv4Only;
  if (s == "ipv6_only") return Strategy::kIPv6Only;
  return core::Fail(fmt::format("unknown domain strategy {:?}", s));
}

// The index is the code itself: 3 gives "NXDOMAIN", while 6 falls past the table and gives
// "RCODE6".
std::string RcodeName(int rcode) {
  static constexpr const char* kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  if (rcode >= 0 && rcode < 6) return kNames[rcode];
  return fmt::format("RCODE{}", rcode);
}

// Callers classify by the payload, not by the text; the rcode has meaning only under kRcode, so
// here it stays 0.
core::Err DNSTimeout(std::string_view name) {
  return core::Err::WithPayload(fmt::format("lookup {}: i/o timeout", name), DNSError{DNSError::Kind::kTimeout, 0});
}

core::Err DNSRcode(std::string_view name, int rcode) {
  return core::Err::WithPayload(fmt::format("lookup {}: {}", name, RcodeName(rcode)),
                                DNSError{DNSError::Kind::kRcode, rcode});
}

core::Err DNSNoAddress(std::string_view name) {
  return core::Err::WithPayload(fmt::format("lookup {}: no such host", name), DNSError{DNSError::Kind::kNoAddress, 0});
}

std::vector<core::IPAddr> ApplyStrategy(std::vector<core::IPAddr> addrs, Strategy strategy) {
  auto is4 = [](const core::IPAddr& a) { return a.Unmap().Is4(); };
  switch (strategy) {
    case Strategy::kAsIs:
      break;
    case Strategy::kIPv4Only:
      std::erase_if(addrs, [&](const auto& a) { return !is4(a); });
      break;
    case Strategy::kIPv6Only:
      std::erase_if(addrs, is4);
      break;
    case Strategy::kPreferIPv4:
      // Preferring drops nothing: [v6a, v4a, v6b, v4b] becomes [v4a, v4b, v6a, v6b].
      std::stable_partition(addrs.begin(), addrs.end(), is4);
      break;
    case Strategy::kPreferIPv6:
      std::stable_partition(addrs.begin(), addrs.end(), [&](const auto& a) { return !is4(a); });
      break;
  }
  return addrs;
}

std::vector<core::IPAddr> HostsLookup(std::string_view text, std::string_view name) {
  std::vector<core::IPAddr> out;
  std::string want = core::ToLowerASCII(name);
  // One trailing dot is dropped here and from each host below, so "Foo.lan." finds "foo.lan".
  if (!want.empty() && want.back() == '.') want.pop_back();
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still scanned; the empty remainder then ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // An address without a host name, a blank line or a pure comment has nothing to match.
    if (fields.size() < 2) continue;
    auto addr = core::IPAddr::Parse(fields[0]);
    if (!addr) continue;
    for (size_t f = 1; f < fields.size(); ++f) {
      std::string host = core::ToLowerASCII(fields[f]);
      if (!host.empty() && host.back() == '.') host.pop_back();
      if (host == want) {
        // An address listed on several lines is returned once, at its first place.
        if (std::find(out.begin(), out.end(), *addr) == out.end()) out.push_back(*addr);
        break;
      }
    }
  }
  return out;
}

namespace {

constexpr size_t kMaxHostsBytes = 1 << 20;

core::Result<std::string> ReadHosts(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return core::Fail(core::ErrnoErr(errno, "open", path));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoErr(errno, "read", path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each append, so a file of exactly 1 MiB passes and memory use exceeds the
    // bound by at most one buffer.
    if (data.size() > kMaxHostsBytes)
      return core::Fail(fmt::format("read {}: larger than {} bytes", path, kMaxHostsBytes));
  }
  return data;
}

}  // namespace

asio::awaitable<core::Result<std::vector<core::IPAddr>>> HostsResolver::Lookup(const core::Context& ctx,
                                                                               std::string name, Strategy strategy) {
  if (auto e = ctx.Err()) co_return core::Fail(core::Wrap(*e, fmt::format("lookup {}", name)));
  // An address literal returns before the file is read, and the strategy is not applied to it.
  if (auto literal = core::IPAddr::Parse(name)) co_return std::vector<core::IPAddr>{*literal};
  auto text = ReadHosts(path_);
  if (!text) co_return core::Fail(core::Wrap(text.error(), fmt::format("lookup {}", name)));
  auto addrs = ApplyStrategy(HostsLookup(*text, name), strategy);
  // Empty means either that the file lacks the name or that the strategy removed every address it
  // had.
  if (addrs.empty()) co_return core::Fail(DNSRcode(name, 3));
  co_return addrs;
}

asio::awaitable<core::Result<std::string>> HostsResolver::Exchange(const core::Context&, std::string) {
  co_return core::Fail("dns: this resolver answers names from the hosts file only; it exchanges no messages");
}

}  // namespace zanthera::engine
