// The text of the control protocol: set and get operations on a device.
// The socket that carries them is in uapi_server.cpp.

#include "platform/wireguard/uapi.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/format.h"
#include "core/ip.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/peer.h"

namespace zanthera::platform::wireguard {

// Applies and prints a device's configuration as lines of key=value text. A request enters at
// IpcReply, which splits the operation line from the body and hands the work to IpcSet or IpcGet.
// IpcSet holds state_mu_ for the whole text and drives the helpers named Locked, which take the
// narrower identity_mu_ and peers_mu_ themselves. Failures travel as an Err carrying an errno
// code, which ErrnoLine turns into the end of the reply. Lines take effect as they are parsed, so
// a failing line leaves the ones before it applied.
core::Err IpcErr(int code, std::string message) { return core::Err::WithPayload(std::move(message), IpcError{code}); }

// An error without an IpcError payload is reported as EIO, so a failure never lacks a code.
int IpcErrorCode(const core::Err& err) {
  if (const IpcError* e = err.Find<IpcError>()) return e->code;
  return EIO;
}

// The empty line ends the reply: EINVAL, 22 on Linux, gives "errno=-22" and a blank line.
std::string ErrnoLine(const core::Err& err) { return fmt::format("errno=-{}\n\n", IpcErrorCode(err)); }

// ---- The set operation ----

core::Result<void> Device::SetPrivateKeyLocked(const Key& key) {
  // An all-zero key clears the identity: `next` then stays not present.
  StaticIdentity next;
  if (!IsZero(key)) {
    next.private_key = key;
    next.public_key = PublicKeyOf(key);
    next.present = true;
  }
  {
    std::unique_lock lock(identity_mu_);
    // Setting the same key again must stop here, or the loop below would expire the keypairs of
    // every peer for nothing.
    if (identity_.present == next.present && ConstantTimeEqual(identity_.private_key, next.private_key))
      return core::Ok();
    identity_ = next;
  }
  cookie_checker_.Init(next.public_key);
  // A peer with our own new public key cannot be talked to: drop it.
  if (next.present) RemovePeerLocked(next.public_key);
  // The snapshot is taken after the removal above, so it holds only peers that stay. Each gets the
  // new identity before its current keypairs, made under the old one, are expired.
  for (auto& p : PeersSnapshot()) {
    p->SetStaticSecret(next);
    p->ExpireCurrentKeypairs();
  }
  return core::Ok();
}

// The caller must have checked that no peer has this key, as IpcSet does with LookupPeer: a second
// insert would replace the slot in peers_ but leave the older entry in peer_order_.
std::shared_ptr<Peer> Device::NewPeerLocked(const Key& pub) {
  auto peer = std::make_shared<Peer>(this, pub);
  peer->SetStaticSecret(Identity());
  {
    std::unique_lock lock(peers_mu_);
    // The slot keeps the position in peer_order_, so that RemovePeerLocked can erase the entry
    // without a search.
    auto order = peer_order_.insert(peer_order_.end(), peer);
    peers_[pub] = PeerSlot{peer, order};
  }
  if (up_.load()) peer->Start();
  return peer;
}

// An unknown key is no error, which lets SetPrivateKeyLocked call this without looking first.
void Device::RemovePeerLocked(const Key& pub) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock lock(peers_mu_);
    auto it = peers_.find(pub);
    if (it == peers_.end()) return;
    // This reference keeps the peer alive once both containers have dropped it; the two calls
    // after the lock still need it.
    peer = it->second.peer;
    peer_order_.erase(it->second.order);
    peers_.erase(it);
  }
  allowed_ips_.RemoveByPeer(peer.get());
  peer->Remove();
}

void Device::RemoveAllPeersLocked() {
  // Works on a snapshot because each removal changes the containers.
  for (auto& p : PeersSnapshot()) RemovePeerLocked(p->PublicKey());
}

// The text starts at device level. The first public_key line switches to peer sections and nothing
// switches back, so a device key such as listen_port after it fails as an invalid peer key.
core::Result<void> Device::IpcSet(std::string_view text) {
  std::lock_guard lock(state_mu_);
  if (closed_) return core::Fail(IpcErr(EIO, "device closed"));
  std::shared_ptr<Peer> peer;  // the peer section being applied; null for none or ignored
  bool in_peer = false, created = false;
  size_t pos = 0;
  // The bound is inclusive, yet a last line without a newline ends the loop: for "a=1", nl becomes
  // 3 and pos 4, past the size of 3. After a final newline one more pass sees an empty line and
  // skips it.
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
      // Read again for each section, so a private_key line earlier in the same text already
      // counts.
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
        // Wiped before the result is checked, so the error return does not skip it.
        Wipe(*k);
        ZA_RETURN_IF_ERROR(std::move(set));
        log_.Verbosef("private key updated");
      } else if (key == "listen_port") {
        auto parsed = core::ParseDecimal<uint16_t>(value);
        if (!parsed) return core::Fail(IpcErr(EINVAL, "failed to parse listen_port"));
        uint16_t port = *parsed;
        // An unchanged port on a running device keeps its bind; while the device is down,
        // BindUpdateLocked is called even for the same port.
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
        // Kept while the device is down too, but handed to the bind here only when it is up.
        fwmark_ = mark;
        if (up_.load()) {
          if (auto r = bind_->SetMark(mark); !r)
            return core::Fail(core::Err::WithPayload(fmt::format("failed to update fwmark: {}", r.error().Message()),
                                                     IpcError{EADDRINUSE}, {r.error()}));
        }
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
      // The public_key line has already created a missing peer, so that is undone here. A peer
      // that existed before the section is left alone.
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
      // Outside the check for a peer, so the key of an ignored section is wiped as well.
      Wipe(*k);
    } else if (key == "endpoint") {
      auto ep = bind_->ParseEndpoint(value);
      if (!ep)
        return core::Fail(core::Err::WithPayload(
            fmt::format("failed to set endpoint {}: {}", value, ep.error().Message()), IpcError{EINVAL}, {ep.error()}));
      if (peer) peer->SetEndpoint(*ep);
    } else if (key == "persistent_keepalive_interval") {
      auto secs = core::ParseDecimal<uint16_t>(value);
      if (!secs) return core::Fail(IpcErr(EINVAL, "failed to set persistent keepalive interval"));
      if (peer) peer->SetPersistentKeepalive(*secs);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return core::Fail(IpcErr(EINVAL, "failed to replace allowedips, invalid value"));
      // Only the peer's prefixes go; allowed_ip lines after this one build the new set, while any
      // before it in the section are lost.
      if (peer) allowed_ips_.RemoveByPeer(peer.get());
    } else if (key == "allowed_ip") {
      auto prefix = core::IPPrefix::Parse(value);
      if (!prefix)
        return core::Fail(IpcErr(EINVAL, fmt::format("failed to set allowed ip: {}", prefix.error().Message())));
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

namespace {
// Whether `text` is "a.b.c.d:port" or "[v6]:port" with a numeric address.
bool NumericEndpoint(std::string_view text) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so n is at most 65535 before the next multiplication and cannot
    // overflow however long the port is.
    if (n > 65535) return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // An address with a zone, such as fe80::1%eth0, does not count as numeric.
    if (host.find('%') != std::string_view::npos) return false;
    auto ip = core::IPAddr::Parse(host);
    return ip && ip->Is6();
  }
  auto ip = core::IPAddr::Parse(host);
  // Without brackets only IPv4 passes: "::1:80" splits into host "::1" and port 80 and is refused.
  return ip && ip->Is4();
}
}  // namespace

core::Result<std::string> Device::IpcGet(GetReader reader) {
  // No state lock: each value is read under its own short lock, so a set can
  // go ahead while a long listing is built.
  //
  // Everything but the keys is formatted first, so that the reply is
  // allocated once at its full size (and room for the closing errno line)
  // and the keys are written into it once: a reply that grew would leave
  // copies of them in freed memory.
  auto format = []<class... Args>(std::string& to, fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(to), f, std::forward<Args>(args)...);
  };
  constexpr std::string_view kPrivateKey = "private_key=", kPresharedKey = "preshared_key=";
  // Two hex digits for each byte and the newline: 65 characters for a 32-byte key.
  constexpr size_t kHexKeyLine = 2 * kKeySize + 1;
  const auto peers = PeersSnapshot();
  const StaticIdentity self = Identity();
  std::string head;
  const uint16_t port = bound_port_.load();
  if (port != 0 && up_.load()) format(head, "listen_port={}\n", port);
  if (const uint32_t mark = fwmark_.load(); mark != 0) format(head, "fwmark={}\n", mark);
  size_t total = kIpcReplyTail + head.size() + (self.present ? kPrivateKey.size() + kHexKeyLine : 0);
  std::vector<std::string> public_lines(peers.size()), rest(peers.size());  // around each preshared key
  for (size_t i = 0; i < peers.size(); ++i) {
    Peer& p = *peers[i];
    format(public_lines[i], "public_key={}\n", KeyToHex(p.PublicKey()));
    std::string& r = rest[i];
    r += "protocol_version=1\n";
    if (auto ep = p.GetEndpoint()) {
      std::string text = ep->DstToString();
      // Other readers than kProgram get no endpoint line at all when the text is not a numeric
      // address and port.
      if (reader == GetReader::kProgram || NumericEndpoint(text)) format(r, "endpoint={}\n", text);
    }
    const int64_t ns = p.last_handshake_unix_ns.load();
    // 1,500,000,000 ns is printed as 1 second and 500,000,000 nanoseconds.
    format(r, "last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", ns / 1'000'000'000, ns % 1'000'000'000);
    format(r, "tx_bytes={}\nrx_bytes={}\n", p.tx_bytes.load(), p.rx_bytes.load());
    format(r, "persistent_keepalive_interval={}\n", p.PersistentKeepalive());
    for (const auto& prefix : allowed_ips_.EntriesForPeer(&p)) format(r, "allowed_ip={}\n", prefix.String());
    // Must count exactly what the last loop appends for a peer. A line added there but not here
    // could make `out` outgrow its reservation.
    total += public_lines[i].size() + kPresharedKey.size() + kHexKeyLine + r.size();
  }

  std::string out;
  out.reserve(total);
  auto key_line = [&out](std::string_view name, const Key& key) {
    std::string hex = KeyToHex(key);
    out += name;
    out += hex;
    out += '\n';
    // The hex text is a second copy of the key, so it is wiped once appended.
    WipeString(hex);
  };
  if (self.present) key_line(kPrivateKey, self.private_key);
  out += head;
  for (size_t i = 0; i < peers.size(); ++i) {
    out += public_lines[i];
    Key psk = peers[i]->PresharedKey();
    key_line(kPresharedKey, psk);
    Wipe(psk);
    out += rest[i];
  }
  return out;
}

// ---- One request ----

std::string Device::IpcReply(std::string_view request) {
  const size_t nl = request.find('\n');
  // Without a newline nl is npos, so the whole request is the operation and the body is empty.
  const std::string_view op = request.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : request.substr(nl + 1);
  if (op == "get=1") {
    // The lines of a get request carry nothing.
    auto text = IpcGet(GetReader::kControlSocket);
    if (!text) return ErrnoLine(text.error());
    *text += "errno=0\n\n";  // within the room IpcGet left (kIpcReplyTail)
    // The move hands over the buffer itself; returning *text would copy the reply, keys included.
    return std::move(*text);
  }
  if (op == "set=1") {
    auto r = IpcSet(body);
    if (r) return "errno=0\n\n";
    // The message goes to the log only; the client gets just the number.
    log_.Errorf("UAPI set: {}", r.error().Message());
    return ErrnoLine(r.error());
  }
  log_.Errorf("UAPI: invalid operation");
  return ErrnoLine(IpcErr(EINVAL, "invalid operation"));
}

}  // namespace zanthera::platform::wireguard
