/*
 * Encodes and decodes what travels on a carrier stream between the client and its exit. A flow
 * starts with one request and a five-byte response; after that the stream carries either
 * length-prefixed datagrams or, for a worker's TCP flow, typed frames with an explicit end.
 * Refusal codes become errors from one fixed table, which the classifying functions compare
 * against. Lengths and ports are big-endian throughout.
 */
#include "device/tunnel/exit/exit_wire.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/ip.h"
#include "device/exit/dial_failure.h"

namespace zanthera::zantheraclient {

namespace asio = boost::asio;
using core::Result;

namespace {

constexpr uint8_t kExitVersion = 1;
constexpr uint8_t kFrameData = 1;
constexpr uint8_t kFrameEOF = 2;
// One type byte and a two-byte length.
constexpr size_t kFrameHeader = 3;
constexpr size_t kReadAhead = 4096;
// Bounds out_, the buffer that Write fills before each write of the stream.
constexpr int kFramesPerWrite = 4;

// message is the error's text; name is the short kind used for classification.
struct ResponseCode {
  const char* message;
  const char* name;
};

// Indexed by code - 1.
constexpr std::array<ResponseCode, 7> kCodes{{
    {"edge exit: destination unavailable", "destination_unavailable"},
    {"edge exit: request denied", "denied"},
    {"edge exit: destination network unreachable", "network_unreachable"},
    {"edge exit: destination host unreachable", "host_unreachable"},
    {"edge exit: destination connection refused", "connection_refused"},
    {"edge exit: destination connection timed out", "destination_timeout"},
    {"edge exit: service unavailable", "service_unavailable"},
}};

// Built once, on first use, and kept for the life of the program, so ExitResponseError can return
// references into it.
const std::array<core::Err, 7>& ResponseErrors() {
  static const std::array<core::Err, 7> errs = [] {
    auto make = [](uint8_t code) {
      // Codes 2 to 5 have the same meaning as the SOCKS5 replies of that number; the others become
      // 1, general failure. Code 6 thus gives reply 1 but keeps the kind destination_timeout.
      const uint8_t reply = code >= 2 && code <= 5 ? code : 1;
      return core::Err::WithPayload(kCodes[code - 1].message,
                                    clientexit::DialFailureClass{.socks_reply = reply, .kind = kCodes[code - 1].name});
    };
    return std::array<core::Err, 7>{make(1), make(2), make(3), make(4), make(5), make(6), make(7)};
  }();
  return errs;
}

}  // namespace

// Layout: version, network, address type, address, port. For TCP to ready.test:443 that is 01 01
// 03 0a, the ten name bytes, then 01 bb, 16 bytes in all.
Result<std::vector<uint8_t>> EncodeExitRequest(uint8_t network, std::string_view host, uint16_t port) {
  if (network != kExitNetworkTCP && network != kExitNetworkUDP)
    return core::Fail(fmt::format("edge exit: invalid network {}", network));
  if (port == 0) return core::Fail("edge exit: invalid destination port");
  std::vector<uint8_t> out{kExitVersion, network};
  if (auto ip = core::IPAddr::Parse(host)) {
    if (ip->Is4()) {
      out.push_back(1);
      auto b = ip->As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(4);  // every IPv6 literal, mapped ones too; the zone is dropped
      auto b = ip->As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    // The limit also keeps the length within its single byte, so the cast below loses nothing.
    if (host.empty() || host.size() > 253) return core::Fail("edge exit: invalid destination name");
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
  return out;
}

// host is taken by value so it lives in the coroutine frame, but w must outlive the call. An
// invalid destination fails before anything is written.
asio::awaitable<Result<void>> WriteExitRequest(net::Stream& w, uint8_t network, std::string host, uint16_t port) {
  auto req = EncodeExitRequest(network, host, port);
  if (!req) co_return core::Fail(req.error());
  co_return co_await w.Write(std::as_bytes(std::span(*req)));
}

// Codes outside 1 to 7 map to 1, which keeps the table index in range.
const core::Err& ExitResponseError(uint8_t code) {
  if (code < 1 || code > 7) code = 1;
  return ResponseErrors()[code - 1];
}

// Takes exactly five bytes: version, ZAX and the code. What the exit sends next stays in the
// stream for the flow's reader.
asio::awaitable<Result<void>> ReadExitResponse(net::Stream& r) {
  std::array<std::byte, 5> b{};
  if (auto got = co_await net::ReadFull(r, b); !got) co_return core::Fail(got.error());
  if (b[0] != std::byte{kExitVersion} || std::memcmp(b.data() + 1, "ZAX", 3) != 0)
    co_return core::Fail("edge exit: invalid response");
  const auto code = static_cast<uint8_t>(b[4]);
  if (code == 0) co_return core::Ok();
  // Checked before the table lookup, which would report an unknown code as destination
  // unavailable.
  if (code > 7) co_return core::Fail(fmt::format("edge exit: unknown response code {}", code));
  co_return core::Fail(ExitResponseError(code));
}

std::string ExitFailureName(const core::Err& err) {
  // Code 1, the general one, is tried last, so a more specific match wins.
  for (uint8_t code : {2, 3, 4, 5, 6, 7, 1})
    if (err.Is(ExitResponseError(code))) return kCodes[code - 1].name;
  return "unclassified";
}

// Code 7 is left out: it speaks of the exit service, not of the destination.
bool IsExitDestinationFailure(const core::Err& err) {
  for (uint8_t code = 1; code <= 6; ++code)
    if (err.Is(ExitResponseError(code))) return true;
  return false;
}

// An empty payload is valid and goes out as two zero bytes.
asio::awaitable<Result<void>> WriteExitDatagram(net::Stream& w, std::span<const std::byte> payload) {
  if (payload.size() > kMaxExitDatagram) co_return core::Fail("edge exit: datagram too large");
  // Length and payload in one write: the same bytes as two writes, one
  // record on a TLS carrier.
  std::vector<std::byte> frame(2 + payload.size());
  frame[0] = std::byte(payload.size() >> 8);
  frame[1] = std::byte(payload.size() & 0xff);
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!payload.empty()) std::memcpy(frame.data() + 2, payload.data(), payload.size());
  co_return co_await w.Write(frame);
}

asio::awaitable<Result<size_t>> ReadExitDatagram(net::Stream& r, std::span<std::byte> buf) {
  std::array<std::byte, 2> len{};
  if (auto got = co_await net::ReadFull(r, len); !got) co_return core::Fail(got.error());
  const size_t n = (size_t(len[0]) << 8) | size_t(len[1]);
  // The payload is left unread, so after this error the stream no longer stands at a datagram
  // boundary.
  if (n > buf.size()) co_return core::Fail("edge exit: datagram exceeds receive buffer");
  if (auto got = co_await net::ReadFull(r, buf.first(n)); !got) {
    // The payload's end inside it is the datagram's end inside it.
    const core::Err e = got.error().Is(net::EndOfStream()) ? net::UnexpectedEndOfStream() : got.error();
    co_return core::Fail(e);
  }
  co_return n;
}

asio::awaitable<Result<size_t>> ExitDatagramConn::Write(std::span<const std::byte> payload) {
  auto w = co_await WriteExitDatagram(*inner_, payload);
  if (!w) co_return core::Fail(w.error());
  // Counts the payload alone, without the two length bytes.
  co_return payload.size();
}

WorkerExitTCPConn::WorkerExitTCPConn(std::unique_ptr<net::Stream> inner) : inner_(std::move(inner)) {}

// Call just when the read-ahead is used up, because new bytes overwrite it from the start. Returns
// 0 when the carrier has ended.
asio::awaitable<Result<size_t>> WorkerExitTCPConn::Fill() {
  if (ahead_.empty()) ahead_.resize(kReadAhead);
  auto n = co_await inner_->ReadSome(ahead_);
  if (!n) co_return core::Fail(n.error());
  ahead_pos_ = 0;
  ahead_end_ = *n;
  co_return *n;
}

// read_remaining_ counts the bytes left in the current data frame; at 0 the next bytes are a
// header. One call returns data from one frame at most: a frame of 100 read with a 40-byte buffer
// gives 40, 40 and 20 when the bytes are at hand.
asio::awaitable<Result<size_t>> WorkerExitTCPConn::ReadSome(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  // Once the end frame has been read, later calls report the end without touching the carrier.
  if (read_eof_) co_return size_t{0};
  if (read_remaining_ == 0) {
    std::array<std::byte, kFrameHeader> h{};
    // A header may straddle two fills: one byte left in the read-ahead, then two from the next
    // read.
    for (size_t got = 0; got < h.size();) {
      if (ahead_pos_ == ahead_end_) {
        auto n = co_await Fill();
        if (!n) co_return core::Fail(n.error());
        // A carrier that ends between frames without an end-of-stream
        // frame ends the flow the same way.
        if (*n == 0) {
          if (got == 0) co_return size_t{0};
          co_return core::Fail(net::UnexpectedEndOfStream());
        }
      }
      const size_t take = std::min(h.size() - got, ahead_end_ - ahead_pos_);
      std::memcpy(h.data() + got, ahead_.data() + ahead_pos_, take);
      ahead_pos_ += take;
      got += take;
    }
    const auto type = static_cast<uint8_t>(h[0]);
    const size_t n = (size_t(h[1]) << 8) | size_t(h[2]);
    if (type == kFrameData) {
      // An empty data frame is refused, as a result of 0 means the end of the flow to the caller.
      if (n == 0 || n > kMaxWorkerExitFrame) co_return core::Fail("worker exit TCP: invalid data frame");
      read_remaining_ = static_cast<uint16_t>(n);
    } else if (type == kFrameEOF) {
      if (n != 0) co_return core::Fail("worker exit TCP: invalid EOF frame");
      read_eof_ = true;
      co_return size_t{0};
    } else {
      co_return core::Fail("worker exit TCP: unknown frame");
    }
  }
  const size_t want = std::min<size_t>(read_remaining_, buf.size());
  size_t got = 0;
  // Bytes read along with the header come first; going to the carrier before they are used up
  // would reorder the stream.
  if (ahead_pos_ < ahead_end_) {
    got = std::min(want, ahead_end_ - ahead_pos_);
    std::memcpy(buf.data(), ahead_.data() + ahead_pos_, got);
    ahead_pos_ += got;
  } else {
    // Nothing read ahead: straight into the caller's buffer, never past
    // the frame.
    auto n = co_await inner_->ReadSome(buf.first(want));
    if (!n) co_return core::Fail(n.error());
    // The carrier ended inside a frame, so the data is cut short and this must not look like a
    // normal end.
    if (*n == 0) co_return core::Fail(net::UnexpectedEndOfStream());
    got = *n;
  }
  read_remaining_ = static_cast<uint16_t>(read_remaining_ - got);
  co_return got;
}

// One call at a time: out_ is shared and must not change while a write is pending. Empty data
// sends nothing, so no empty frame, which the reader rejects, goes out.
asio::awaitable<Result<void>> WorkerExitTCPConn::Write(std::span<const std::byte> data) {
  if (write_eof_) co_return core::Fail(net::ClosedPipe());
  while (!data.empty()) {
    // Up to four frames per write of the stream, each header next to its
    // chunk: the same bytes as a write per header and chunk, in fewer
    // records and system calls.
    out_.clear();
    for (int f = 0; f < kFramesPerWrite && !data.empty(); ++f) {
      const size_t n = std::min(data.size(), kMaxWorkerExitFrame);
      const size_t at = out_.size();
      out_.resize(at + kFrameHeader + n);
      out_[at] = std::byte{kFrameData};
      out_[at + 1] = std::byte(n >> 8);
      out_[at + 2] = std::byte(n & 0xff);
      std::memcpy(out_.data() + at + kFrameHeader, data.data(), n);
      data = data.subspan(n);
    }
    // On failure, earlier batches of the same call may already have been sent.
    if (auto w = co_await inner_->Write(out_); !w) co_return core::Fail(w.error());
  }
  co_return core::Ok();
}

// Ends the sending side alone; the carrier stays open and reads go on. The flag is set before the
// write, so a repeated call sends no second end frame, even if the first write failed.
asio::awaitable<Result<void>> WorkerExitTCPConn::CloseWrite() {
  if (write_eof_) co_return core::Ok();
  write_eof_ = true;
  static constexpr std::array<std::byte, kFrameHeader> kEOF{std::byte{kFrameEOF}, std::byte{0}, std::byte{0}};
  co_return co_await inner_->Write(kEOF);
}

}  // namespace zanthera::zantheraclient
