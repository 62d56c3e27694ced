/*
 * Stands between a TLS client and a real TLS server, relays their handshake, and turns a
 * connection whose ClientHello carries the right password mark into a tunnel to a backend. Each
 * connection has a thread in Serve, which goes through Handshake to DataPhase, or into RelayOnly
 * for a foreign client; a second thread carries the opposite direction and is joined before its
 * phase ends. Sockets belong to the Conn and are closed when Serve is done, while Stop only shuts
 * them down to wake blocked threads. Where the handshake needs both locks, client_wmu comes before
 * the state's mu.
 */
#include "testing/shadowtls/shadowtls_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/unique_fd.h"
#include "platform/net/addr.h"
#include "platform/tls13/keys.h"
#include "platform/tls13/messages.h"
#include "platform/tls13/shadowtls_wire.h"

namespace zanthera::shadowtls {

namespace {

using tls13::Bytes;
using tls13::ByteView;
using tls13::shadowtls::RunningHmac;
namespace wire = tls13::shadowtls;

constexpr size_t kHeader = tls13::kRecordHeader;
constexpr uint8_t kHandshake = tls13::kContentHandshake;
constexpr uint8_t kAppData = tls13::kContentApplicationData;

// A numeric "ip:port" as a socket address.
core::Result<std::pair<sockaddr_storage, socklen_t>> Resolve(const std::string& text) {
  auto hp = net::SplitHostPort(text);
  if (!hp) return core::Fail(hp.error());
  addrinfo hints{};
  // The numeric flags rule out a DNS query: a host name fails here instead of being looked up.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp->second);
  if (::getaddrinfo(hp->first.c_str(), port.c_str(), &hints, &res) != 0 || !res)
    return core::Fail(fmt::format("address {}: not a numeric address", text));
  std::pair<sockaddr_storage, socklen_t> out{};
  std::memcpy(&out.first, res->ai_addr, res->ai_addrlen);
  out.second = res->ai_addrlen;
  ::freeaddrinfo(res);
  return out;
}

core::Result<core::UniqueFd> Connect(const std::string& addr) {
  auto sa = Resolve(addr);
  if (!sa) return core::Fail(sa.error());
  core::UniqueFd fd(::socket(sa->first.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return core::Fail(core::ErrnoErr(errno, "socket"));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0)
    return core::Fail(core::ErrnoErr(errno, "connect", addr));
  const int one = 1;
  ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Idle limit per read: a stuck peer never holds a thread for long.
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, ByteView b) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // A read timeout arrives here as -1 with EAGAIN and counts as the end, like a closed stream.
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// One whole record (header included); nothing at end of stream or on a
// failure.
std::optional<Bytes> ReadRecord(int fd) {
  Bytes rec(kHeader);
  if (!RecvAll(fd, rec.data(), kHeader)) return {};
  // The length is big-endian: bytes 1 and 44 give 1 * 256 + 44 = 300, read after the header. A
  // length of 0 is accepted and yields just the header.
  const size_t len = size_t{rec[3]} << 8 | rec[4];
  rec.resize(kHeader + len);
  if (!RecvAll(fd, rec.data() + kHeader, len)) return {};
  return rec;
}

// Copies bytes from `from` to `to` until either ends.
void Pipe(int from, int to) {
  uint8_t buf[16384];
  for (;;) {
    ssize_t r = ::recv(from, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !SendAll(to, ByteView(buf, size_t(r)))) break;
  }
  ::shutdown(to, SHUT_WR);
}

const Bytes kBadRecordMac = {tls13::kContentAlert, 3, 3, 0, 2, 2, 20};

// The session id's mark in a ClientHello record.
bool HelloAuthenticates(const std::string& password, const Bytes& rec) {
  ByteView hello = ByteView(rec).subspan(kHeader);
  const size_t sid_len_at = tls13::kClientHelloSessionIdOffset - 1;
  // The size is tested first, so the reads of the type byte, the length byte and the mark stay
  // inside the message. Type 1 is a ClientHello.
  if (hello.size() < tls13::kClientHelloSessionIdOffset + wire::kSessionIdLen || hello[0] != 1 ||
      hello[sid_len_at] != wire::kSessionIdLen)
    return false;
  const auto mac = wire::SessionIdMac(password, hello, tls13::kClientHelloSessionIdOffset);
  const uint8_t* got = hello.data() + tls13::kClientHelloSessionIdOffset + wire::kSessionIdLen - wire::kMacLen;
  return std::memcmp(mac.data(), got, wire::kMacLen) == 0;
}

}  // namespace

// One client connection's sockets: owned here, so that Stop wakes every
// thread of the connection and no socket is shut down after its close.
struct Conn {
  std::mutex mu;
  std::vector<core::UniqueFd> fds;  // guarded by mu
  bool stopped = false;             // guarded by mu

  // Takes a socket; -1 (and the socket closed) once the server stops.
  int Add(core::UniqueFd fd) {
    std::lock_guard lock(mu);
    // The parameter still owns the socket, so returning here closes it. A Stop that arrives while
    // the connection's thread is inside Connect is noticed this way.
    if (stopped) return -1;
    fds.push_back(std::move(fd));
    // The number stays valid until CloseAll, even when the vector grows and moves its owners.
    return fds.back().fd;
  }
  void ShutdownAll() {
    std::lock_guard lock(mu);
    stopped = true;
    for (auto& fd : fds) ::shutdown(fd.fd, SHUT_RDWR);
  }
  void CloseAll() {
    std::lock_guard lock(mu);
    fds.clear();
  }
};

struct ShadowTLSServer::Impl {
  ShadowTLSServerConfig cfg;
  core::UniqueFd listener;
  std::string addr;
  std::thread acceptor;

  mutable std::mutex mu;
  bool stopping = false;                                           // guarded by mu
  std::list<std::pair<std::thread, std::shared_ptr<Conn>>> conns;  // guarded by mu
  ShadowTLSServerCounts counts;                                    // guarded by mu
  std::vector<SeenPreface> prefaces;                               // guarded by mu

  void Count(int ShadowTLSServerCounts::*field) {
    std::lock_guard lock(mu);
    ++(counts.*field);
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The timeout stays on the socket for the connection's whole life, so a client that is
      // silent for 60 s loses the tunnel in the data phase as well.
      timeval tv{.tv_sec = 60, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      auto conn = std::make_shared<Conn>();
      conn->Add(core::UniqueFd(fd));
      // Held while the thread is created and listed, so Stop either finds the connection in conns
      // or keeps it from starting.
      std::lock_guard lock(mu);
      if (stopping) return;  // conn closes it
      ++counts.accepted;
      conns.emplace_back(std::thread([this, conn, fd] {
                           Serve(*conn, fd);
                           conn->CloseAll();
                         }),
                         conn);
    }
  }

  // Relays the handshake, then either relays everything (a foreign
  // client) or runs the data phase.
  void Serve(Conn& conn, int client) {
    auto hello = ReadRecord(client);
    if (!hello) return;
    auto connected = Connect(cfg.handshake_target);
    if (!connected) return;
    const int target = conn.Add(std::move(*connected));
    if (target < 0) return;
    // Strict mode also wants TLS 1.3 offered. A client that fails one of these tests is not
    // refused: it gets the target's own answers, unaltered.
    const bool ours = (*hello)[0] == kHandshake && HelloAuthenticates(cfg.password, *hello) &&
                      (!cfg.strict || wire::HelloOffersTls13(*hello));
    if (!SendAll(target, *hello)) return;
    if (!ours) {
      Count(&ShadowTLSServerCounts::relayed);
      RelayOnly(client, target);
      return;
    }
    Count(&ShadowTLSServerCounts::authenticated);
    Handshake(conn, client, target);
  }

  static void RelayOnly(int client, int target) {
    std::thread back([client, target] { Pipe(target, client); });
    // This thread carries client to target; its end shuts the target down, which wakes the other
    // thread's recv so that the join returns.
    Pipe(client, target);
    ::shutdown(target, SHUT_RDWR);
    back.join();
  }

  // The shared state of the two handshake directions.
  struct HandshakeState {
    std::mutex mu;
    std::optional<Bytes> server_random;  // guarded by mu
    bool plain = false;                  // guarded by mu: strict mode found no TLS 1.3
    bool switched = false;               // guarded by mu: no more target records to the client
  };

  // Runs the client-to-target direction here and the other in a thread. Records are passed on
  // until an application data record verifies under the client HMAC; that one is not sent to the
  // target but becomes the start of the data phase. If the client or the target ends first, both
  // sockets are shut down and no data phase follows.
  void Handshake(Conn& conn, int client, int target) {
    HandshakeState st;
    std::mutex client_wmu;  // whole records to the client, one writer at a time
    std::thread down([&] { TargetToClient(st, client_wmu, client, target); });
    // Client to target, until the client's first data record.
    std::optional<Bytes> first;
    std::optional<RunningHmac> c;
    for (;;) {
      auto rec = ReadRecord(client);
      if (!rec) break;
      if ((*rec)[0] == kAppData && !c) {
        std::lock_guard lock(st.mu);
        // TargetToClient stores the random before it sends the ServerHello on, so it is present
        // once the client answers with application data. The HMAC is made once and keeps its state
        // from then on.
        if (st.server_random && !st.plain) {
          auto h = RunningHmac::New(cfg.password, *st.server_random, "C");
          if (h) c = std::move(*h);
        }
      }
      // A record that does not verify is taken for the client's TLS traffic with the target, such
      // as its encrypted Finished, and is passed on.
      if ((*rec)[0] == kAppData && c && wire::OpenData(*c, ByteView(*rec).subspan(kHeader))) {
        first = Bytes(rec->begin() + kHeader + wire::kMacLen, rec->end());
        break;
      }
      if (!SendAll(target, *rec)) break;
    }
    if (first) {
      // Taking client_wmu waits for a record that is halfway out. After switched is set, no target
      // record can land among the data records.
      std::lock_guard lock(client_wmu);
      std::lock_guard slock(st.mu);
      st.switched = true;
    }
    ::shutdown(target, SHUT_RDWR);
    down.join();
    if (!first) {
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    Count(&ShadowTLSServerCounts::data_phases);
    Bytes random;
    {
      std::lock_guard lock(st.mu);
      random = *st.server_random;
    }
    DataPhase(conn, client, std::move(*c), random, std::move(*first));
  }

  void TargetToClient(HandshakeState& st, std::mutex& client_wmu, int client, int target) {
    std::optional<RunningHmac> marks;
    std::array<uint8_t, 32> key{};
    for (;;) {
      auto rec = ReadRecord(target);
      if (!rec) break;
      bool plain = false;
      if (!marks && (*rec)[0] == kHandshake) {
        if (auto random = wire::ServerRandomOf(*rec)) {
          std::lock_guard lock(st.mu);
          st.server_random = *random;
          if (cfg.strict && !wire::ServerHelloSelectsTls13(*rec)) st.plain = true;
          auto h = RunningHmac::New(cfg.password, *random);
          // In strict mode without TLS 1.3 the marks stay unset and Handshake never makes its
          // client HMAC, so records pass unaltered in both directions until a side ends.
          if (h && !st.plain) marks = std::move(*h);
          key = wire::XorKey(cfg.password, *random);
        }
      }
      {
        std::lock_guard lock(st.mu);
        plain = st.plain;
      }
      if ((*rec)[0] == kAppData && marks && !plain) {
        Bytes data(rec->begin() + kHeader, rec->end());
        // The XOR comes first, so the mark is taken over the bytes the client receives; Update
        // then adds those bytes, without the mark, to the running state.
        wire::ApplyXor(data, key);
        const auto m = marks->Peek(data);
        marks->Update(data);
        const size_t len = data.size() + wire::kMacLen;
        Bytes out = {kAppData, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        out.insert(out.end(), m.begin(), m.end());
        out.insert(out.end(), data.begin(), data.end());
        rec = std::move(out);
      }
      std::lock_guard lock(client_wmu);
      {
        std::lock_guard slock(st.mu);
        // Read while client_wmu is held, so the switch cannot happen between this test and the
        // send.
        if (st.switched) break;
      }
      if (!SendAll(client, *rec)) break;
    }
  }

  // The writer lock keeps the alert from splitting a record. The shutdown also makes the next send
  // of the backend-to-client thread fail, which ends it.
  void Alert(std::mutex& wmu, int client) {
    Count(&ShadowTLSServerCounts::bad_records);
    std::lock_guard lock(wmu);
    SendAll(client, kBadRecordMac);
    ::shutdown(client, SHUT_RDWR);
  }

  // Expects six magic bytes, a two-byte big-endian ticket length, the ticket, then payload. Client
  // records must each verify in order, since c carries its state over from the handshake. With
  // ZATLS1, length 5 and the ticket alpha, the preface takes 8 + 5 = 13 bytes and the rest goes to
  // the backend.
  void DataPhase(Conn& conn, int client, RunningHmac c, const Bytes& random, Bytes pending) {
    std::mutex wmu;
    // The preface, from as many data records as it takes.
    for (;;) {
      if (pending.size() >= 8) {
        const size_t len = size_t{pending[6]} << 8 | pending[7];
        // A length outside 1 to 4096 ends the wait at once; the ticket then stays empty and is
        // refused below.
        if (len == 0 || len > 4096 || pending.size() >= 8 + len) break;
      }
      auto rec = ReadRecord(client);
      if (!rec) return;
      if ((*rec)[0] != kAppData || !wire::OpenData(c, ByteView(*rec).subspan(kHeader))) return Alert(wmu, client);
      pending.insert(pending.end(), rec->begin() + kHeader + wire::kMacLen, rec->end());
    }
    const std::string magic(pending.begin(), pending.begin() + 6);
    const size_t len = size_t{pending[6]} << 8 | pending[7];
    std::string ticket;
    if (len >= 1 && len <= 4096 && pending.size() >= 8 + len)
      ticket.assign(pending.begin() + 8, pending.begin() + 8 + static_cast<ptrdiff_t>(len));
    {
      std::lock_guard lock(mu);
      // Recorded before the routing check, so refused prefaces are listed too.
      prefaces.push_back({magic, ticket});
    }
    auto route = cfg.routes.find(ticket);
    if ((magic != "ZATLS1" && magic != "ZAWEX2") || ticket.empty() || route == cfg.routes.end()) {
      Count(&ShadowTLSServerCounts::unknown_tickets);
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    auto backend = Connect(route->second);
    const int bfd = backend ? conn.Add(std::move(*backend)) : -1;
    if (bfd < 0) {
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    // A matched route means the ticket is complete, so 8 + len lies within pending. With no
    // payload after it the send is empty and succeeds.
    if (!SendAll(bfd, ByteView(pending).subspan(8 + len))) return;
    // A fresh HMAC with the label S; the client's records use C, and the handshake marks have no
    // label.
    auto s = RunningHmac::New(cfg.password, random, "S");
    if (!s) return;
    std::thread down([&] {
      uint8_t buf[wire::kMaxDataPerRecord];
      Bytes out;
      for (;;) {
        ssize_t r = ::recv(bfd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.clear();
        wire::SealData(*s, ByteView(buf, size_t(r)), out);
        std::lock_guard lock(wmu);
        if (!SendAll(client, out)) break;
      }
      ::shutdown(client, SHUT_WR);
    });
    // When this direction ends, shutting the backend down wakes the thread above. It has to be
    // joined before the return, because it uses s, wmu and other locals by reference.
    for (;;) {
      auto rec = ReadRecord(client);
      if (!rec) break;
      if ((*rec)[0] != kAppData || !wire::OpenData(c, ByteView(*rec).subspan(kHeader))) {
        Alert(wmu, client);
        break;
      }
      if (!SendAll(bfd, ByteView(*rec).subspan(kHeader + wire::kMacLen))) break;
    }
    ::shutdown(bfd, SHUT_RDWR);
    down.join();
  }
};

core::Result<std::unique_ptr<ShadowTLSServer>> ShadowTLSServer::Start(ShadowTLSServerConfig cfg) {
  if (cfg.password.empty()) return core::Fail("shadowtls server: password is empty");
  auto impl = std::make_unique<Impl>();
  auto sa = Resolve(cfg.listen);
  if (!sa) return core::Fail(sa.error());
  impl->listener = core::UniqueFd(::socket(sa->first.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener.valid()) return core::Fail(core::ErrnoErr(errno, "socket"));
  const int one = 1;
  ::setsockopt(impl->listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl->listener.fd, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0)
    return core::Fail(core::ErrnoErr(errno, "bind", cfg.listen));
  if (::listen(impl->listener.fd, 64) != 0) return core::Fail(core::ErrnoErr(errno, "listen", cfg.listen));
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(impl->listener.fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
  ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), blen, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
  // Read back from the socket, so a listen port of 0 shows the port the kernel chose. An IPv6
  // address gets brackets to keep its colons apart from the port.
  impl->addr = bound.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  // Set before the acceptor starts and not changed afterwards, so the connection threads read cfg
  // without a lock.
  impl->cfg = std::move(cfg);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  return std::unique_ptr<ShadowTLSServer>(new ShadowTLSServer(std::move(impl)));
}

ShadowTLSServer::ShadowTLSServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShadowTLSServer::~ShadowTLSServer() { Stop(); }

std::string ShadowTLSServer::Addr() const { return impl_->addr; }

ShadowTLSServerCounts ShadowTLSServer::Counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

std::vector<SeenPreface> ShadowTLSServer::Prefaces() const {
  std::lock_guard lock(impl_->mu);
  return impl_->prefaces;
}

void ShadowTLSServer::Stop() {
  std::list<std::pair<std::thread, std::shared_ptr<Conn>>> conns;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    conns.swap(impl_->conns);
  }
  ::shutdown(impl_->listener.fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    conns.splice(conns.end(), impl_->conns);
  }
  // mu is free here because connection threads take it in Count and DataPhase; joining with it
  // held could deadlock. All connections are shut down before the first join, so they wind down
  // together.
  for (auto& [t, conn] : conns) conn->ShutdownAll();
  for (auto& [t, conn] : conns) t.join();
}

}  // namespace zanthera::shadowtls
