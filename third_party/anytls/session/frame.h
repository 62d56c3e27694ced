#pragma once
// The frame of an AnyTLS session, both directions, after the client's
// authentication preface:
//
//   command u8 | stream id u32 | length u16 | payload (length bytes)
//
// All integers big-endian; the header is 7 bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zanthera::anytls::session {

enum Command : uint8_t {
  cmdPadding = 0,              // client: that many zero bytes, dropped
  cmdOpen = 1,                 // client: a new stream
  cmdData = 2,                 // both: stream data
  cmdClose = 3,                // both: the stream is gone
  cmdSettings = 4,             // client: its settings text
  cmdAlert = 5,                // server: an alert text; the session ends
  cmdUpdatePaddingScheme = 6,  // server: its padding scheme text
  cmdOpenResult = 7,           // server: empty, or why the stream failed
  cmdHeartbeatRequest = 8,     // a peer: answered with a response
  cmdHeartbeatResponse = 9,    // both: ignored
  cmdServerSettings = 10,      // server: its settings text
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxPayload = 65535;

// Commands whose length field is not used: no payload is read.
inline bool IsBareCommand(uint8_t cmd) {
  return cmd == cmdOpen || cmd == cmdClose || cmd == cmdHeartbeatRequest || cmd == cmdHeartbeatResponse || cmd > 10;
}

// Appends a header to `out`.
void AppendHeader(std::vector<std::byte>& out, uint8_t cmd, uint32_t sid, uint16_t length);

// One frame in one buffer; payload at most kMaxPayload bytes.
std::vector<std::byte> MakeFrame(uint8_t cmd, uint32_t sid, std::span<const std::byte> payload);

// Data frames of at most kMaxPayload bytes each, one after the other in one
// buffer.
std::vector<std::byte> MakeDataFrames(uint32_t sid, std::span<const std::byte> data);

// A padding frame with `n` zero bytes appended to `out`.
void AppendPaddingFrame(std::vector<std::byte>& out, uint16_t n);

struct FrameHeader {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  uint16_t length = 0;
};
FrameHeader ParseHeader(std::span<const std::byte, kHeaderSize> h);

}  // namespace zanthera::anytls::session
