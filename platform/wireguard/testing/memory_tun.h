#pragma once
// An in-memory TUN device for tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wireguard/tun.h"

namespace zanthera::platform::wireguard {

// An in-memory TUN device for tests: InjectOutbound hands the device a
// packet as if the host had sent it into the tunnel; the packets the device
// delivers are collected and read with TakeInbound. A Read hands the device
// up to `read_batch` of the packets waiting. Thread-safe.
class MemoryTun final : public Tun {
 public:
  MemoryTun(std::string name, int mtu, size_t read_batch = 1);
  // False after Close.
  bool InjectOutbound(std::vector<uint8_t> packet);
  // All of `packets` at once: the device's reads then take them in full
  // batches. False after Close.
  bool InjectOutboundBatch(std::vector<std::vector<uint8_t>> packets);
  // A packet as a TUN device with offloads reads it: a virtio-net header
  // (offload.h) and then the packet, perhaps a super-packet. Its read is one
  // of its own and cuts it into wire packets as that device does, leaving
  // their TCP/UDP checksums to a caller of ReadQueueDeferred. False after
  // Close.
  bool InjectOutboundVnet(std::vector<uint8_t> vnet_packet);
  // The next packet the device wrote, waiting up to `timeout`.
  std::optional<std::vector<uint8_t>> TakeInbound(std::chrono::milliseconds timeout);
  // TakeInbound, with whether the device wrote the packet as one whose
  // transport checksum it had verified (WriteVerified).
  struct Delivered {
    std::vector<uint8_t> packet;
    bool verified = false;
  };
  std::optional<Delivered> TakeDelivered(std::chrono::milliseconds timeout);
  size_t InboundCount();
  // While held, writes wait (a host slow to take packets); HeldPackets
  // counts the packets of the waiting writes.
  void HoldWrites(bool hold);
  size_t HeldPackets();
  void SetMTU(int mtu);

  int File() const override { return -1; }
  core::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  core::Result<size_t> ReadQueueDeferred(size_t queue, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                         size_t offset, std::span<DeferredChecksum> pending) override;
  core::Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override;
  core::Result<size_t> WriteVerified(std::span<const std::span<const uint8_t>> bufs, size_t offset,
                                     std::span<const bool> verified) override;
  int MTU() const override { return mtu_.load(); }
  std::string Name() const override { return name_; }
  TunEventQueue& Events() override { return events_; }
  core::Result<void> Close() override;
  size_t BatchSize() const override { return read_batch_; }

 private:
  std::string name_;
  const size_t read_batch_;
  std::atomic<int> mtu_;
  TunEventQueue events_{4};
  std::mutex mu_;
  std::condition_variable cv_;
  struct Outbound {
    std::vector<uint8_t> bytes;
    bool vnet = false;  // behind a virtio-net header
  };
  std::deque<Outbound> outbound_;  // guarded by mu_: host -> device
  std::deque<Delivered> inbound_;  // guarded by mu_: device -> host
  bool closed_ = false;            // guarded by mu_
  bool hold_writes_ = false;       // guarded by mu_
  size_t held_packets_ = 0;        // guarded by mu_
};

}  // namespace zanthera::platform::wireguard
