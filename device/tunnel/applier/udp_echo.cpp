/*
 * Checks whether a UDP peer echoes datagrams, turns endpoint text into an address and reads
 * WireGuard peer counters. The blocking probe calls hand a coroutine to the process's network
 * runtime and wait on a future; the endpoint form first resolves and dials, then shares the same
 * send-and-compare loop. Resolution takes literal addresses directly and passes other hosts to a
 * replaceable lookup, by default libc's asynchronous resolver, polled so that a context can end
 * the wait. The control socket exchange runs on the calling thread, with one deadline covering
 * both the request and the reply.
 */
#include "device/tunnel/applier/udp_echo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/random.h"
#include "core/unique_fd.h"
#include "device/tunnel/applier/kernel_wg.h"
#include "platform/net/addr.h"
#include "platform/net/packet.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {
namespace {

namespace asio = boost::asio;

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll, at least 0.
int PollMillis(SteadyClock::time_point deadline) {
  // The cast drops fractions of a millisecond, so with 0.9 ms left this is already 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  // Adding 1 makes up for the dropped fraction: 2.5 ms becomes 3, so poll does not wake before the
  // deadline. The cap keeps the value within an int.
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

core::Result<uint16_t> ResolvePort(std::string_view port) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // Only text that is digits to its end counts as a number. "70000" is refused here, while "53x"
  // or a number too large for unsigned goes on to the service names.
  if (!port.empty() && ec == std::errc() && p == port.data() + port.size()) {
    if (v > 65535) return core::Fail(fmt::format("lookup udp/{}: invalid port", port));
    return static_cast<uint16_t>(v);
  }
  servent se{};
  servent* found = nullptr;
  // Backs the strings that se points to; the _r call uses it instead of static storage, so
  // concurrent lookups do not overwrite each other.
  char buf[1024];
  if (::getservbyname_r(std::string(port).c_str(), "udp", &se, buf, sizeof buf, &found) != 0 || !found)
    return core::Fail(fmt::format("lookup udp/{}: unknown port", port));
  // s_port is in network byte order.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

core::Result<core::IPAddr> ParseLiteral(std::string_view host) { return core::IPAddr::Parse(host); }

}  // namespace

bool IsUDPProbe(std::span<const uint8_t> d) {
  // The length test has to come first: it keeps memcmp and the version index inside the datagram.
  return d.size() >= kUDPProbeMinSize && std::memcmp(d.data(), kUDPProbeMagic.data(), kUDPProbeMagic.size()) == 0 &&
         d[kUDPProbeMagic.size()] == kUDPProbeVersion;
}

namespace {

asio::awaitable<bool> ProbeOver(net::PacketConn& conn, size_t size, std::chrono::nanoseconds timeout) {
  // A size of 10 becomes 15: 6 magic bytes, the version and 8 random bytes.
  const size_t n = std::max(size, kUDPProbeMinSize);
  std::vector<std::byte> probe(n);
  std::memcpy(probe.data(), kUDPProbeMagic.data(), kUDPProbeMagic.size());
  probe[kUDPProbeMagic.size()] = std::byte{kUDPProbeVersion};
  const size_t header = kUDPProbeMagic.size() + 1;
  // The random part tells this probe's echo from a late echo of an earlier one.
  if (!core::FillRandom(probe.data() + header, n - header)) co_return false;
  if (!co_await conn.Write(probe)) co_return false;
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  // One spare byte exposes a longer reply: for a 64-byte probe, a 65-byte datagram reads as 65 and
  // does not match.
  std::vector<std::byte> buf(n + 1);
  for (;;) {
    // Recomputed on every pass, so stray datagrams use up the wait instead of restarting it.
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) co_return false;
    conn.SetReadTimeout(left);
    auto got = co_await conn.Read(buf);
    if (!got) co_return false;
    if (!got->truncated && got->n == n && std::equal(probe.begin(), probe.end(), buf.begin())) co_return true;
  }
}

asio::awaitable<bool> ProbeEndpoint(UDPAddr addr, size_t size, std::chrono::nanoseconds timeout) {
  net::Dialer dialer(net::Runtime::Process().Executor());
  // This context bounds only the dial; ProbeOver starts its own deadline once the probe is
  // written.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), timeout);
  auto conn = co_await dialer.DialUDP(ctx, "udp", addr.String());
  cancel();
  if (!conn) co_return false;
  const bool echoed = co_await ProbeOver(**conn, size, timeout);
  (*conn)->Close();
  co_return echoed;
}

// Runs a probe on the process's runtime and waits for it; the probe bounds
// itself by its timeout.
bool Await(asio::awaitable<bool> probe) {
  // get() blocks until the coroutine has finished, which keeps a reference such as ProbeUDPOver's
  // conn valid throughout. An exception from the coroutine is rethrown here.
  return asio::co_spawn(net::Runtime::Process().Executor(), std::move(probe), asio::use_future).get();
}

}  // namespace

bool ProbeUDPOver(net::PacketConn& conn, size_t size, std::chrono::nanoseconds timeout) {
  return Await(ProbeOver(conn, size, timeout));
}

bool ProbeUDPEndpoint(std::string_view endpoint, size_t size, std::chrono::nanoseconds timeout) {
  auto addr = resolveUDP(endpoint);
  if (!addr) return false;
  return Await(ProbeEndpoint(*addr, size, timeout));
}

bool udpProbeLimiter::allow(const core::IPAddr& source, SteadyClock::time_point now) {
  const core::IPAddr src = source.Unmap();
  // The window is fixed, not sliding: it opens with a call and lasts through 999 ms; a call at
  // 1000 ms opens the next one.
  if (now - window_ > std::chrono::nanoseconds(999'999'999)) {
    window_ = now;
    total_ = 0;
    sources_.clear();
  }
  // Tested before sources_[src] inserts anything. A new source always has room under kPerSource,
  // so the map holds at most kTotal entries per window.
  if (total_ >= kTotal) return false;
  int& count = sources_[src];
  if (count >= kPerSource) return false;
  ++count;
  ++total_;
  return true;
}

core::Result<std::vector<core::IPAddr>> SystemLookup(const core::Context& ctx, std::string_view host) {
  // getaddrinfo_a runs the lookup on libc's own thread, so a deadline can
  // end the wait without leaving a thread of ours behind.
  struct Request {
    std::string name;
    addrinfo hints{};
    gaicb cb{};
  };
  // On the heap because libc may still use it after this function has returned. The name and hints
  // live in it too, since cb points at both.
  auto* req = new Request;
  req->name = std::string(host);
  req->hints.ai_family = AF_UNSPEC;
  // One socket type gives one entry per address; without it, each address would be repeated for
  // every type.
  req->hints.ai_socktype = SOCK_DGRAM;
  req->cb.ar_name = req->name.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[1] = {&req->cb};
  // GAI_NOWAIT only queues the lookup; its outcome appears later in cb, which the loop below
  // polls.
  if (int r = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); r != 0) {
    delete req;
    return core::Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(r)));
  }
  for (;;) {
    int state = ::gai_error(&req->cb);
    if (state != EAI_INPROGRESS) break;
    if (ctx.Done()) {
      // The request may be freed only once libc is done with it. The second test covers a
      // successful cancel and a lookup that ended in the meantime.
      if (::gai_cancel(&req->cb) == EAI_ALLDONE || ::gai_error(&req->cb) != EAI_INPROGRESS) {
        if (req->cb.ar_result) ::freeaddrinfo(req->cb.ar_result);
        delete req;
      }
      // Otherwise libc still writes to the request when its lookup ends: it
      // is left to it.
      return core::Fail(core::WrapAs(*ctx.Err(), fmt::format("lookup {}: {}", host, ctx.Err()->Message())));
    }
    // gai_suspend returns early when the lookup ends; otherwise an ended context is noticed after
    // about 50 ms.
    timespec slice{0, 50'000'000};
    const gaicb* wait[1] = {&req->cb};
    (void)::gai_suspend(wait, 1, &slice);
  }
  int state = ::gai_error(&req->cb);
  std::vector<core::IPAddr> out;
  if (state == 0) {
    // Keeps the resolver's order, which matters because resolveUDPWith uses the first address.
    for (addrinfo* ai = req->cb.ar_result; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET)
        out.push_back(core::IPAddr::FromBytes4(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)));
      else if (ai->ai_family == AF_INET6)
        out.push_back(core::IPAddr::FromBytes16(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)));
    }
    ::freeaddrinfo(req->cb.ar_result);
  }
  delete req;
  // An unknown name is an empty success, which resolveUDPWith turns into its own "no addresses"
  // error.
  if (state == EAI_NONAME || state == EAI_NODATA) return out;  // no addresses
  if (state != 0) return core::Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(state)));
  return out;
}

core::Result<UDPAddr> resolveUDP(std::string_view endpoint) {
  // The limit acts through the context handed to the lookup; resolveUDPWith does not check it
  // itself.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kResolveUDPTimeout);
  auto r =
      resolveUDPWith(ctx, endpoint, [](const core::Context& c, std::string_view host) { return LookupHost(c, host); });
  cancel();
  return r;
}

core::Result<UDPAddr> resolveUDPWith(const core::Context& ctx, std::string_view endpoint, const AddrLookup& lookup) {
  // The port stays text: it may be a service name.
  ZA_ASSIGN_OR_RETURN(auto hp, net::SplitHostPortText(endpoint));
  const auto& [host, port_text] = hp;
  // A literal with a bad port falls through, and the second ResolvePort below returns the error.
  if (auto ip = ParseLiteral(host); ip) {
    if (auto port = ResolvePort(port_text); port) return UDPAddr{*ip, *port};
  }
  // Comes before the lookup, so a bad port costs no name query.
  ZA_ASSIGN_OR_RETURN(uint16_t port, ResolvePort(port_text));
  ZA_ASSIGN_OR_RETURN(std::vector<core::IPAddr> addrs, lookup(ctx, host));
  if (addrs.empty())
    return core::Fail(fmt::format("resolve endpoint {}: resolver returned no addresses", core::Quote(host)));
  return UDPAddr{addrs.front().Unmap(), port};
}

std::string UAPISocketPath(std::string_view device, std::string_view dir) {
  return fmt::format("{}/{}.sock", dir, device);
}

core::Result<std::string> readUAPI(const std::string& path) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The order matters: the length is checked before the copy, and the strict limit leaves a
  // terminating zero in the zeroed sun_path.
  if (!fd.valid() || path.size() >= sizeof sa.sun_path ||
      (std::memcpy(sa.sun_path, path.data(), path.size()),
       ::connect(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)) {
    // No system call fails for an overlong path, so its error number is supplied by hand.
    core::Err cause = core::ErrnoErr(path.size() >= sizeof sa.sun_path ? ENAMETOOLONG : errno, "dial unix", path);
    return core::Fail(core::WrapAs(
        cause, fmt::format("open WireGuard state: neither the kernel configuration interface nor the control "
                           "socket could be opened: {}",
                           cause.Message())));
  }
  const auto deadline = SteadyClock::now() + std::chrono::seconds(3);
  static constexpr std::string_view kGet = "get=1\n\n";
  size_t sent = 0;
  while (sent < kGet.size()) {
    pollfd p{fd.fd, POLLOUT, 0};
    int r = ::poll(&p, 1, PollMillis(deadline));
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, and MSG_DONTWAIT
    // leaves all waiting to poll, which knows the deadline.
    ssize_t n = r > 0 ? ::send(fd.fd, kGet.data() + sent, kGet.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // poll does not set errno when it times out, hence the explicit ETIMEDOUT.
    core::Err e = r == 0 ? core::ErrnoErr(ETIMEDOUT, "write", path) : core::ErrnoErr(errno, "write", path);
    return core::Fail(core::WrapAs(e, fmt::format("query UAPI {}: {}", path, e.Message())));
  }
  static constexpr size_t kMaxLine = 64 << 10;
  // text collects whole lines; pending holds the bytes of a line whose newline has not arrived
  // yet.
  std::string text, pending;
  char buf[4096];
  const auto read_fail = [&](const core::Err& e) {
    return core::Fail(core::WrapAs(e, fmt::format("read UAPI {}: {}", path, e.Message())));
  };
  for (;;) {
    pollfd p{fd.fd, POLLIN, 0};
    int r = ::poll(&p, 1, PollMillis(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return read_fail(core::ErrnoErr(ETIMEDOUT, "read", path));
    ssize_t n = ::recv(fd.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return read_fail(core::ErrnoErr(errno, "read", path));
    // A closed connection also ends the reply, and a last line without a newline is kept.
    if (n == 0) {
      if (!pending.empty()) text += pending + "\n";
      return text;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // The empty line ends the reply even if the peer keeps the connection open:
      // "rx_bytes=3\nerrno=0\n\n" yields the two lines without the blank one.
      if (line.empty()) return text;
      text += line + "\n";
    }
    // Checked after whole lines are taken out, so it limits a single unfinished line, not the
    // whole reply.
    if (pending.size() > kMaxLine) return read_fail(core::Err("line too long"));
  }
}

core::Result<std::vector<PeerStat>> uapiPeers(const std::string& path) {
  ZA_ASSIGN_OR_RETURN(std::string text, readUAPI(path));
  UAPIPeers parsed = ParseUAPIPeers(text);
  if (parsed.error)
    return core::Fail(core::WrapAs(*parsed.error, fmt::format("UAPI {}: {}", path, parsed.error->Message())));
  // The move is needed because a member of a local is not moved implicitly on return.
  return std::move(parsed.peers);
}

core::Result<std::vector<PeerStat>> WgctrlStat::Peers() const { return devicePeers(device_, socket_dir_); }

core::Result<PeerStatSummary> WgctrlStat::Stat() const {
  // Stat and Traffic each call Peers() anew, so their results may reflect different moments.
  ZA_ASSIGN_OR_RETURN(std::vector<PeerStat> peers, Peers());
  return statOf(peers, core::WallNow());
}

core::Result<TrafficTotals> WgctrlStat::Traffic() const {
  ZA_ASSIGN_OR_RETURN(std::vector<PeerStat> peers, Peers());
  TrafficTotals t;
  for (const auto& p : peers) {
    t.rx += p.RxBytes;
    t.tx += p.TxBytes;
  }
  return t;
}

}  // namespace zanthera::zantheraclient
