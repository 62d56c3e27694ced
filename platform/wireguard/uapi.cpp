#include "platform/wireguard/uapi.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "packages/core/format.h"
#include "packages/core/os_error.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/peer.h"

namespace zanthera::platform::wireguard {

core::Err IpcErr(int code, std::string message) {
  return core::Err::WithPayload(std::move(message), IpcError{code});
}

int IpcErrorCode(const core::Err& err) {
  if (const IpcError* e = err.Find<IpcError>()) return e->code;
  return EIO;
}

namespace {

// wg(8) reads the value as a negated errno.
std::string ErrnoLine(const core::Err& err) { return fmt::format("errno=-{}\n\n", IpcErrorCode(err)); }

}  // namespace

// ---- The set operation ----

core::Result<void> Device::SetPrivateKeyLocked(const Key& key) {
  StaticIdentity next;
  if (!IsZero(key)) {
    next.private_key = key;
    next.public_key = PublicKeyOf(key);
    next.present = true;
  }
  {
    std::unique_lock lock(identity_mu_);
    if (identity_.present == next.present && ConstantTimeEqual(identity_.private_key, next.private_key))
      return core::Ok();
    identity_ = next;
  }
  cookie_checker_.Init(next.public_key);
  // A peer with our own new public key cannot be talked to: drop it.
  if (next.present) RemovePeerLocked(next.public_key);
  for (auto& p : PeersSnapshot()) {
    p->SetStaticSecret(next);
    p->ExpireCurrentKeypairs();
  }
  return core::Ok();
}

std::shared_ptr<Peer> Device::NewPeerLocked(const Key& pub) {
  auto peer = std::make_shared<Peer>(this, pub);
  peer->SetStaticSecret(Identity());
  {
    std::unique_lock lock(peers_mu_);
    auto order = peer_order_.insert(peer_order_.end(), peer);
    peers_[pub] = PeerSlot{peer, order};
  }
  if (up_.load()) peer->Start();
  return peer;
}

void Device::RemovePeerLocked(const Key& pub) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock lock(peers_mu_);
    auto it = peers_.find(pub);
    if (it == peers_.end()) return;
    peer = it->second.peer;
    peer_order_.erase(it->second.order);
    peers_.erase(it);
  }
  allowed_ips_.RemoveByPeer(peer.get());
  peer->Remove();
}

void Device::RemoveAllPeersLocked() {
  for (auto& p : PeersSnapshot()) RemovePeerLocked(p->PublicKey());
}

core::Result<void> Device::IpcSet(std::string_view text) {
  std::lock_guard lock(state_mu_);
  if (closed_) return core::Fail(IpcErr(EIO, "device closed"));
  std::shared_ptr<Peer> peer;  // the peer section being applied; null for none or ignored
  bool in_peer = false, created = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return core::Fail(IpcErr(EPROTO, "failed to parse line: missing '='"));
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      auto pub = KeyFromHex(value);
      if (!pub) return core::Fail(IpcErr(EINVAL, "failed to set peer public key: invalid key"));
      in_peer = true;
      created = false;
      const StaticIdentity self = Identity();
      if (self.present && ConstantTimeEqual(self.public_key, *pub)) {
        peer.reset();  // our own key: the section is ignored
        continue;
      }
      peer = LookupPeer(*pub);
      if (!peer) {
        peer = NewPeerLocked(*pub);
        created = true;
        log_.Verbosef("peer {} created", KeyToBase64(*pub).substr(0, 8));
      }
      continue;
    }

    if (!in_peer) {
      if (key == "private_key") {
        auto k = KeyFromHex(value);
        if (!k) return core::Fail(IpcErr(EINVAL, "failed to set private_key: invalid key"));
        auto set = SetPrivateKeyLocked(*k);
        Wipe(*k);
        ZA_RETURN_IF_ERROR(std::move(set));
        log_.Verbosef("private key updated");
      } else if (key == "listen_port") {
        auto parsed = core::ParseDecimal<uint16_t>(value);
        if (!parsed) return core::Fail(IpcErr(EINVAL, "failed to parse listen_port"));
        uint16_t port = *parsed;
        if (port != listen_port_ || !up_.load()) {
          listen_port_ = port;
          if (auto r = BindUpdateLocked(); !r)
            return core::Fail(core::Err::WithPayload(fmt::format("failed to set listen_port: {}", r.error().Message()),
                                                     IpcError{EADDRINUSE}, {r.error()}));
        }
      } else if (key == "fwmark") {
        auto parsed = core::ParseDecimal<uint32_t>(value);
        if (!parsed) return core::Fail(IpcErr(EINVAL, "failed to parse fwmark"));
        uint32_t mark = *parsed;
        fwmark_ = mark;
        if (up_.load()) (void)bind_->SetMark(mark);
      } else if (key == "replace_peers") {
        if (value != "true") return core::Fail(IpcErr(EINVAL, "failed to set replace_peers, invalid value"));
        RemoveAllPeersLocked();
      } else {
        return core::Fail(IpcErr(EINVAL, fmt::format("invalid UAPI device key: {}", key)));
      }
      continue;
    }

    // Peer section. An ignored section (own key, removed, update_only on a
    // missing peer) still validates its lines.
    if (key == "update_only") {
      if (value != "true") return core::Fail(IpcErr(EINVAL, "failed to set update only, invalid value"));
      if (created && peer) {
        RemovePeerLocked(peer->PublicKey());
        peer.reset();
      }
    } else if (key == "remove") {
      if (value != "true") return core::Fail(IpcErr(EINVAL, "failed to set remove, invalid value"));
      if (peer) {
        log_.Verbosef("peer {} removed", KeyToBase64(peer->PublicKey()).substr(0, 8));
        RemovePeerLocked(peer->PublicKey());
        peer.reset();
      }
    } else if (key == "preshared_key") {
      auto k = KeyFromHex(value);
      if (!k) return core::Fail(IpcErr(EINVAL, "failed to set preshared key: invalid key"));
      if (peer) peer->SetPresharedKey(*k);
      Wipe(*k);
    } else if (key == "endpoint") {
      auto ep = bind_->ParseEndpoint(value);
      if (!ep)
        return core::Fail(core::Err::WithPayload(fmt::format("failed to set endpoint {}: {}", value, ep.error().Message()),
                                                 IpcError{EINVAL}, {ep.error()}));
      if (peer) peer->SetEndpoint(*ep);
    } else if (key == "persistent_keepalive_interval") {
      auto secs = core::ParseDecimal<uint16_t>(value);
      if (!secs) return core::Fail(IpcErr(EINVAL, "failed to set persistent keepalive interval"));
      if (peer) peer->SetPersistentKeepalive(*secs);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return core::Fail(IpcErr(EINVAL, "failed to replace allowedips, invalid value"));
      if (peer) allowed_ips_.RemoveByPeer(peer.get());
    } else if (key == "allowed_ip") {
      auto prefix = core::IPPrefix::Parse(value);
      if (!prefix) return core::Fail(IpcErr(EINVAL, fmt::format("failed to set allowed ip: {}", prefix.error().Message())));
      if (peer) allowed_ips_.Insert(prefix->Masked(), peer.get());
    } else if (key == "protocol_version") {
      if (value != "1") return core::Fail(IpcErr(EINVAL, "invalid protocol version"));
    } else {
      return core::Fail(IpcErr(EINVAL, fmt::format("invalid UAPI peer key: {}", key)));
    }
  }
  return core::Ok();
}

// ---- The get operation ----

core::Result<std::string> Device::IpcGet() {
  // No state lock: each value is read under its own short lock, so a set can
  // go ahead while a long listing is built.
  std::string out;
  auto line = [&out]<class... Args>(fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
  };
  const auto peers = PeersSnapshot();
  // Room for the whole text up front: a reallocation would leave a copy of
  // the private key behind.
  out.reserve(256 + peers.size() * 400);
  {
    const StaticIdentity self = Identity();
    if (self.present) {
      std::string hex = KeyToHex(self.private_key);
      line("private_key={}\n", hex);
      WipeString(hex);
    }
  }
  const uint16_t port = bound_port_.load();
  if (port != 0 && up_.load()) line("listen_port={}\n", port);
  if (const uint32_t mark = fwmark_.load(); mark != 0) line("fwmark={}\n", mark);
  for (auto& p : peers) {
    line("public_key={}\n", KeyToHex(p->PublicKey()));
    {
      Key psk = p->PresharedKey();
      std::string hex = KeyToHex(psk);
      line("preshared_key={}\n", hex);
      Wipe(psk);
      WipeString(hex);
    }
    out += "protocol_version=1\n";
    if (auto ep = p->GetEndpoint()) line("endpoint={}\n", ep->DstToString());
    const int64_t ns = p->last_handshake_unix_ns.load();
    line("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", ns / 1'000'000'000, ns % 1'000'000'000);
    line("tx_bytes={}\nrx_bytes={}\n", p->tx_bytes.load(), p->rx_bytes.load());
    line("persistent_keepalive_interval={}\n", p->PersistentKeepalive());
    for (const auto& prefix : allowed_ips_.EntriesForPeer(p.get())) line("allowed_ip={}\n", prefix.String());
  }
  return out;
}

// ---- One control connection ----

void Device::IpcHandle(int fd) {
  // Bounded waits: a client that stops talking is dropped.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string buf;
  size_t scan = 0;
  auto read_line = [&](std::string& line) -> bool {
    for (;;) {
      size_t nl = buf.find('\n', scan);
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        scan = 0;
        return true;
      }
      scan = buf.size();
      if (buf.size() > kMaxUAPILine) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  };
  auto write_all = [&](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  std::string line;
  while (read_line(line)) {
    if (line == "get=1") {
      // The request ends with an empty line.
      while (read_line(line) && !line.empty()) {
      }
      auto text = IpcGet();
      if (!write_all(text ? *text + "errno=0\n\n" : ErrnoLine(text.error()))) break;
    } else if (line == "set=1") {
      std::string body;
      bool complete = false, too_big = false;
      while (read_line(line)) {
        if (line.empty()) {
          complete = true;
          break;
        }
        // Refused whole, never applied in part: the rest would be cut off.
        too_big = too_big || body.size() + line.size() + 1 > kMaxUAPIRequest;
        if (!too_big) {
          body += line;
          body += '\n';
        }
      }
      if (!complete) break;
      auto r = too_big ? core::Result<void>(core::Fail(IpcErr(EMSGSIZE, "set request too large"))) : IpcSet(body);
      if (!r) log_.Errorf("UAPI set: {}", r.error().Message());
      if (!write_all(r ? std::string("errno=0\n\n") : ErrnoLine(r.error()))) break;
    } else {
      log_.Errorf("UAPI: invalid operation");
      (void)write_all(ErrnoLine(IpcErr(EINVAL, "invalid operation")));
      break;
    }
  }
  ::close(fd);
}

// ---- The socket ----

core::Result<std::unique_ptr<UAPIListener>> UAPIListener::Listen(const std::string& dir, const std::string& name) {
  ZA_ASSIGN_OR_RETURN(auto l, Open(dir, name));
  ZA_RETURN_IF_ERROR(l->StartListening());
  return l;
}

core::Result<std::unique_ptr<UAPIListener>> UAPIListener::Open(const std::string& dir, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return core::Fail(fmt::format("invalid interface name {}", name));
  // A missing directory is created world-readable like the usual control
  // socket directory; the socket inside it is what is kept owner-only.
  if (::mkdir(dir.c_str(), 0755) == 0) {
    ::chmod(dir.c_str(), 0755);
  } else if (errno != EEXIST) {
    return core::Fail(core::ErrnoErr(errno, "mkdir", dir));
  }
  const std::string path = dir + "/" + name + ".sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return core::Fail(fmt::format("socket path too long: {}", path));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  // A live socket belongs to someone else; a dead one is left over.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(probe);
    if (live) return core::Fail("unix socket in use");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return core::Fail(fmt::format("{} exists and is not a socket", path));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::Fail(core::ErrnoErr(errno, "socket", path));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    int e = errno;
    ::close(fd);
    return core::Fail(core::ErrnoErr(e, "bind", path));
  }
  // Owner only: the socket hands out the private key. Nobody can connect
  // before StartListening, so the mode is set before the first connection.
  struct stat own {};
  if (::chmod(path.c_str(), 0600) < 0 || ::lstat(path.c_str(), &own) < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return core::Fail(core::ErrnoErr(e, "chmod", path));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return core::Fail(core::ErrnoErr(e, "eventfd", path));
  }
  return std::unique_ptr<UAPIListener>(new UAPIListener(fd, wake, path, own.st_dev, own.st_ino));
}

core::Result<void> UAPIListener::StartListening() {
  if (::listen(fd_, 16) < 0) return core::Fail(core::ErrnoErr(errno, "listen", path_));
  return core::Ok();
}

UAPIListener::~UAPIListener() {
  Close();
  ::close(fd_);
  ::close(wake_);
}

core::Result<int> UAPIListener::Accept() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Fail(NetClosedErr());
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN) return core::Fail(core::ErrnoErr(errno, "accept", path_));
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    ::poll(p, 2, -1);
  }
}

void UAPIListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // A successor may have replaced a file it found dead; its socket stays.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

core::Result<std::unique_ptr<UAPIServer>> UAPIServer::Start(std::shared_ptr<Device> device, const std::string& dir,
                                                            const std::string& name) {
  auto l = UAPIListener::Listen(dir, name);
  if (!l) return std::unexpected(l.error());
  std::unique_ptr<UAPIServer> s(new UAPIServer(std::move(device), std::move(*l)));
  // Owner of the accept thread: this server; the destructor joins it.
  s->accept_ = std::thread([raw = s.get()] { raw->Run(); });
  return s;
}

void UAPIServer::Run() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c) {
      if (IsNetClosed(c.error())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::lock_guard lock(mu_);
    // Reap connections that ended.
    std::erase_if(conns_, [](Conn& k) {
      if (!k.finished->load()) return false;
      k.thread.join();
      ::close(k.fd);
      return true;
    });
    if (stopping_) {
      ::close(*c);
      return;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The handler gets its own descriptor and closes it; ours stays valid
    // for shutdown() until the thread is joined, so it is never a reused number.
    const int fd = *c, handler_fd = ::dup(fd);
    if (handler_fd < 0) {
      ::close(fd);
      continue;
    }
    conns_.push_back(Conn{fd, std::thread([dev = device_, fd, handler_fd, finished] {
                            dev->IpcHandle(handler_fd);
                            ::shutdown(fd, SHUT_RDWR);  // the peer sees the end now, not at reaping
                            *finished = true;
                          }),
                          finished});
  }
}

UAPIServer::~UAPIServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& k : conns_) ::shutdown(k.fd, SHUT_RDWR);
  }
  listener_->Close();
  accept_.join();
  for (auto& k : conns_) {
    k.thread.join();
    ::close(k.fd);
  }
}

}  // namespace zanthera::platform::wireguard
