/*
 * Joins a test, playing the host, to a device through two queues. Injected packets wait in one
 * until the device reads them, and packets the device writes wait in the other until the test
 * takes them. One mutex and one condition variable serve both queues, held writes and closing, so
 * each waiter rechecks its own condition. After Close, reads and writes fail, but packets already
 * written can still be taken.
 */
#include "platform/wireguard/testing/memory_tun.h"

#include <algorithm>

namespace zanthera::platform::wireguard {

// A read_batch of 0 becomes 1, since otherwise reads would return no packets and never drain the
// queue.
MemoryTun::MemoryTun(std::string name, int mtu, size_t read_batch)
    : name_(std::move(name)), read_batch_(std::max<size_t>(read_batch, 1)), mtu_(mtu) {
  events_.Offer(TunEvent::kUp);
}

bool MemoryTun::InjectOutbound(std::vector<uint8_t> packet) {
  std::vector<std::vector<uint8_t>> one;
  one.push_back(std::move(packet));
  return InjectOutboundBatch(std::move(one));
}

bool MemoryTun::InjectOutboundBatch(std::vector<std::vector<uint8_t>> packets) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // Queued under one lock, so no read can see half the batch: 10 packets with a read_batch of 4
    // are read as 4, 4 and 2, given enough buffers.
    for (auto& p : packets) outbound_.push_back({std::move(p), false});
  }
  // Wakes all, because a single wakeup could land on a TakeInbound caller and leave the reader
  // asleep.
  cv_.notify_all();
  return true;
}

bool MemoryTun::InjectOutboundVnet(std::vector<uint8_t> vnet_packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    outbound_.push_back({std::move(vnet_packet), true});
  }
  cv_.notify_all();
  return true;
}

std::optional<std::vector<uint8_t>> MemoryTun::TakeInbound(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Closing does not end this wait; an empty queue runs out the timeout.
  if (!cv_.wait_for(lock, timeout, [&] { return !inbound_.empty(); })) return std::nullopt;
  auto p = std::move(inbound_.front().packet);
  inbound_.pop_front();
  return p;
}

std::optional<MemoryTun::Delivered> MemoryTun::TakeDelivered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !inbound_.empty(); })) return std::nullopt;
  auto d = std::move(inbound_.front());
  inbound_.pop_front();
  return d;
}

size_t MemoryTun::InboundCount() {
  std::lock_guard lock(mu_);
  return inbound_.size();
}

void MemoryTun::SetMTU(int mtu) {
  // The exchange yields the old value, so setting the same MTU again raises no event.
  if (mtu_.exchange(mtu) != mtu) events_.Offer(TunEvent::kMTUUpdate);
}

core::Result<size_t> MemoryTun::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  return ReadQueueDeferred(0, bufs, sizes, offset, {});
}

core::Result<size_t> MemoryTun::ReadQueueDeferred(size_t queue, std::span<std::span<uint8_t>> bufs,
                                                  std::span<size_t> sizes, size_t offset,
                                                  std::span<DeferredChecksum> pending) {
  (void)queue;  // one queue
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !outbound_.empty(); });
  // Checked before the queue, so packets still waiting at Close are not read.
  if (closed_) return core::Fail("read memory tun: file already closed");
  if (outbound_.front().vnet) {
    // A read of its own, split into as many buffers as the caller has.
    auto p = std::move(outbound_.front().bytes);
    outbound_.pop_front();
    // Too short to hold the header: the packet is already consumed, and the read succeeds with
    // zero packets.
    if (p.size() < kVnetHeaderSize) return size_t{0};
    const std::span<const uint8_t> got(p);
    auto n = SplitSuperPacket(ParseVnetHeader(got), got.subspan(kVnetHeaderSize), bufs, sizes, offset, pending);
    return n ? *n : size_t{0};  // dropped, as a device drops what it cannot split
  }
  // The tightest limit wins: 5 waiting, a read_batch of 4 and 8 buffers give 4, or 2 if `pending`
  // has only 2 slots.
  size_t count = std::min({bufs.size(), sizes.size(), read_batch_, outbound_.size()});
  if (!pending.empty()) count = std::min(count, pending.size());
  for (size_t i = 0; i < count; ++i) {
    // The front was plain on entry, so at least one packet has been copied by now. Plain, plain,
    // vnet gives a read of 2, then one for the vnet packet.
    if (outbound_.front().vnet) return i;  // the next read's
    auto p = std::move(outbound_.front().bytes);
    outbound_.pop_front();
    // `offset` must not exceed the buffer's size, as the subtraction is unsigned. Longer packets
    // are cut to fit.
    const size_t n = std::min(p.size(), bufs[i].size() - offset);
    std::copy_n(p.begin(), n, bufs[i].begin() + static_cast<ptrdiff_t>(offset));
    sizes[i] = n;
    // Clears whatever an earlier read left in the caller's slot.
    if (!pending.empty()) pending[i] = {};
  }
  return count;
}

void MemoryTun::HoldWrites(bool hold) {
  {
    std::lock_guard lock(mu_);
    hold_writes_ = hold;
  }
  cv_.notify_all();
}

size_t MemoryTun::HeldPackets() {
  std::lock_guard lock(mu_);
  return held_packets_;
}

core::Result<size_t> MemoryTun::Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  return WriteVerified(bufs, offset, {});
}

core::Result<size_t> MemoryTun::WriteVerified(std::span<const std::span<const uint8_t>> bufs, size_t offset,
                                              std::span<const bool> verified) {
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    if (hold_writes_) {
      held_packets_ += bufs.size();
      // Waiting releases mu_, so reads and HeldPackets go on meanwhile. Waiting writes of 3 and 2
      // packets count as 5, and the count is taken back even when Close ends the wait.
      cv_.wait(lock, [&] { return closed_ || !hold_writes_; });
      held_packets_ -= bufs.size();
    }
    if (closed_) return core::Fail("write memory tun: file already closed");
    for (size_t i = 0; i < bufs.size(); ++i) {
      // A buffer with nothing past `offset` is skipped and left out of the returned count.
      if (bufs[i].size() <= offset) continue;
      // `verified` may be shorter than `bufs`, or empty as from Write; packets without an entry
      // count as unverified.
      inbound_.push_back({std::vector<uint8_t>(bufs[i].begin() + static_cast<ptrdiff_t>(offset), bufs[i].end()),
                          i < verified.size() && verified[i]});
      ++n;
    }
  }
  cv_.notify_all();
  return n;
}

core::Result<void> MemoryTun::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  events_.Close();
  // Releases blocked reads and held writes, which then see closed_ and fail.
  cv_.notify_all();
  return core::Ok();
}

}  // namespace zanthera::platform::wireguard
