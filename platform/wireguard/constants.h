#pragma once
// The protocol's fixed values and this implementation's own limits.
//
// The first block is the protocol's: changing any of it breaks interoperation.
// The second block is ours: queue depths, pool sizes and buffer sizes that
// bound memory and latency, and may be tuned.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zanthera::platform::wireguard {

using namespace std::chrono_literals;

// ---- The protocol's values ----
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kMaxTimerHandshakes = kRekeyAttemptTime / kRekeyTimeout;  // 18
inline constexpr auto kRekeyTimeoutJitterMax = 334ms;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieRefreshTime = 120s;
inline constexpr auto kHandshakeInitiationRate = 50ms;  // at most one accepted initiation per peer per this interval

inline constexpr uint8_t kMessageInitiationType = 1;
inline constexpr uint8_t kMessageResponseType = 2;
inline constexpr uint8_t kMessageCookieReplyType = 3;
inline constexpr uint8_t kMessageTransportType = 4;

inline constexpr size_t kMessageInitiationSize = 148;
inline constexpr size_t kMessageResponseSize = 92;
inline constexpr size_t kMessageCookieReplySize = 64;
inline constexpr size_t kMessageTransportHeaderSize = 16;
inline constexpr size_t kMessageTransportOffsetCounter = 8;
inline constexpr size_t kMessageTransportOffsetContent = 16;
inline constexpr size_t kAuthTagSize = 16;
inline constexpr size_t kMessageKeepaliveSize = kMessageTransportHeaderSize + kAuthTagSize;
inline constexpr size_t kPaddingMultiple = 16;

// ---- Our limits ----
// Largest IP packet the device carries: jumbo frames (an interface MTU of
// 9000 and a little more). Larger packets from the TUN side are dropped and
// counted, never cut short.
inline constexpr size_t kMaxContentSize = 9216;
// Room for the transport header in front of the packet and the tag and
// padding behind it, so encryption works in place.
inline constexpr size_t kMessageBufferSize = kMaxContentSize + 64;
// Packets waiting for a handshake, per peer; the oldest is dropped first.
inline constexpr size_t kMaxStagedPackets = 128;
// Packets in flight through each of a peer's queues (its inbound queue, each
// outbound and write lane): at least this many, more with more workers
// (PeerQueueSize in device.cpp). The pool bounds them all together.
inline constexpr size_t kMaxPeerQueue = 1024;
// A peer's traffic is spread over this many lanes at most, each direction
// (one per crypto worker up to this): packets of one flow (FlowHash) share
// a lane and keep their order, lanes are sent and written in parallel.
inline constexpr size_t kMaxPeerLanes = 8;
// How far a peer's newest nonce may run ahead of the oldest packet still
// waiting in one of its outbound lanes: well inside the receiver's replay
// window (ReplayFilter::kWindowSize), so that a lane held up for a while
// (its worker descheduled, its send blocked) cannot fall behind the others
// by more than the window and have its packets refused as too old. Half
// of the 8,128 counters a peer's filter may keep, since a peer of another
// make may keep a smaller window than ours.
inline constexpr uint64_t kMaxNonceSpread = 4096;
// How long a producer (a reader) waits for room in a full queue before it
// drops: a consumer slower than the traffic for a moment holds the producer
// back instead of losing packets; one stalled longer is taken for gone.
inline constexpr auto kQueueWaitLimit = 1s;
// Message buffers the device allocates at most; readers wait when all are busy.
inline constexpr size_t kMaxPooledMessages = 8192;
// Packets waiting for a handshake, all peers together. Well below the pool:
// waiting packets are the only buffers that do not move on by themselves, so
// peers without sessions can never take the buffers the readers wait for.
inline constexpr size_t kMaxStagedTotal = kMaxPooledMessages / 4;
// Handshake messages waiting for the handshake worker.
inline constexpr size_t kMaxHandshakeQueue = 1024;
// The device is under load (and demands cookies) while this many handshake
// messages wait, and for kUnderLoadAfterTime after the queue drained.
inline constexpr size_t kUnderLoadQueueSize = kMaxHandshakeQueue / 8;
inline constexpr auto kUnderLoadAfterTime = 1s;
// A destination whose segmented sends were refused gets one datagram per
// message for this long, then segmentation is tried again (its path may have
// changed).
inline constexpr auto kSegmentationRetry = 30s;
// Receive batch size when the bind does not say.
inline constexpr size_t kMaxBatchSize = 128;
// Lines of a control request are at most this long.
inline constexpr size_t kMaxUAPILine = 4096;
// A set request (all its lines) is at most this long.
inline constexpr size_t kMaxUAPIRequest = 16 << 20;
// Handshake messages accepted per second from one source while under load,
// and the burst allowed on top.
inline constexpr int kHandshakesPerSecond = 20;
inline constexpr int kHandshakeBurst = 5;

}  // namespace zanthera::platform::wireguard
