// The inbound pipeline.
//
//   1. Receive tasks (one per bind receive function): read a batch of
//      messages into elements. Handshake messages (types 1-3) are copied to
//      the handshake queue; transport data is checked for length, session
//      index, session age and counter range, appended to the session's
//      peer's ordered inbound queue and to the crypto queue.
//   2. Crypto workers: open in place, mark done.
//   3. The one flusher of the peer's queue, in arrival order: drops what did
//      not authenticate, checks the replay window, rotates in a waiting
//      session, roams the endpoint, runs the timers, checks the inner
//      packet's source against the peer's allowed IPs and appends each
//      packet to the write lane of its flow (FlowHash), marked done, with
//      the lane's token to the crypto queue.
//   3b. A worker that pops a lane's token flushes the lane: writes its
//      packets, in order, to the TUN device. Lanes write in parallel, so
//      one peer's flows reach the host on as many threads as they need.
//   4. The handshake worker: mac1 first (cheap, keyed by our public key);
//      under load a valid mac2 is demanded and a cookie reply sent instead of
//      any public-key work; then the Noise step.
//
// A full queue holds its producer back (bounded by kQueueWaitLimit): the
// receive task waits for the peer's queue, the flusher for a write lane.

#include <array>
#include <cstring>
#include <vector>

#include "platform/wireguard/device.h"
#include "platform/wireguard/offload.h"
#include "platform/wireguard/peer.h"

namespace zanthera::platform::wireguard {

void Device::RunReceiver(ReceiveFunc recv) {
  size_t batch = bind_->BatchSize();
  if (batch == 0 || batch > kMaxBatchSize) batch = kMaxBatchSize;
  std::vector<Element*> elems(batch, nullptr);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  std::vector<Element*> opening(batch);  // transport data for the workers, per batch
  size_t n_opening = 0;
  std::vector<size_t> run_slot;  // where each of `run` sits in `elems`
  run_slot.reserve(batch);
  auto release = [&] {
    for (Element*& e : elems) {
      pool_.Put(e);
      e = nullptr;
    }
  };
  int errors = 0;
  // A run of transport data for one peer, queued under one lock.
  std::vector<Element*> run;
  run.reserve(batch);
  Peer* run_peer = nullptr;
  auto queue_run = [&] {
    if (run.empty()) return;
    size_t queued = run_peer->inbound.TryPushBatch(run);
    if (queued < run.size()) {
      // The peer's queue is full: its earlier packets go to the workers
      // first (the queue drains only through them), then the reader waits
      // for room, holding the socket back instead of dropping.
      crypto_.PushBatch(std::span(opening.data(), n_opening));
      n_opening = 0;
      queued += run_peer->inbound.PushBatchWaiting(std::span(run).subspan(queued), kQueueWaitLimit,
                                                   &stats_.inbound_queue_waits);
    }
    stats_.inbound_queue_full += run.size() - queued;
    for (size_t k = queued; k < run.size(); ++k) run[k]->Reset();
    // Queued ones are the pipeline's now; the others stay in `elems`.
    for (size_t k = 0; k < queued; ++k) {
      opening[n_opening++] = run[k];
      elems[run_slot[k]] = nullptr;
    }
    run.clear();
    run_slot.clear();
  };
  while (up_.load()) {
    if (!pool_.Refill(elems)) {
      release();
      return;
    }
    for (size_t i = 0; i < batch; ++i) bufs[i] = {elems[i]->buffer.data(), elems[i]->buffer.size()};
    auto r = recv(bufs, sizes, eps);
    if (!r) {
      if (r.error().Is(core::NetClosed())) break;
      // A failing transport is retried, slower after repeated failures.
      log_.Errorf("receive: {}", r.error().Message());
      if (!done_ctx_.SleepFor(std::chrono::milliseconds(std::min(10 << std::min(errors++, 6), 1000)))) break;
      continue;
    }
    errors = 0;
    const core::MonoTime now = core::MonoNow();
    n_opening = 0;
    // Messages of one session come in runs: its index is looked up once.
    uint32_t last_index = 0;
    IndexEntry entry;
    for (size_t i = 0; i < *r; ++i) {
      Element* e = elems[i];
      const size_t size = sizes[i];
      const uint8_t* p = e->buffer.data();
      if (size < 4) {
        ++stats_.truncated;
        continue;
      }
      // The type is 32 bits on the wire: one byte of type, three reserved
      // zero bytes.
      const uint32_t type = ReadLE32(p);
      if (type > kMessageTransportType || type == 0) {
        ++stats_.unknown_type;
        continue;
      }
      if (type != kMessageTransportType) {
        const size_t want = type == kMessageInitiationType    ? kMessageInitiationSize
                            : type == kMessageResponseType    ? kMessageResponseSize
                            : type == kMessageCookieReplyType ? kMessageCookieReplySize
                                                              : 0;
        if (want == 0) continue;
        if (size != want) {
          ++stats_.truncated;
          continue;
        }
        std::vector<uint8_t> copy(p, p + size);
        bool queued = false, load = false;
        {
          std::lock_guard lock(hs_mu_);
          if (!hs_closed_ && hs_queue_.size() < kMaxHandshakeQueue) {
            hs_queue_.emplace_back(std::move(copy), eps[i]);
            queued = true;
            load = hs_queue_.size() >= kUnderLoadQueueSize;
          }
        }
        if (load) {
          const auto until = now + kUnderLoadAfterTime;
          under_load_until_ = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
        }
        if (queued) hs_cv_.notify_one();
        continue;
      }
      if (size < kMessageKeepaliveSize) {
        ++stats_.truncated;
        continue;
      }
      const uint32_t index = ReadLE32(p + msg::kTransportReceiver);
      if (index != last_index || index == 0) {
        entry = IndexEntry{};
        if (!LookupIndex(index, entry)) entry = IndexEntry{};
        last_index = index;
      }
      if (!entry.keypair) {
        ++stats_.unknown_index;
        continue;
      }
      const uint64_t counter = ReadLE64(p + msg::kTransportCounter);
      if (now - entry.keypair->created >= kRejectAfterTime || counter >= kRejectAfterMessages) {
        ++stats_.unknown_index;
        continue;
      }
      e->offset = 0;
      e->size = size;
      e->nonce = counter;
      e->kind = Element::Kind::kDecrypt;
      e->keypair = entry.keypair;
      e->peer = entry.peer;
      e->endpoint = std::move(eps[i]);  // one reference less to count per packet
      if (entry.peer.get() != run_peer) {
        queue_run();
        run_peer = entry.peer.get();
      }
      run.push_back(e);
      run_slot.push_back(i);
    }
    queue_run();
    run_peer = nullptr;
    entry = IndexEntry{};
    crypto_.PushBatch(std::span(opening.data(), n_opening));
    for (size_t i = 0; i < *r; ++i) eps[i].reset();
  }
  release();
}

namespace {

// The length of the IP packet at the start of `plain` opened bytes (the
// rest is padding), or 0 when they do not hold a whole IPv4 or IPv6 packet.
size_t InnerPacketLength(const uint8_t* ip, size_t plain) {
  size_t len = 0, min = 0;
  if (plain >= 20 && (ip[0] >> 4) == 4) {
    len = size_t{ip[2]} << 8 | ip[3];
    min = 20;
  } else if (plain >= 40 && (ip[0] >> 4) == 6) {
    len = (size_t{ip[4]} << 8 | ip[5]) + 40;
    min = 40;
  } else {
    return 0;
  }
  return len > plain || len < min ? 0 : len;
}

}  // namespace

// Runs on a crypto worker. The inner packet's TCP or UDP checksum is checked
// here, while its bytes are still in this core's cache, for the TUN write
// that merges segments (and must not merge one whose checksum is wrong): it
// would read them cold on another core. Only the opened bytes themselves
// earn the mark: the AEAD proves they are what the peer sent, not that the
// checksum the packet came with is right.
void DecryptElement(Element* e) {
  uint8_t* body = e->buffer.data() + kMessageTransportOffsetContent;
  const size_t clen = e->size - kMessageTransportHeaderSize;
  e->ok = AeadOpen(std::span<uint8_t>(body, clen - kAuthTagSize), e->keypair->recv, e->nonce, {body, clen}, {});
  e->checksum_valid = false;
  if (!e->ok) return;
  const size_t len = InnerPacketLength(body, clen - kAuthTagSize);
  e->checksum_valid = len > 0 && TransportChecksumValid({body, len});
}

void Peer::FlushInbound(std::span<Element*> batch) {
  DeviceStats& stats = device_->MutableStats();
  const core::MonoTime now = core::MonoNow();
  const size_t lanes = writes_.size();
  // The good packets by write lane, in arrival order within each; the
  // others go back to the pool.
  std::array<std::array<Element*, kMaxBatchSize>, kMaxPeerLanes> by_lane;
  std::array<size_t, kMaxPeerLanes> in_lane{};
  std::array<Element*, kMaxBatchSize> rejected;
  size_t n_rejected = 0;
  // What is the same for every packet of a batch is done once: the session
  // rotation for each session seen, the roaming for each sender, the timers
  // (the data timer twice, as its second call notes another keepalive is
  // due), the allowed-IPs check for each inner source.
  const Keypair* checked_kp = nullptr;
  const Endpoint* roamed = nullptr;
  bool authenticated = false;
  int data_calls = 0;
  uint64_t bytes = 0;
  std::array<uint8_t, 16> last_src{};
  size_t last_src_len = 0;
  bool last_src_allowed = false;
  for (Element* e : batch) {
    const bool good = [&] {
      if (removed_.load()) return false;
      if (!e->ok) {
        ++stats.auth_failed;
        return false;
      }
      if (!e->keypair->replay.ValidateCounter(e->nonce, kRejectAfterMessages)) {
        ++stats.replayed;
        return false;
      }
      if (e->keypair.get() != checked_kp) {
        checked_kp = e->keypair.get();
        if (ReceivedWithKeypair(e->keypair)) {
          TimersHandshakeComplete();
          // This is a worker: it must not wait for the lanes it may drain,
          // nor for a reader that holds the staged lock while it waits for
          // them (that holder sends them instead).
          SendStaged(false);
        }
      }
      if (e->endpoint.get() != roamed) {
        roamed = e->endpoint.get();
        UpdateEndpointFromPacket(e->endpoint);
      }
      bytes += e->size;
      if (!authenticated) {
        authenticated = true;
        TimersAnyAuthenticatedPacketReceived();
        TimersAnyAuthenticatedPacketTraversal();
      }
      // The initiator renews a session that is about to be refused, once.
      if (e->keypair->is_initiator &&
          now - e->keypair->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout &&
          !timers.sent_last_minute_handshake.exchange(true))
        SendHandshakeInitiation(false);

      const size_t plain = e->size - kMessageTransportHeaderSize - kAuthTagSize;
      if (plain == 0) return false;  // keepalive
      if (data_calls < 2) {
        ++data_calls;
        TimersDataReceived();
      }
      const uint8_t* ip = e->buffer.data() + kMessageTransportOffsetContent;
      // The same length the worker checked the checksum over.
      const size_t len = InnerPacketLength(ip, plain);
      if (len == 0) {
        ++stats.truncated;
        return false;
      }
      const bool v4 = (ip[0] >> 4) == 4;
      const uint8_t* src = v4 ? ip + 12 : ip + 8;
      const size_t src_len = v4 ? 4 : 16;
      if (src_len != last_src_len || std::memcmp(src, last_src.data(), src_len) != 0) {
        last_src_allowed = device_->Routes().Lookup(src, src_len) == this;
        std::memcpy(last_src.data(), src, src_len);
        last_src_len = src_len;
      }
      if (!last_src_allowed) {
        ++stats.disallowed_source;
        return false;
      }
      e->offset = kMessageTransportOffsetContent;
      e->size = len;  // drops the padding
      return true;
    }();
    if (!good) {
      rejected[n_rejected++] = e;
      continue;
    }
    const size_t lane = lanes == 1 ? 0 : FlowHash({e->data(), e->size}) % lanes;
    by_lane[lane][in_lane[lane]++] = e;
  }
  rx_bytes += bytes;
  device_->Pool().PutBatch(std::span(rejected.data(), n_rejected));
  for (size_t l = 0; l < lanes; ++l)
    if (in_lane[l] > 0) QueueWrites(l, std::span(by_lane[l].data(), in_lane[l]));
}

void Peer::QueueWrites(size_t lane, std::span<Element* const> es) {
  WriteLane& w = *writes_[lane];
  for (Element* e : es) {
    e->kind = Element::Kind::kWrite;
    // Their peer reference is the token's from here on.
    e->peer.reset();
    e->keypair.reset();
    e->endpoint.reset();
    e->done.store(true, std::memory_order_release);
  }
  size_t queued = w.queue.TryPushBatch(es);
  if (queued < es.size()) {
    // The lane is full: write it here, unless its writer is at it already
    // (then wait for the room it makes).
    w.queue.Complete([this](std::span<Element*> b) { FlushWrites(b); });
    queued += w.queue.TryPushBatch(es.subspan(queued));
    if (queued < es.size())
      queued +=
          w.queue.PushBatchWaiting(es.subspan(queued), kQueueWaitLimit, &device_->MutableStats().inbound_queue_waits);
  }
  if (queued < es.size()) {
    device_->MutableStats().inbound_queue_full += es.size() - queued;
    device_->Pool().PutBatch(es.subspan(queued));
  }
  if (queued > 0 && !w.scheduled.exchange(true, std::memory_order_acq_rel)) {
    w.token.peer = shared_from_this();
    // This is a worker, back at the queue soon: it writes the lane itself
    // unless an awake worker takes the token first, and no sleeper is woken
    // for it.
    device_->Crypto().PushQuiet(&w.token);
  }
}

void Peer::RunWriteToken(Element* token) {
  WriteLane& w = *writes_[token->offset];
  // Taken before the flag drops: the next scheduler sets the peer anew.
  std::shared_ptr<Peer> keep = std::move(token->peer);
  w.scheduled.store(false, std::memory_order_release);
  w.queue.Complete([this](std::span<Element*> b) { FlushWrites(b); });
}

size_t Peer::InboundBacklog() {
  size_t n = inbound.Size();
  for (auto& w : writes_) n += w->queue.Size();
  return n;
}

void Peer::FlushWrites(std::span<Element*> batch) {
  std::array<std::span<const uint8_t>, kMaxBatchSize> out;
  std::array<bool, kMaxBatchSize> verified;
  size_t n = 0;
  for (Element* e : batch) {
    verified[n] = e->checksum_valid;
    out[n++] = {e->data(), e->size};
  }
  // A peer removed after the checks may see the device close its TUN device
  // under the write, and an interface removed ends its TUN device
  // (NetClosed, said there): that is shutdown, not a failure. An interface
  // that is down (also the first step of its deletion) takes no packets:
  // they are counted as dropped.
  if (n > 0 && !removed_.load()) {
    if (auto r = device_->TunDevice()->WriteVerified(std::span(out.data(), n), 0, std::span(verified.data(), n)); !r) {
      if (r.error().Is(TunInterfaceDown()))
        device_->MutableStats().interface_down += n;
      else if (!removed_.load() && !r.error().Is(core::NetClosed()))
        device_->Log().Errorf("write to TUN device: {}", r.error().Message());
    }
  }
  device_->Pool().PutBatch(batch);
}

bool Device::UnderLoad() {
  {
    std::lock_guard lock(hs_mu_);
    if (hs_queue_.size() >= kUnderLoadQueueSize) return true;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(core::MonoNow().time_since_epoch()).count();
  return now < under_load_until_.load();
}

bool Device::CheckCookieOrReply(std::span<const uint8_t> m, uint32_t sender, const EndpointPtr& src) {
  if (!cookie_checker_.CheckMAC1(m)) {
    ++stats_.invalid_mac;
    return false;
  }
  if (!UnderLoad()) return true;
  const std::vector<uint8_t> addr = src ? src->DstToBytes() : std::vector<uint8_t>{};
  if (cookie_checker_.CheckMAC2(m, addr)) {
    // A valid cookie proves the address, not good manners: one source still
    // gets only its share of the handshake worker.
    const core::IPAddr ip = src ? src->DstIP() : core::IPAddr();
    const bool ok = ip.IsValid() ? rate_limiter_.Allow({ip.data(), ip.size()}, core::MonoNow())
                                 : rate_limiter_.Allow(addr, core::MonoNow());
    if (!ok) ++stats_.rate_limited;
    return ok;
  }
  auto reply = cookie_checker_.CreateReply(m, sender, addr);
  const std::span<const uint8_t> one[] = {reply};
  if (src && SendToEndpoint(one, src)) ++stats_.cookie_replies_sent;
  return false;
}

void Device::HandleHandshakeMessage(std::vector<uint8_t>& m, const EndpointPtr& src) {
  switch (m[0]) {
    case kMessageInitiationType:
      HandleInitiation(std::span<const uint8_t, kMessageInitiationSize>(m.data(), kMessageInitiationSize), src);
      break;
    case kMessageResponseType:
      HandleResponse(std::span<const uint8_t, kMessageResponseSize>(m.data(), kMessageResponseSize), src);
      break;
    case kMessageCookieReplyType:
      HandleCookieReply(std::span<const uint8_t, kMessageCookieReplySize>(m.data(), kMessageCookieReplySize));
      break;
  }
}

void Device::HandleInitiation(std::span<const uint8_t, kMessageInitiationSize> m, const EndpointPtr& src) {
  if (!CheckCookieOrReply(m, ReadLE32(m.data() + msg::kSender), src)) return;
  const StaticIdentity self = Identity();
  auto st = OpenInitiation(self, m);
  if (!st) {
    ++stats_.handshake_failed;
    return;
  }
  std::shared_ptr<Peer> peer = LookupPeer(st->remote_static);
  if (!peer || !peer->Running()) {
    ++stats_.handshake_failed;
    return;
  }
  std::array<uint8_t, kMessageResponseSize> resp;
  std::optional<SessionKeys> keys;
  {
    std::lock_guard lock(peer->HandshakeMutex());
    Handshake& hs = peer->HandshakeLocked();
    if (!ConsumeInitiation(*st, hs, m, core::MonoNow())) {
      ++stats_.handshake_failed;
      return;
    }
    if (hs.local_index != 0) RemoveIndex(hs.local_index);
    const uint32_t index = NewIndex(peer);
    if (!CreateResponse(hs, index, resp)) {
      RemoveIndex(index);
      hs.Clear();
      ++stats_.handshake_failed;
      return;
    }
    keys = DeriveSession(hs);
  }
  if (!keys) return;
  peer->Cookies().AddMacs(resp);
  peer->BeginSession(*keys);
  peer->UpdateEndpointFromPacket(src);
  peer->TimersAnyAuthenticatedPacketReceived();
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersSessionDerived();
  // Before the send: the initiator's first data can arrive before it returns.
  peer->TimersAnyAuthenticatedPacketSent();
  const std::span<const uint8_t> one[] = {resp};
  if (auto r = SendToEndpoint(one, src); r) peer->tx_bytes += resp.size();
  peer->rx_bytes += m.size();
}

void Device::HandleResponse(std::span<const uint8_t, kMessageResponseSize> m, const EndpointPtr& src) {
  if (!CheckCookieOrReply(m, ReadLE32(m.data() + msg::kSender), src)) return;
  IndexEntry entry;
  const uint32_t receiver = ReadLE32(m.data() + msg::kRespReceiver);
  if (!LookupIndex(receiver, entry) || entry.keypair || !entry.peer->Running()) {
    ++stats_.handshake_failed;
    return;
  }
  const StaticIdentity self = Identity();
  std::optional<SessionKeys> keys;
  {
    std::lock_guard lock(entry.peer->HandshakeMutex());
    Handshake& hs = entry.peer->HandshakeLocked();
    if (hs.local_index != receiver || !ConsumeResponse(self, hs, m)) {
      ++stats_.handshake_failed;
      return;
    }
    keys = DeriveSession(hs);
  }
  if (!keys) return;
  Peer& peer = *entry.peer;
  peer.BeginSession(*keys);
  peer.UpdateEndpointFromPacket(src);
  peer.rx_bytes += m.size();
  peer.TimersSessionDerived();
  peer.TimersHandshakeComplete();
  peer.TimersAnyAuthenticatedPacketReceived();
  peer.TimersAnyAuthenticatedPacketTraversal();
  // Confirm the session to the responder with data, or a keepalive.
  peer.SendKeepalive();
}

void Device::HandleCookieReply(std::span<const uint8_t, kMessageCookieReplySize> m) {
  IndexEntry entry;
  if (!LookupIndex(ReadLE32(m.data() + msg::kCookieReceiver), entry) || !entry.peer->Running()) return;
  if (entry.peer->Cookies().ConsumeReply(m)) ++stats_.cookie_replies_received;
}

}  // namespace zanthera::platform::wireguard
