// The in-memory transport: binds that exchange packets through a
// MemoryNetwork, for tests that run devices without sockets.

#include "platform/wireguard/testing/memory_network.h"

#include <condition_variable>
#include <deque>

#include <fmt/format.h>

namespace zanthera::platform::wireguard {

namespace {

// An address in its "name:port" text form, used both as the sender of a received packet and as a
// destination for Send. It keeps no local source and its name is no IP address, so those accessors
// return empty values.
class MemoryEndpoint final : public Endpoint {
 public:
  explicit MemoryEndpoint(std::string addr) : addr_(std::move(addr)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  core::IPAddr SrcIP() const override { return {}; }
  core::IPAddr DstIP() const override { return {}; }
  std::string DstToString() const override { return addr_; }
  std::vector<uint8_t> DstToBytes() const override { return {addr_.begin(), addr_.end()}; }

 private:
  std::string addr_;
};

}  // namespace

// The receive queue of one open bind. The bind and its receiver own it, while the network holds a
// weak pointer. Its mutex is never held together with the network's mutex, so the two cannot
// deadlock.
struct MemoryNetwork::Port {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::vector<uint8_t>>> queue;  // guarded by mu
  bool closed = false;                                             // guarded by mu
};

namespace {

class MemoryBind final : public Bind {
 public:
  MemoryBind(std::shared_ptr<MemoryNetwork> net, std::string name) : net_(std::move(net)), name_(std::move(name)) {}
  ~MemoryBind() override { (void)Close(); }

  core::Result<BindOpen> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (port_) return core::Fail("bind: already open");
    // Port 0 asks for a free choice: the first such open gets 1000, the next 1001.
    if (port == 0) port = next_port_++;
    addr_ = fmt::format("{}:{}", name_, port);
    port_ = std::make_shared<MemoryNetwork::Port>();
    net_->Register(addr_, port_);
    BindOpen out;
    out.port = port;
    // The receiver captures the port rather than `this`, so it can still wait on the port or see
    // it closed after Close has reset port_ or the bind is gone.
    auto p = port_;
    out.receivers.push_back([p](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                std::span<EndpointPtr> eps) -> core::Result<size_t> {
      std::unique_lock lock(p->mu);
      p->cv.wait(lock, [&] { return p->closed || !p->queue.empty(); });
      // Closing wins over waiting packets: what is still queued is not handed out.
      if (p->closed) return core::Fail(core::NetClosed());
      size_t n = 0;
      // Takes what is there without waiting to fill the spans: 3 queued packets and 16 slots give
      // 3.
      while (n < bufs.size() && n < sizes.size() && n < eps.size() && !p->queue.empty()) {
        auto& [from, data] = p->queue.front();
        // A packet longer than its buffer is cut to fit, and the size reported is the copied
        // length.
        const size_t len = std::min(data.size(), bufs[n].size());
        std::copy(data.begin(), data.begin() + static_cast<ptrdiff_t>(len), bufs[n].begin());
        sizes[n] = len;
        eps[n] = std::make_shared<MemoryEndpoint>(from);
        p->queue.pop_front();
        ++n;
      }
      return n;
    });
    return out;
  }

  core::Result<void> Close() override {
    std::lock_guard lock(mu_);
    if (!port_) return core::Ok();
    // Unregistering first stops new lookups. An Inject that already found the port is stopped by
    // `closed`, which is set under the port's lock so that a receiver about to sleep cannot miss
    // the wakeup.
    net_->Unregister(addr_, port_.get());
    {
      std::lock_guard plock(port_->mu);
      port_->closed = true;
    }
    port_->cv.notify_all();
    port_.reset();
    return core::Ok();
  }

  core::Result<void> SetMark(uint32_t) override { return core::Ok(); }

  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    auto* mem = dynamic_cast<MemoryEndpoint*>(ep.get());
    std::string from;
    {
      std::lock_guard lock(mu_);
      // A null endpoint or one of another type fails the cast and gives the same error as a closed
      // bind.
      if (!port_ || !mem) return core::Fail(core::NetClosed());
      from = addr_;
    }
    // Runs without mu_, so a filter may call back into this bind. Results are ignored: as with
    // UDP, a dropped or unroutable packet is no error to the sender.
    for (auto b : bufs) net_->Deliver(from, mem->DstToString(), {b.begin(), b.end()});
    return core::Ok();
  }

  core::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    if (text.find(':') == std::string_view::npos)
      return core::Fail(fmt::format("parse endpoint {}: missing port", text));
    return std::make_shared<MemoryEndpoint>(std::string(text));
  }

  size_t BatchSize() const override { return 16; }

 private:
  std::shared_ptr<MemoryNetwork> net_;
  std::string name_;
  std::mutex mu_;
  uint16_t next_port_ = 1000;                  // guarded by mu_
  std::string addr_;                           // guarded by mu_
  std::shared_ptr<MemoryNetwork::Port> port_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<MemoryNetwork> MemoryNetwork::Create() { return std::shared_ptr<MemoryNetwork>(new MemoryNetwork()); }

std::shared_ptr<Bind> MemoryNetwork::NewBind(std::string name) {
  // Each bind keeps the network alive. shared_from_this needs a shared owner, which Create
  // guarantees because the constructor is private.
  return std::make_shared<MemoryBind>(shared_from_this(), std::move(name));
}

void MemoryNetwork::SetFilter(Filter f) {
  std::lock_guard lock(mu_);
  filter_ = std::move(f);
}

void MemoryNetwork::Register(const std::string& addr, std::shared_ptr<Port> port) {
  std::lock_guard lock(mu_);
  // The latest bind to open an address takes it over, so an address has at most one entry.
  std::erase_if(ports_, [&](const auto& e) { return e.first == addr; });
  ports_.emplace_back(addr, port);
}

void MemoryNetwork::Unregister(const std::string& addr, const Port* port) {
  std::lock_guard lock(mu_);
  // Comparing the port as well keeps a bind that lost its address from removing its successor's
  // entry.
  std::erase_if(ports_, [&](const auto& e) { return e.first == addr && e.second.lock().get() == port; });
}

// Skips the filter, so a filter can itself inject packets without being called again for them.
bool MemoryNetwork::Inject(const std::string& from, const std::string& to, std::vector<uint8_t> packet) {
  std::shared_ptr<Port> port;
  {
    std::lock_guard lock(mu_);
    for (auto& [a, w] : ports_)
      if (a == to) port = w.lock();
  }
  if (!port) return false;
  {
    std::lock_guard lock(port->mu);
    // The bind may have closed between the lookup and this lock.
    if (port->closed) return false;
    port->queue.emplace_back(from, std::move(packet));
  }
  port->cv.notify_one();
  return true;
}

bool MemoryNetwork::Deliver(const std::string& from, const std::string& to, std::vector<uint8_t> packet) {
  Filter f;
  {
    std::lock_guard lock(mu_);
    // Calling a copy outside the lock lets the filter use the network, even SetFilter. A replaced
    // filter may therefore still be running when SetFilter returns.
    f = filter_;
  }
  if (f && !f(from, to, packet)) return false;
  return Inject(from, to, std::move(packet));
}

}  // namespace zanthera::platform::wireguard
