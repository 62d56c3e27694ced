// The outbound pipeline.
//
//   1. TUN reader (one task): reads a batch of packets (with offloads, one
//      super-packet cut into wire-sized packets) into elements at the
//      transport-header offset, finds each packet's peer by destination in
//      the allowed-IPs table, stages it on the peer; each peer of the batch
//      then sends once.                                     (device.cpp)
//   2. SendStaged (the reader, or whoever finished a handshake): takes the
//      current session; under the staged lock gives each packet the next
//      nonce and appends it to the peer's outbound lane of its flow
//      (FlowHash), then to the crypto queue. Same lock, same order: nonces
//      rise along each lane. A full lane holds the reader back (bounded by
//      kQueueWaitLimit) rather than dropping.
//      Without a usable session the packets wait and a handshake starts.
//      A worker that rotates a session in (the inbound flush, receive.cpp)
//      never waits for the staged lock: its holder may be waiting for a lane
//      that worker would flush. It asks the holder to go once more instead.
//   3. Crypto workers (many, in parallel): pad, seal in place, mark done.
//   4. The one flusher of each lane (asked once per worker batch): sends the
//      done head of the lane, in order, in batches, to the peer's endpoint;
//      the UDP bind turns runs of equal sizes into one segmented send. The
//      lanes of one peer send in parallel.
//
// Packets of one flow leave in the order they were read, however many
// workers sealed them. Across lanes nonces go out of order by at most
// kMaxNonceSpread: a lane held up that far behind holds the others back,
// so the receiver's replay window always covers the spread.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/wireguard/device.h"
#include "platform/wireguard/offload.h"
#include "platform/wireguard/peer.h"

namespace zanthera::platform::wireguard {

static_assert(kMaxNonceSpread + kMaxBatchSize < ReplayFilter::kWindowSize,
              "a lane's packets must stay inside the receiver's replay window");

void Peer::StagePackets(std::span<Element* const> es) {
  std::array<Element*, kMaxBatchSize> dropped;
  size_t n_dropped = 0;
  while (!es.empty()) {
    const auto chunk = es.first(std::min(es.size(), dropped.size() - n_dropped));
    es = es.subspan(chunk.size());
    {
      std::lock_guard lock(staged_mu_);
      for (Element* e : chunk) {
        if (staged_.size() >= kMaxStagedPackets) {
          dropped[n_dropped++] = staged_.front();
          staged_.pop_front();
        } else {
          device_->StagedTotal().fetch_add(1, std::memory_order_relaxed);
        }
        staged_.push_back(e);
      }
    }
    if (n_dropped > 0) {
      device_->MutableStats().staged_dropped += n_dropped;
      device_->Pool().PutBatch(std::span(dropped.data(), n_dropped));
      n_dropped = 0;
    }
  }
}

void Peer::KeepStagedWithinBudget() {
  std::vector<Element*> dropped;
  {
    std::lock_guard lock(staged_mu_);
    auto& total = device_->StagedTotal();
    while (!staged_.empty() && total.load(std::memory_order_relaxed) > kMaxStagedTotal) {
      dropped.push_back(staged_.front());
      staged_.pop_front();
      total.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  device_->MutableStats().staged_dropped += dropped.size();
  for (Element* e : dropped) device_->Pool().Put(e);
}

void Peer::SendKeepalive() {
  {
    std::lock_guard lock(staged_mu_);
    if (!staged_.empty()) {
      // Queued data will carry the same news.
    } else if (Element* e = device_->Pool().TryGet()) {
      e->offset = kMessageTransportHeaderSize;
      e->size = 0;
      staged_.push_back(e);
      device_->StagedTotal().fetch_add(1, std::memory_order_relaxed);
    }
  }
  SendStaged();
}

void Peer::SendStaged(bool may_wait) {
  while (SendStagedOnce(may_wait)) {
  }
}

bool Peer::SendStagedOnce(bool may_wait) {
  if (!running_.load(std::memory_order_acquire) || !device_->IsUp()) return false;
  std::shared_ptr<Keypair> kp = CurrentKeypair();
  const core::MonoTime now = core::MonoNow();
  if (!kp || kp->send_nonce.load(std::memory_order_relaxed) >= kRejectAfterMessages ||
      now - kp->created >= kRejectAfterTime) {
    // These packets wait; peers without sessions share a bounded budget.
    KeepStagedWithinBudget();
    SendHandshakeInitiation(false);
    return false;
  }
  std::shared_ptr<Peer> self = shared_from_this();
  uint64_t last_nonce = 0;
  bool exhausted = false;
  const size_t lanes = outbound_.size();
  // Numbered in batches under the lock, each batch split by lane (order kept
  // within each), appended to the lanes and handed to the workers lane by
  // lane: a lane that is full holds the producer back while the others'
  // packets are already being sealed.
  std::array<Element*, kMaxBatchSize> chunk;
  std::array<std::array<Element*, kMaxBatchSize>, kMaxPeerLanes> by_lane;
  std::array<size_t, kMaxPeerLanes> in_lane{};
  std::vector<Element*> dropped;  // a lane stayed full
  bool again = false;
  {
    // A worker must not wait for a turn that may be waiting for it (below,
    // for a lane it would flush): it asks for another turn instead, which
    // sends what it staged or rotated in, with the session current then.
    HandoffLock::Turn turn = may_wait ? staged_mu_.Take() : staged_mu_.TakeOrAsk();
    if (!turn) return false;
    while (!staged_.empty() && !exhausted) {
      size_t n = std::min(staged_.size(), chunk.size());
      if (may_wait && lanes > 1) {
        // No lane may fall further behind than the receiver's window
        // reaches: a lane whose oldest packet of this session is that far
        // behind the numbers about to be handed out holds the others back
        // until it moves. One that does not move within the bound is taken
        // for gone: what it holds by then is waited for no more (one wait
        // per stall, as a full queue's).
        const uint64_t upto = kp->send_nonce.load(std::memory_order_relaxed) + n;
        if (spread_given_up_serial_ != kp->serial) spread_given_up_below_ = 0;
        if (upto > kMaxNonceSpread) {
          const uint64_t below = upto - kMaxNonceSpread;
          for (auto& lane : outbound_)
            if (!lane->WaitForHeadFrom(kp.get(), spread_given_up_below_, below, kQueueWaitLimit,
                                       &device_->MutableStats().outbound_queue_waits)) {
              spread_given_up_serial_ = kp->serial;
              spread_given_up_below_ = below;
              break;
            }
        }
      }
      uint64_t nonce = kp->send_nonce.fetch_add(n, std::memory_order_relaxed);
      if (nonce >= kRejectAfterMessages || n > kRejectAfterMessages - nonce) {
        // The session's last numbers: what they do not cover waits.
        kp->send_nonce.store(kRejectAfterMessages);
        n = nonce >= kRejectAfterMessages ? 0 : static_cast<size_t>(kRejectAfterMessages - nonce);
        exhausted = true;
      }
      if (n == 0) break;
      for (size_t i = 0; i < n; ++i) {
        Element* e = staged_.front();
        staged_.pop_front();
        e->nonce = nonce++;
        e->keypair = kp;
        e->peer = self;
        e->kind = Element::Kind::kEncrypt;
        chunk[i] = e;
      }
      device_->StagedTotal().fetch_sub(n, std::memory_order_relaxed);
      last_nonce = nonce - 1;
      in_lane.fill(0);
      for (size_t i = 0; i < n; ++i) {
        Element* e = chunk[i];
        const size_t lane = lanes == 1 ? 0 : FlowHash({e->data(), e->size}) % lanes;
        by_lane[lane][in_lane[lane]++] = e;
      }
      for (size_t l = 0; l < lanes; ++l) {
        if (in_lane[l] == 0) continue;
        const std::span<Element* const> es(by_lane[l].data(), in_lane[l]);
        const size_t queued = may_wait ? outbound_[l]->PushBatchWaiting(es, kQueueWaitLimit,
                                                                        &device_->MutableStats().outbound_queue_waits)
                                       : outbound_[l]->TryPushBatch(es);
        dropped.insert(dropped.end(), es.begin() + queued, es.end());
        device_->Crypto().PushBatch(es.first(queued));
      }
    }
    again = turn.Release();
  }
  device_->MutableStats().outbound_queue_full += dropped.size();
  device_->Pool().PutBatch(dropped);
  // Either side renews a session that carried REKEY_AFTER_MESSAGES; only the
  // initiator renews by age.
  if (exhausted || last_nonce > kRekeyAfterMessages || (kp->is_initiator && now - kp->created >= kRekeyAfterTime))
    SendHandshakeInitiation(false);
  return again;
}

void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!running_.load() || !device_->IsUp()) return;
  if (!is_retry) timers.handshake_attempts = 0;
  std::array<uint8_t, kMessageInitiationSize> msg;
  const core::MonoTime now = core::MonoNow();
  {
    std::lock_guard lock(handshake_mu_);
    if (handshake_.last_sent_handshake && now - *handshake_.last_sent_handshake < kRekeyTimeout) return;
    handshake_.last_sent_handshake = now;
    const StaticIdentity self = device_->Identity();
    if (handshake_.local_index != 0) device_->RemoveIndex(handshake_.local_index);
    const uint32_t index = device_->NewIndex(shared_from_this());
    if (!CreateInitiation(self, handshake_, index, core::WallNow(), msg)) {
      device_->RemoveIndex(index);
      handshake_.local_index = 0;
      return;
    }
  }
  cookies_.AddMacs(msg);
  EndpointPtr ep = GetEndpoint();
  TimersHandshakeInitiated();  // a missing endpoint is retried like a lost message
  if (!ep) return;
  const std::span<const uint8_t> one[] = {msg};
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  if (auto r = device_->SendToEndpoint(one, ep); !r) {
    device_->Log().Verbosef("send handshake initiation to {}: {}", ep->DstToString(), r.error().Message());
    return;
  }
  tx_bytes += msg.size();
}

void Peer::FlushOutbound(std::span<Element*> batch) {
  std::array<std::span<const uint8_t>, kMaxBatchSize> bufs;
  size_t n = 0, bytes = 0;
  bool data = false;
  for (Element* e : batch) {
    if (!e->ok) continue;
    bufs[n++] = {e->data(), e->size};
    bytes += e->size;
    data |= e->size > kMessageKeepaliveSize;
  }
  EndpointPtr ep = GetEndpoint();
  if (n > 0 && ep && !removed_.load()) {
    // The timers hear of the send before the packets leave: the answer can
    // come back before the send returns, and what it arms (a keepalive) or
    // cancels (a new handshake) must not be undone by news of the send.
    TimersAnyAuthenticatedPacketTraversal();
    TimersAnyAuthenticatedPacketSent();
    if (data) TimersDataSent();
    if (auto r = device_->SendToEndpoint(std::span(bufs.data(), n), ep); r) {
      tx_bytes += bytes;
    } else if (!r.error().Is(core::NetClosed())) {
      device_->Log().Verbosef("send to {}: {}", ep->DstToString(), r.error().Message());
    }
  }
  device_->Pool().PutBatch(batch);
}

// Runs on a crypto worker.
void EncryptElement(Element* e, int mtu) {
  const size_t len = e->size;
  size_t padded = (len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (mtu > 0) {
    const size_t m = static_cast<size_t>(mtu);
    size_t last = len > m ? len % m : len;
    padded = (last + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
    if (padded > m) padded = m;
    padded += len - last;
  }
  if (e->offset != kMessageTransportHeaderSize || padded + kAuthTagSize + e->offset > e->buffer.size()) {
    e->ok = false;
    return;
  }
  uint8_t* body = e->buffer.data() + kMessageTransportHeaderSize;
  // What the TUN reader left of the checksum is done here, where the bytes
  // are about to be read for sealing anyway.
  if (!FinishChecksum({body, len}, e->checksum)) {
    e->ok = false;
    return;
  }
  std::memset(body + len, 0, padded - len);
  uint8_t* hdr = e->buffer.data();
  hdr[0] = kMessageTransportType;
  hdr[1] = hdr[2] = hdr[3] = 0;
  WriteLE32(hdr + msg::kTransportReceiver, e->keypair->remote_index);
  WriteLE64(hdr + msg::kTransportCounter, e->nonce);
  AeadSeal(std::span<uint8_t>(body, padded + kAuthTagSize), e->keypair->send, e->nonce, {body, padded}, {});
  e->offset = 0;
  e->size = kMessageTransportHeaderSize + padded + kAuthTagSize;
  e->ok = true;
}

}  // namespace zanthera::platform::wireguard
