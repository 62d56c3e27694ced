#pragma once
// Tun: the device's IP side. The device reads the packets the host sends
// into the tunnel and writes the packets that arrive through it.
//
//   auto tun = CreateLinuxTun("wg0", 1420);   // /dev/net/tun
//
// What every implementation owes the device:
//   - Read blocks until a packet arrives; after Close it returns an error
//     promptly. Each Read fills at most BatchSize() buffers, each from
//     `offset` on (the room in front is the device's, for its header).
//   - Write writes each buffer from `offset` to its end as one packet.
//   - Events yields kUp (and kMTUUpdate, kDown) and ends when the device closes.
//   - Read is called by one thread; Write may be called by several. A device
//     with several queues (ReadQueues() > 1) has a reader per queue, each
//     calling ReadQueue with its own index; Read is ReadQueue(0).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "platform/wireguard/offload.h"

namespace zanthera::platform::wireguard {

enum class TunEvent { kUp, kDown, kMTUUpdate };

// A bounded queue of events: offers never wait; Pop waits for an event or
// the end. Thread-safe.
class TunEventQueue {
 public:
  explicit TunEventQueue(size_t capacity) : capacity_(capacity) {}
  // False when the queue is full or closed (the event is dropped).
  bool Offer(TunEvent e);
  // The next event, or nothing once the queue is closed and empty.
  std::optional<TunEvent> Pop();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t capacity_;
  std::deque<TunEvent> events_;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
};

// The sentinel of a write to an interface that is down. Test with
// err.Is(TunInterfaceDown()).
const core::Err& TunInterfaceDown();

class Tun {
 public:
  virtual ~Tun() = default;
  // The device file descriptor, or -1 when there is none.
  virtual int File() const = 0;
  // Returns how many packets were read (their lengths in `sizes`). Read and
  // Write fail with core::NetClosed() once the interface is gone (removed
  // under the device): its end, not a fault.
  virtual core::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) = 0;
  virtual size_t ReadQueues() const { return 1; }
  virtual core::Result<size_t> ReadQueue(size_t queue, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                         size_t offset) {
    (void)queue;  // one queue: 0
    return Read(bufs, sizes, offset);
  }
  // ReadQueue, where the device may leave a packet's TCP or UDP checksum
  // unfinished, as pending[i] says: the caller finishes it (FinishChecksum)
  // before the packet leaves, sparing the queue's one reader that pass over
  // the bytes. Every other packet is complete (pending[i] not Pending()).
  // Requires pending.size() >= min(bufs.size(), sizes.size()).
  virtual core::Result<size_t> ReadQueueDeferred(size_t queue, std::span<std::span<uint8_t>> bufs,
                                                 std::span<size_t> sizes, size_t offset,
                                                 std::span<DeferredChecksum> pending) {
    auto r = ReadQueue(queue, bufs, sizes, offset);
    if (r) std::fill_n(pending.begin(), std::min(*r, pending.size()), DeferredChecksum{});
    return r;
  }
  // Returns how many packets were written; on a failure also the error.
  // While the interface is down (set down, or on its way out when deleted)
  // writes fail with TunInterfaceDown(): the host takes no packets, and
  // they are dropped as the kernel drops what is sent to a down interface.
  virtual core::Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) = 0;
  // Write, where verified[i] true says the caller has found packet i's TCP
  // or UDP checksum valid on these very bytes (a device that merges
  // segments for the host, and so hands it a checksum of its own making,
  // must otherwise check each first). Requires verified.size() ==
  // bufs.size(). A device that merges nothing writes as Write does.
  virtual core::Result<size_t> WriteVerified(std::span<const std::span<const uint8_t>> bufs, size_t offset,
                                             std::span<const bool> verified) {
    (void)verified;
    return Write(bufs, offset);
  }
  virtual int MTU() const = 0;
  virtual std::string Name() const = 0;
  virtual TunEventQueue& Events() = 0;
  virtual core::Result<void> Close() = 0;
  virtual size_t BatchSize() const = 0;
};

struct LinuxTunOptions {
  // Opens the device with a virtio-net header and TCP/UDP segmentation
  // offloads: reads take whole super-packets and split them, writes merge
  // consecutive segments of a flow (offload.h), and BatchSize() grows to
  // kMaxBatchSize. Where the kernel refuses, the device falls back to one
  // packet per system call and says so once on `log`.
  bool offload = false;
  // Queues (IFF_MULTI_QUEUE), each read by a thread of the device, up to
  // kMaxTunQueues. The kernel keeps each flow on one queue, so flows spread
  // over the readers while each keeps its order. Where the kernel refuses
  // several, one, said on `log`.
  size_t queues = 1;
  std::function<void(std::string_view)> log;
};

inline constexpr size_t kMaxTunQueues = 16;

// A TUN interface from /dev/net/tun (IFF_TUN | IFF_NO_PI), not persistent:
// it disappears when closed. Failures as tun::Open's: a name longer than 15
// bytes, "open /dev/net/tun: <errno text>", "TUNSETIFF <name>: <errno text>";
// an `mtu` above kMaxContentSize: "TUN <name>: MTU <mtu> outside ...". A
// later MTU above kMaxContentSize set on the interface is set back to
// kMaxContentSize and said on `log`.
core::Result<std::shared_ptr<Tun>> CreateLinuxTun(const std::string& name, int mtu,
                                                  const LinuxTunOptions& options = {});
// Whether a device from CreateLinuxTun runs with offloads (false for others).
bool TunHasOffloads(const Tun& tun);

}  // namespace zanthera::platform::wireguard
