/*
 * Builds frames by putting a seven-byte big-endian header before the payload in one growing
 * buffer, and takes such a header apart again for the reading side.
 */
#include "third_party/anytls/session/frame.h"

#include <algorithm>

namespace zanthera::anytls::session {

void AppendHeader(std::vector<std::byte>& out, uint8_t cmd, uint32_t sid, uint16_t length) {
  // The conversion to std::byte keeps the low eight bits, so sid 0x01020304 becomes 01 02 03 04
  // without masks.
  const std::byte h[kHeaderSize] = {std::byte(cmd),          std::byte(sid >> 24), std::byte(sid >> 16),
                                    std::byte(sid >> 8),     std::byte(sid),       std::byte(length >> 8),
                                    std::byte(length & 0xff)};
  out.insert(out.end(), h, h + kHeaderSize);
}

std::vector<std::byte> MakeFrame(uint8_t cmd, uint32_t sid, std::span<const std::byte> payload) {
  std::vector<std::byte> out;
  out.reserve(kHeaderSize + payload.size());
  AppendHeader(out, cmd, sid, uint16_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::byte> MakeDataFrames(uint32_t sid, std::span<const std::byte> data) {
  // Rounds up: 65535 bytes need one header, 65536 need two, and empty data needs none and gives an
  // empty result.
  const size_t frames = (data.size() + kMaxPayload - 1) / kMaxPayload;
  std::vector<std::byte> out;
  out.reserve(data.size() + frames * kHeaderSize);
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxPayload);
    AppendHeader(out, cmdData, sid, uint16_t(n));
    out.insert(out.end(), data.begin(), data.begin() + n);
    data = data.subspan(n);
  }
  return out;
}

void AppendPaddingFrame(std::vector<std::byte>& out, uint16_t n) {
  AppendHeader(out, cmdPadding, 0, n);
  out.resize(out.size() + n, std::byte{0});
}

FrameHeader ParseHeader(std::span<const std::byte, kHeaderSize> h) {
  // Widened to 32 bits before the shifts, so that a first id byte of 0x80 or more does not
  // overflow a signed int.
  auto u = [&](size_t i) { return uint32_t(std::to_integer<uint8_t>(h[i])); };
  return FrameHeader{.cmd = uint8_t(u(0)),
                     .sid = (u(1) << 24) | (u(2) << 16) | (u(3) << 8) | u(4),
                     .length = uint16_t((u(5) << 8) | u(6))};
}

}  // namespace zanthera::anytls::session
