/*
 * Turns hosts and resolv.conf text into addresses and picks the servers to query. Both parsers run
 * on ForEachLine, which hands them the words of a line with its comment already cut.
 * LocalNameservers reads through ReadConfigFile and then works in a fixed order: stub replacement,
 * loopback fallback, never_ask filter. Nothing is cached, so a changed file takes effect on the
 * next call.
 */
#include "platform/dns/local_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "core/unique_fd.h"

namespace zanthera::dns {

namespace {

constexpr size_t kMaxNameservers = 3;

// The words of a line up to a comment.
std::vector<std::string_view> Words(std::string_view line) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    size_t end = at;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    // The word is a view into the caller's text, which must outlive it. Trailing blanks leave end
    // == at, which adds nothing.
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// Blank and comment-only lines reach `fn` as an empty list, so it must check the size before
// indexing. It has no way to stop the walk early.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    fn(Words(text.substr(0, nl)));
    // A last line without a newline has already been passed on: substr(0, npos) took the rest.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string NormalName(std::string_view name) {
  std::string out = core::ToLowerASCII(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::vector<core::IPAddr> NameserversIn(const std::string& path) {
  auto text = ReadConfigFile(path, kResolvConfLimit);
  if (!text) return {};
  return ParseNameservers(*text);
}

}  // namespace

HostsTable ParseHosts(std::string_view text) {
  HostsTable table;
  ForEachLine(text, [&](const std::vector<std::string_view>& words) {
    if (words.size() < 2) return;
    auto addr = core::IPAddr::Parse(words[0]);
    if (!addr) return;
    for (size_t i = 1; i < words.size(); ++i) {
      auto& list = table[NormalName(words[i])];
      // A repeated line adds nothing, and the first occurrence fixes the address's place.
      if (std::find(list.begin(), list.end(), *addr) == list.end()) list.push_back(*addr);
    }
  });
  return table;
}

std::vector<core::IPAddr> ParseNameservers(std::string_view text) {
  std::vector<core::IPAddr> out;
  ForEachLine(text, [&](const std::vector<std::string_view>& words) {
    // Only parsed addresses fill `out`, so an entry that is skipped does not use up one of the
    // three places.
    if (words.size() < 2 || words[0] != "nameserver" || out.size() >= kMaxNameservers) return;
    if (auto addr = core::IPAddr::Parse(words[1])) out.push_back(*addr);
  });
  return out;
}

std::vector<core::IPAddr> LocalNameservers(const LocalServerOptions& options) {
  auto servers = NameserversIn(options.resolv_conf_path);
  const auto stub = *core::IPAddr::Parse(kResolvedStub);
  // all_of is true for an empty list, hence the separate emptiness test.
  bool only_stub =
      !servers.empty() && std::all_of(servers.begin(), servers.end(), [&](const core::IPAddr& a) { return a == stub; });
  if (only_stub) {
    auto uplinks = NameserversIn(options.resolved_conf_path);
    // resolved's own file names the stub too when it has no uplinks yet.
    std::erase(uplinks, stub);
    if (!uplinks.empty()) servers = std::move(uplinks);
  }
  if (servers.empty()) servers.push_back(core::IPAddr::V4(127, 0, 0, 1));
  std::erase_if(servers, [&](const core::IPAddr& a) {
    const core::IPAddr plain = a.WithZone("").Unmap();
    return std::any_of(options.never_ask.begin(), options.never_ask.end(),
                       [&](const core::IPPrefix& p) { return p.Contains(plain); });
  });
  return servers;
}

core::Result<std::string> ReadConfigFile(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) return core::Fail(core::ErrnoErr(errno, "open", path));
  struct stat st {};
  // Checking the open descriptor, not the path, ensures that the file tested is the one read.
  if (::fstat(fd.fd, &st) != 0) return core::Fail(core::ErrnoErr(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return core::Fail(fmt::format("read {}: not a regular file", path));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoErr(errno, "read", path));
    if (n == 0) break;
    // Counting the bytes read, not st_size, holds the limit even if the file grows meanwhile. A
    // file of exactly `limit` bytes passes.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return core::Fail(fmt::format("read {}: file is larger than {} bytes", path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace zanthera::dns
