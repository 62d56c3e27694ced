#include "platform/wireguard/device.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/wireguard/peer.h"

namespace zanthera::platform::wireguard {

void EncryptElement(Element* e, int mtu);
void DecryptElement(Element* e);

namespace {

// Names the calling thread (15 bytes at most show), so per-thread CPU in
// top -H or perf tells the stages apart.
void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Marks the calling thread as throughput work the scheduler need not run the
// moment it wakes: a crypto worker woken by the receive task or the TUN
// reader then no longer takes that thread's core from it (the kernel placed
// the woken worker there and switched at once, thousands of times a second,
// holding the one thread that reads a busy peer's packets off its socket).
// The worker still runs as soon as a core is free; its share of the
// processor is unchanged.
void MarkBatchThread() {
  sched_param param{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

// The device whose task runs on this thread, if any. Not a thread id: the
// id of a task already joined may come back as another thread's.
thread_local const Device* t_task_of = nullptr;

size_t SendBatchOf(const Bind& bind) {
  const size_t n = bind.BatchSize();
  return n == 0 || n > kMaxBatchSize ? kMaxBatchSize : n;
}

// A peer's queue holds four batches for every worker and for the reader and
// the flusher at either end: packets wait in it while the flusher writes,
// and at a few Gbit/s a smaller queue overflows during one slow TUN write or
// send (drops that TCP pays for with retransmits; at two batches each some
// remained). At most half the pool, so one busy peer never holds every
// buffer.
size_t PeerQueueSizeFor(size_t batch, int workers) {
  const size_t want = std::clamp<size_t>(batch, 1, kMaxBatchSize) * (static_cast<size_t>(workers) + 2) * 4;
  return std::clamp(want, kMaxPeerQueue, kMaxPooledMessages / 2);
}

}  // namespace

std::shared_ptr<Device> Device::Create(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger,
                                       DeviceOptions options) {
  std::shared_ptr<Device> d(new Device(std::move(tun), std::move(bind), std::move(logger), options));
  int workers = options.workers > 0 ? options.workers : static_cast<int>(std::thread::hardware_concurrency());
  workers = std::max(workers, 1);
  d->peer_queue_size_ = PeerQueueSizeFor(std::max(d->bind_->BatchSize(), d->tun_->BatchSize()), workers);
  d->peer_lanes_ =
      std::clamp<size_t>(static_cast<size_t>(options.lanes > 0 ? options.lanes : workers), 1, kMaxPeerLanes);
  d->Start(workers);
  return d;
}

Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions)
    : tun_(std::move(tun)), bind_(std::move(bind)), log_(std::move(logger)), mtu_(tun_->MTU()) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  done_ctx_ = ctx;
  cancel_done_ = cancel;
}

void Device::Start(int workers) {
  // Owner of every thread below: this device; Close stops and joins them.
  auto task = [this](void (Device::*run)(), const char* name) {
    return std::thread([this, run, name] {
      t_task_of = this;
      NameThread(name);
      (this->*run)();
    });
  };
  for (int i = 0; i < workers; ++i)
    threads_.push_back(std::thread([this] {
      t_task_of = this;
      NameThread("wg-crypto");
      MarkBatchThread();
      RunCryptoWorker();
    }));
  threads_.push_back(task(&Device::RunHandshakeWorker, "wg-handshake"));
  threads_.push_back(task(&Device::RunTimers, "wg-timers"));
  threads_.push_back(task(&Device::RunTunEvents, "wg-tun-events"));
  for (size_t q = 0; q < tun_->ReadQueues(); ++q)
    threads_.push_back(std::thread([this, q] {
      t_task_of = this;
      NameThread("wg-tun-read");
      RunTunReader(q);
    }));
}

Device::~Device() { Close(); }

uint16_t Device::ListenPort() const { return bound_port_.load(); }

core::Result<void> Device::Up() {
  std::lock_guard lock(state_mu_);
  return UpLocked();
}

core::Result<void> Device::UpLocked() {
  if (closed_) return core::Fail("device closed");
  if (up_.load()) return core::Ok();
  auto opened = bind_->Open(listen_port_);
  if (!opened) return core::Fail(core::Wrap(opened.error(), "open bind"));
  // Unmarked, the packets to the peers could be routed into the tunnel.
  if (auto marked = MarkBindLocked(); !marked) {
    (void)bind_->Close();
    return marked;
  }
  reopen_failed_ = false;
  bound_port_ = opened->port;
  send_batch_ = SendBatchOf(*bind_);
  up_.store(true, std::memory_order_release);
  // Owner of the receive threads: this device, under state_mu_.
  StartReceiversLocked(opened->receivers);
  for (auto& p : PeersSnapshot()) p->Start();
  return core::Ok();
}

core::Result<void> Device::Down() {
  std::lock_guard lock(state_mu_);
  return DownLocked();
}

core::Result<void> Device::DownLocked() {
  reopen_failed_ = false;
  if (!up_.exchange(false)) return core::Ok();
  auto r = bind_->Close();
  StopReceiversLocked();
  for (auto& p : PeersSnapshot()) p->Stop();
  return r;
}

void Device::StartReceiversLocked(const std::vector<ReceiveFunc>& receivers) {
  for (const auto& recv : receivers)
    receivers_.emplace_back([this, recv] {
      NameThread("wg-receive");
      RunReceiver(recv);
    });
}

void Device::StopReceiversLocked() {
  for (auto& t : receivers_) t.join();
  receivers_.clear();
}

core::Result<void> Device::BindUpdate() {
  std::lock_guard lock(state_mu_);
  return BindUpdateLocked();
}

core::Result<void> Device::BindUpdateLocked() {
  if (closed_) return core::Ok();
  // Reporting success here would leave the device without a transport.
  if (!up_.load()) return reopen_failed_ ? UpLocked() : core::Ok();
  // Receivers stop on the closed bind while up_ stays set, so peers keep
  // their sessions across the rebind.
  (void)bind_->Close();
  StopReceiversLocked();
  auto opened = bind_->Open(listen_port_);
  core::Result<void> marked = opened ? MarkBindLocked() : core::Ok();
  if (!opened || !marked) {
    if (opened) (void)bind_->Close();
    up_ = false;
    reopen_failed_ = true;
    for (auto& p : PeersSnapshot()) p->Stop();
    return opened ? marked : core::Fail(core::Wrap(opened.error(), "open bind"));
  }
  bound_port_ = opened->port;
  send_batch_ = SendBatchOf(*bind_);
  StartReceiversLocked(opened->receivers);
  return core::Ok();
}

core::Result<void> Device::MarkBindLocked() {
  if (fwmark_ == 0) return core::Ok();
  if (auto r = bind_->SetMark(fwmark_); !r) return core::Fail(core::Wrap(r.error(), "set mark"));
  return core::Ok();
}

core::Result<void> Device::BindSetMark(uint32_t mark) {
  std::lock_guard lock(state_mu_);
  fwmark_ = mark;
  if (!up_.load()) return core::Ok();
  return bind_->SetMark(mark);
}

void Device::Close() {
  closing_.store(true, std::memory_order_release);
  const bool own_task = t_task_of == this;
  {
    std::unique_lock lock(state_mu_);
    if (closed_) {
      // Another thread closes the device (the TUN reader's closer, when the
      // interface went away): once this returns, no task of the device runs
      // any more, so an owner may take away what they use (a fake clock).
      // A task of the device cannot wait for its own join.
      if (!own_task) stopped_cv_.wait(lock, [&] { return stopped_; });
      return;
    }
    closed_ = true;
    (void)DownLocked();
    allowed_ips_.Clear();  // before the peers go: the table holds plain pointers
    {
      std::unique_lock plock(peers_mu_);
      for (auto& p : peer_order_) p->Remove();
      peers_.clear();
      peer_order_.clear();
    }
    (void)tun_->Close();
    (void)bind_->Close();
    {
      std::lock_guard hlock(hs_mu_);
      hs_closed_ = true;
    }
    hs_cv_.notify_all();
    crypto_.Close();
    // A reader waiting for a free buffer must not hold up the join.
    pool_.Close();
    cancel_done_();
  }
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // Close called from one of the device's own tasks
    else
      t.join();
  }
  threads_.clear();
  {
    std::unique_lock ilock(index_mu_);
    index_.clear();
  }
  {
    std::lock_guard lock(state_mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
}

uint32_t Device::NewIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(index_mu_);
  for (;;) {
    uint32_t idx;
    RandomBytes({reinterpret_cast<uint8_t*>(&idx), sizeof idx});
    if (idx == 0 || index_.contains(idx)) continue;
    index_.emplace(idx, IndexEntry{peer, nullptr});
    return idx;
  }
}

void Device::SetIndexKeypair(uint32_t index, const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> kp) {
  std::unique_lock lock(index_mu_);
  index_[index] = IndexEntry{peer, std::move(kp)};
}

void Device::RemoveIndex(uint32_t index) {
  std::unique_lock lock(index_mu_);
  index_.erase(index);
}

bool Device::LookupIndex(uint32_t index, IndexEntry& out) const {
  std::shared_lock lock(index_mu_);
  auto it = index_.find(index);
  if (it == index_.end()) return false;
  out = it->second;
  return true;
}

StaticIdentity Device::Identity() const {
  std::shared_lock lock(identity_mu_);
  return identity_;
}

core::Result<void> Device::SendToEndpoint(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) {
  if (!up_.load(std::memory_order_acquire)) return core::Fail(core::NetClosed());
  const size_t batch = send_batch_.load(std::memory_order_relaxed);
  if (bufs.size() <= batch) return bind_->Send(bufs, ep);
  // Binds of one packet per batch (carriers) get the packets one call at a time.
  for (size_t off = 0; off < bufs.size(); off += batch)
    ZA_RETURN_IF_ERROR(bind_->Send(bufs.subspan(off, std::min(batch, bufs.size() - off)), ep));
  return core::Ok();
}

std::shared_ptr<Peer> Device::LookupPeer(const Key& pub) const {
  std::shared_lock lock(peers_mu_);
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second.peer;
}

std::vector<std::shared_ptr<Peer>> Device::PeersSnapshot() const {
  std::shared_lock lock(peers_mu_);
  return {peer_order_.begin(), peer_order_.end()};
}

void Device::RunTunReader(size_t queue) {
  const size_t offset = kMessageTransportHeaderSize;
  size_t batch = tun_->BatchSize();
  if (batch == 0 || batch > kMaxBatchSize) batch = kMaxBatchSize;
  std::vector<Element*> elems(batch, nullptr);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch, 0);
  // Checksums the TUN device left for the crypto workers to finish.
  std::vector<DeferredChecksum> pending(batch);
  // Peers that got packets from this read; each sends its batch once.
  std::vector<std::shared_ptr<Peer>> touched;
  touched.reserve(batch);
  // A run of packets for one peer, staged under one lock.
  std::vector<Element*> run;
  run.reserve(batch);
  std::shared_ptr<Peer> run_peer;
  auto stage_run = [&] {
    if (run.empty()) return;
    run_peer->StagePackets(run);
    run.clear();
    if (std::find(touched.begin(), touched.end(), run_peer) == touched.end()) touched.push_back(run_peer);
  };
  auto release = [&] {
    for (Element*& e : elems) {
      pool_.Put(e);
      e = nullptr;
    }
  };
  for (;;) {
    if (!pool_.Refill(elems)) {
      release();
      return;
    }
    // One byte more than the largest packet, so a larger one shows.
    for (size_t i = 0; i < batch; ++i) bufs[i] = {elems[i]->buffer.data(), offset + kMaxContentSize + 1};
    auto r = tun_->ReadQueueDeferred(queue, bufs, sizes, offset, pending);
    if (!r) {
      release();
      if (closing_.load(std::memory_order_acquire)) return;
      // A device whose last owner is gone is being destroyed, which closes it.
      std::shared_ptr<Device> self = weak_from_this().lock();
      if (!self) return;
      // NetClosed: the interface went away, which its TUN device has said.
      if (!r.error().Is(core::NetClosed()))
        log_.Errorf("read from TUN device: {}; closing the device", r.error().Message());
      // Close joins this thread; hand it to a thread of its own.
      std::thread([self = std::move(self)] { self->Close(); }).detach();
      return;
    }
    // The segments of one super-packet share their destination: its peer is
    // looked up once.
    std::array<uint8_t, 16> last_dst{};
    size_t last_len = 0;
    std::shared_ptr<Peer> last_peer;
    const bool up = up_.load();
    for (size_t i = 0; i < *r && i < batch; ++i) {
      const size_t size = sizes[i];
      if (size == 0) continue;
      if (size > kMaxContentSize) {
        if (stats_.oversized++ == 0)
          log_.Errorf("dropping packets from the TUN device larger than {} bytes; lower the interface MTU",
                      kMaxContentSize);
        continue;
      }
      Element* e = elems[i];
      const uint8_t* ip = e->buffer.data() + offset;
      const uint8_t* dst = nullptr;
      size_t dst_len = 0;
      if ((ip[0] >> 4) == 4 && size >= 20) {
        dst = ip + 16;
        dst_len = 4;
      } else if ((ip[0] >> 4) == 6 && size >= 40) {
        dst = ip + 24;
        dst_len = 16;
      }
      if (dst_len == 0) {
        ++stats_.no_route;
        continue;
      }
      if (dst_len != last_len || std::memcmp(dst, last_dst.data(), dst_len) != 0) {
        last_peer = allowed_ips_.LookupShared(dst, dst_len);
        std::memcpy(last_dst.data(), dst, dst_len);
        last_len = dst_len;
      }
      if (!last_peer) {
        ++stats_.no_route;
        continue;
      }
      if (!last_peer->Running() || !up) continue;
      e->offset = offset;
      e->size = size;
      e->checksum = pending[i];
      if (last_peer != run_peer) {
        stage_run();
        run_peer = last_peer;
      }
      run.push_back(e);
      elems[i] = nullptr;  // the peer's now
    }
    stage_run();
    run_peer.reset();
    for (auto& p : touched) p->SendStaged();
    touched.clear();
  }
}

std::string Device::StatsLine() const {
  const DeviceStats& d = stats_;
  const BindStats& b = bind_->Stats();
  const std::pair<const char*, const std::atomic<uint64_t>*> counters[] = {
      {"unknown_type", &d.unknown_type},
      {"truncated", &d.truncated},
      {"unknown_index", &d.unknown_index},
      {"auth_failed", &d.auth_failed},
      {"replayed", &d.replayed},
      {"invalid_mac", &d.invalid_mac},
      {"handshake_failed", &d.handshake_failed},
      {"cookie_replies_sent", &d.cookie_replies_sent},
      {"cookie_replies_received", &d.cookie_replies_received},
      {"rate_limited", &d.rate_limited},
      {"disallowed_source", &d.disallowed_source},
      {"no_route", &d.no_route},
      {"staged_dropped", &d.staged_dropped},
      {"outbound_queue_full", &d.outbound_queue_full},
      {"inbound_queue_full", &d.inbound_queue_full},
      {"outbound_queue_waits", &d.outbound_queue_waits},
      {"inbound_queue_waits", &d.inbound_queue_waits},
      {"oversized", &d.oversized},
      {"interface_down", &d.interface_down},
      {"segmented_messages", &b.segmented_messages},
      {"unsegmented_resends", &b.unsegmented_resends},
      {"segmentation_off", &b.segmentation_off},
  };
  std::string out;
  for (const auto& [name, value] : counters)
    fmt::format_to(std::back_inserter(out), "{}{}={}", out.empty() ? "" : " ", name, value->load());
  return out;
}

void Device::RunTunEvents() {
  while (auto ev = tun_->Events().Pop()) {
    if (*ev == TunEvent::kMTUUpdate) {
      mtu_ = tun_->MTU();
      log_.Verbosef("MTU updated: {}", mtu_.load());
    }
  }
}

void Device::RunHandshakeWorker() {
  for (;;) {
    std::pair<std::vector<uint8_t>, EndpointPtr> item;
    {
      std::unique_lock lock(hs_mu_);
      hs_cv_.wait(lock, [&] { return hs_closed_ || !hs_queue_.empty(); });
      if (hs_closed_) return;
      item = std::move(hs_queue_.front());
      hs_queue_.pop_front();
    }
    if (up_.load()) HandleHandshakeMessage(item.first, item.second);
  }
}

void Device::RunCryptoWorker() {
  std::array<Element*, CryptoQueue::kElementsPerWorker> batch;
  // The queues this batch finished elements of: each is flushed once, after
  // the whole batch, so the flusher hands the bind and the TUN device runs
  // of packets rather than one at a time.
  struct Flush {
    OrderedQueue* queue;
    std::shared_ptr<Peer> peer;
    bool outbound;
  };
  std::array<Flush, CryptoQueue::kElementsPerWorker> flushes;
  // Write lane tokens popped in this batch, run after the flushes.
  std::array<Element*, CryptoQueue::kElementsPerWorker> tokens;
  crypto_.AddWorker();
  for (size_t n; (n = crypto_.PopBatch(batch)) > 0;) {
    size_t nf = 0, nt = 0;
    for (size_t i = 0; i < n; ++i) {
      Element* e = batch[i];
      if (e->kind == Element::Kind::kWrite) {
        tokens[nt++] = e;
        continue;
      }
      // Once `done` is set another flusher may recycle the element, so take
      // what is needed from it first.
      OrderedQueue* queue = e->queue;
      const bool outbound = e->kind == Element::Kind::kEncrypt;
      size_t k = 0;
      while (k < nf && flushes[k].queue != queue) ++k;
      if (k == nf) flushes[nf++] = Flush{queue, e->peer, outbound};
      if (outbound)
        EncryptElement(e, mtu_.load(std::memory_order_relaxed));
      else
        DecryptElement(e);
      e->done.store(true, std::memory_order_release);
    }
    // The flusher sends or writes, and may block there: meanwhile it is no
    // worker, and pushes (for this peer or any other) wake another.
    bool left = false;
    auto leave = [&] {
      if (!left) {
        crypto_.Leave();
        left = true;
      }
    };
    for (size_t k = 0; k < nf; ++k) {
      Flush& f = flushes[k];
      Peer* peer = f.peer.get();
      if (f.outbound) {
        f.queue->Complete([&](std::span<Element*> b) {
          leave();
          peer->FlushOutbound(b);
        });
      } else {
        // Mostly checks, but a full write lane is written here.
        f.queue->Complete([&](std::span<Element*> b) {
          leave();
          peer->FlushInbound(b);
        });
      }
      f.peer.reset();
    }
    for (size_t k = 0; k < nt; ++k) {
      leave();
      // The token holds its peer until the lane is flushed.
      std::shared_ptr<Peer> peer = tokens[k]->peer;
      peer->RunWriteToken(tokens[k]);
    }
    if (left) crypto_.Return();
  }
}

}  // namespace zanthera::platform::wireguard
