/*
 * Keeps the configuration, handshake and sessions of one remote peer and takes them down again
 * when it stops. A finished handshake enters through BeginSession, which makes the session known
 * to the device by its local index and places it in the rotation; on the responder's side
 * ReceivedWithKeypair completes the move once data arrives. A session that leaves the rotation
 * here has its index removed from the device first, so the two must be changed together.
 */
#include "platform/wireguard/peer.h"

#include "platform/wireguard/device.h"

namespace zanthera::platform::wireguard {

Peer::Peer(Device* device, const Key& public_key)
    : device_(device), public_key_(public_key), inbound(device->PeerQueueSize()) {
  for (size_t i = 0; i < device->PeerLanes(); ++i) {
    outbound_.push_back(std::make_unique<OrderedQueue>(device->PeerQueueSize()));
    writes_.push_back(std::make_unique<WriteLane>(device->PeerQueueSize()));
    writes_.back()->token.kind = Element::Kind::kWrite;
    writes_.back()->token.offset = i;  // the token's lane
  }
  handshake_.remote_static = public_key;
  cookies_.Init(public_key);
}

Peer::~Peer() = default;  // the handshake wipes its keys

void Peer::SetPresharedKey(const Key& psk) {
  std::lock_guard lock(handshake_mu_);
  handshake_.preshared_key = psk;
}

Key Peer::PresharedKey() {
  std::lock_guard lock(handshake_mu_);
  return handshake_.preshared_key;
}

// Without an identity, or when the exchange fails, the stored secret is overwritten, so that none
// from an earlier key lingers.
void Peer::SetStaticSecret(const StaticIdentity& self) {
  std::lock_guard lock(handshake_mu_);
  if (!self.present || !SharedSecret(handshake_.precomputed_static_static, self.private_key, public_key_))
    handshake_.precomputed_static_static.fill(0);
}

void Peer::SetEndpoint(EndpointPtr ep) {
  std::lock_guard lock(endpoint_mu_);
  endpoint_ = std::move(ep);
}

EndpointPtr Peer::GetEndpoint() {
  std::lock_guard lock(endpoint_mu_);
  return endpoint_;
}

void Peer::UpdateEndpointFromPacket(const EndpointPtr& ep) {
  if (!ep) return;
  std::lock_guard lock(endpoint_mu_);
  // Roaming: the last authenticated packet's sender is where replies go.
  if (endpoint_.get() != ep.get()) endpoint_ = ep;
}

void Peer::SetPersistentKeepalive(uint16_t seconds) {
  const uint16_t old = keepalive_interval_.exchange(seconds);
  // A newly enabled keepalive on a running peer goes out at once, as the
  // interval starts from the last packet and there may have been none.
  if (old == 0 && seconds != 0 && running_.load() && device_->IsUp()) SendKeepalive();
}

void Peer::Start() {
  // Only the call that turns the flag on goes further, so a second Start leaves a handshake in
  // progress alone.
  if (running_.exchange(true)) return;
  {
    std::lock_guard lock(handshake_mu_);
    handshake_.Clear();
    handshake_.last_sent_handshake.reset();
  }
  timers.handshake_attempts = 0;
  timers.need_another_keepalive = false;
  timers.sent_last_minute_handshake = false;
  if (keepalive_interval_.load() != 0) SendKeepalive();
}

void Peer::Stop() {
  if (!running_.exchange(false)) return;
  timers.StopAll();
  DropStaged();
  ZeroKeyMaterial();
}

void Peer::ClearHandshake(bool forget_rate_limit) {
  std::lock_guard lock(handshake_mu_);
  if (handshake_.local_index != 0) device_->RemoveIndex(handshake_.local_index);
  handshake_.Clear();
  if (forget_rate_limit) handshake_.last_sent_handshake.reset();
}

void Peer::ZeroKeyMaterial() {
  ClearHandshake(false);
  std::lock_guard lock(keypairs_mu_);
  ZeroKeypairsLocked();
}

void Peer::Remove() {
  removed_ = true;
  Stop();
}

void Peer::DropKeypairIndex(const std::shared_ptr<Keypair>& kp) {
  if (kp) device_->RemoveIndex(kp->local_index);
}

void Peer::ZeroKeypairsLocked() {
  DropKeypairIndex(previous_);
  DropKeypairIndex(current_);
  DropKeypairIndex(next_);
  previous_.reset();
  current_.reset();
  next_.reset();
}

void Peer::DropStaged() {
  std::deque<Element*> dropped;
  {
    std::lock_guard lock(staged_mu_);
    // Swapping the queue out keeps the lock short and lets the elements go back to the pool
    // outside it; the device's total drops by the same count while the lock is held.
    dropped.swap(staged_);
    device_->StagedTotal().fetch_sub(dropped.size(), std::memory_order_relaxed);
  }
  for (Element* e : dropped) device_->Pool().Put(e);
}

std::shared_ptr<Keypair> Peer::CurrentKeypair() {
  std::lock_guard lock(keypairs_mu_);
  return current_;
}

void Peer::ExpireCurrentKeypairs() {
  ClearHandshake(true);
  std::lock_guard lock(keypairs_mu_);
  // Uses up the send counters instead of dropping the sessions, which leaves their receive keys,
  // their indices and the previous session in place.
  if (current_) current_->send_nonce.store(kRejectAfterMessages);
  if (next_) next_->send_nonce.store(kRejectAfterMessages);
}

void Peer::BeginSession(const SessionKeys& keys) {
  auto kp = std::make_shared<Keypair>();
  kp->send = keys.send;
  kp->recv = keys.recv;
  kp->is_initiator = keys.is_initiator;
  kp->created = core::MonoNow();
  kp->local_index = keys.local_index;
  kp->remote_index = keys.remote_index;
  // The index is registered before the rotation, so the device can already match it when the
  // session becomes visible. shared_from_this requires the peer to be owned by a shared_ptr.
  device_->SetIndexKeypair(kp->local_index, shared_from_this(), kp);
  std::lock_guard lock(keypairs_mu_);
  // With previous A, current B and no next, a new initiator session D leaves previous B and
  // current D. With a waiting next C, both A and B go, leaving previous C and current D.
  if (kp->is_initiator) {
    if (next_) {
      // A responder session never confirmed: it becomes the previous one so
      // late data on it still decrypts.
      DropKeypairIndex(previous_);
      previous_ = std::move(next_);
      DropKeypairIndex(current_);
    } else {
      DropKeypairIndex(previous_);
      previous_ = std::move(current_);
    }
    current_ = std::move(kp);
  } else {
    // The new session waits as next until the first data on it; the
    // previous one goes now, so that at most three are ever live.
    DropKeypairIndex(next_);
    next_ = std::move(kp);
    DropKeypairIndex(previous_);
    previous_.reset();
  }
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  std::lock_guard lock(keypairs_mu_);
  // Only the first data on the waiting session rotates; later calls with it find next_ moved on
  // and get false. From previous A, current B and next C, this leaves previous B and current C.
  if (!next_ || next_ != kp) return false;
  DropKeypairIndex(previous_);
  previous_ = std::move(current_);
  current_ = std::move(next_);
  return true;
}

}  // namespace zanthera::platform::wireguard
