#pragma once
// What the device and an Internet exit say on a carrier stream once the
// carrier is up: the exit request, the five-byte "ZAX" response, then the
// flow as exit datagrams (UDP), Worker-exit TCP frames (TCP through a
// Worker) or raw bytes (TCP through an edge). Pure framing: no timers, no
// retries.
//
//   co_await WriteExitRequest(*s, kExitNetworkTCP, "example.com", 443);
//   if (auto r = co_await ReadExitResponse(*s); !r) {
//     if (IsExitDestinationFailure(r.error())) ...   // the destination's fault
//   }
//   auto conn = std::make_unique<WorkerExitTCPConn>(std::move(s));
//
// Every integer on the wire is big-endian.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {

inline constexpr uint8_t kExitNetworkTCP = 1;
inline constexpr uint8_t kExitNetworkUDP = 2;

inline constexpr size_t kMaxExitDatagram = 65507;
inline constexpr size_t kMaxWorkerExitFrame = 32768;

// The request naming the flow's network and destination: version 1, the
// network, then the destination in the SOCKS5 address encoding. Errors, in
// the order checked: "edge exit: invalid network %d", "edge exit: invalid
// destination port", "edge exit: invalid destination name".
core::Result<std::vector<uint8_t>> EncodeExitRequest(uint8_t network, std::string_view host, uint16_t port);

// EncodeExitRequest, handed to `w` in one write (its error unchanged).
boost::asio::awaitable<core::Result<void>> WriteExitRequest(net::Stream& w, uint8_t network, std::string host,
                                                            uint16_t port);

// The shared error of response code 1 to 7 (one value per code for the
// whole process: match with Is). It carries clientexit::DialFailureClass,
// so the loopback exit server answers its SOCKS client and names the
// failure from it.
const core::Err& ExitResponseError(uint8_t code);

// Reads the 5-byte response. Code 0: success; 1 to 7: ExitResponseError;
// a stream failure unchanged; otherwise "edge exit: invalid response" or
// "edge exit: unknown response code %d".
boost::asio::awaitable<core::Result<void>> ReadExitResponse(net::Stream& r);

// The failure name of the first response code in the chain (tested in the
// order 2, 3, 4, 5, 6, 7, 1), "unclassified" for any other error.
std::string ExitFailureName(const core::Err& err);
// True for codes 1 to 6: the destination failed, not the exit (code 7).
bool IsExitDestinationFailure(const core::Err& err);

// One datagram with its two-byte length, in one write. Over 65507 bytes:
// "edge exit: datagram too large", nothing written.
boost::asio::awaitable<core::Result<void>> WriteExitDatagram(net::Stream& w, std::span<const std::byte> payload);
// One datagram into the front of `buf`; its length. A declared length over
// buf.size(): "edge exit: datagram exceeds receive buffer", the payload left
// unread. The stream's end: net::EndOfStream() / UnexpectedEndOfStream().
boost::asio::awaitable<core::Result<size_t>> ReadExitDatagram(net::Stream& r, std::span<std::byte> buf);

// A stream that carries one exit datagram per Read and per Write. One
// reader and one writer at a time.
class ExitDatagramConn {
 public:
  explicit ExitDatagramConn(std::unique_ptr<net::Stream> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<core::Result<size_t>> Read(std::span<std::byte> buf) { return ReadExitDatagram(*inner_, buf); }
  // Returns payload.size() on success.
  boost::asio::awaitable<core::Result<size_t>> Write(std::span<const std::byte> payload);
  net::Stream& Upstream() { return *inner_; }
  void Close() { inner_->Close(); }

 private:
  std::unique_ptr<net::Stream> inner_;
};

// A stream that speaks Worker-exit TCP frames (type 1 data of 1 to 32768
// bytes, type 2 end of stream) over `inner`. A read returns bytes of one
// frame only; an end-of-stream frame ends reading for good (every later
// read returns 0 without touching `inner`); CloseWrite sends it once; Close
// closes `inner` at once and sends nothing. Deadlines and addresses are
// `inner`'s. One read and one write (CloseWrite counts as a write) may be
// pending at once, as for every stream.
class WorkerExitTCPConn final : public net::ForwardingStream {
 public:
  explicit WorkerExitTCPConn(std::unique_ptr<net::Stream> inner);

  boost::asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override;
  // Header and chunk go out in one write, so each chunk costs one record on
  // a TLS carrier. After CloseWrite: net::ClosedPipe(), nothing written.
  boost::asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override;
  boost::asio::awaitable<core::Result<void>> CloseWrite() override;
  net::Stream* Upstream() override { return inner_.get(); }
  // The bytes on the wire are frames, not the stream's.
  net::Stream* KernelSocket() override { return nullptr; }

 private:
  // Fills the read-ahead buffer: its byte count, 0 at the stream's end.
  boost::asio::awaitable<core::Result<size_t>> Fill();

  std::unique_ptr<net::Stream> inner_;
  uint16_t read_remaining_ = 0;
  bool read_eof_ = false;
  // Headers and small frames come from one read of the stream, not one each;
  // allocated on the first read.
  std::vector<std::byte> ahead_;
  size_t ahead_pos_ = 0;
  size_t ahead_end_ = 0;
  bool write_eof_ = false;
  std::vector<std::byte> out_;  // one frame being written
};

}  // namespace zanthera::zantheraclient
