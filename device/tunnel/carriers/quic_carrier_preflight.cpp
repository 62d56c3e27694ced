// The datagram carrier's checks that need no network: the configuration and
// the preflight messages.
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/format.h"
#include "device/tunnel/carriers/quic_carrier.h"

namespace zanthera::zantheraclient {

namespace {

// The lengths are given explicitly because a view built from the bare literal would stop before
// the zero byte: 15 characters and the zero make 16. With the nonce the messages are 16 + 16 = 32
// and 19 + 16 = 35 bytes, the sizes in the header.
constexpr std::string_view kRequestHeader{"ZAQ-PREFLIGHT-1\0", 16};
constexpr std::string_view kReplyHeader{"ZAQ-PREFLIGHT-OK-1\0", 19};
constexpr size_t kNonce = 16;

// Differences OR-ed over every byte, no early exit.
uint8_t Diff(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t d = 0;
  // A differing bit stays set in d whatever follows, so 0x41 against 0x61 leaves 0x20 to the end.
  for (size_t i = 0; i < n; ++i) d |= uint8_t(a[i] ^ b[i]);
  return d;
}

bool WellFormedRequest(std::span<const uint8_t> request) {
  // Must come first, since Diff reads 16 bytes without checking the length.
  if (request.size() != kWGQUICPreflightRequestSize) return false;
  return Diff(request.data(), reinterpret_cast<const uint8_t*>(kRequestHeader.data()), kRequestHeader.size()) == 0;
}

}  // namespace

core::Result<std::vector<uint8_t>> NewWGQUICPreflightRequest() {
  std::vector<uint8_t> r(kWGQUICPreflightRequestSize);
  std::memcpy(r.data(), kRequestHeader.data(), kRequestHeader.size());
  // RAND_bytes returns 1 only on success; on anything else no request is handed out.
  if (RAND_bytes(r.data() + kRequestHeader.size(), kNonce) != 1)
    return core::Fail("wgquic: preflight nonce: random source failed");
  return r;
}

std::optional<std::vector<uint8_t>> WGQUICPreflightResponse(std::span<const uint8_t> request) {
  if (!WellFormedRequest(request)) return std::nullopt;
  std::vector<uint8_t> out(kWGQUICPreflightResponseSize);
  std::memcpy(out.data(), kReplyHeader.data(), kReplyHeader.size());
  // Request bytes 16 to 31 become reply bytes 19 to 34.
  std::memcpy(out.data() + kReplyHeader.size(), request.data() + kRequestHeader.size(), kNonce);
  return out;
}

bool VerifyWGQUICPreflightResponse(std::span<const uint8_t> request, std::span<const uint8_t> reply) {
  auto want = WGQUICPreflightResponse(request);
  // Diff reads want->size() bytes from both sides, so unequal lengths have to end here.
  if (!want || reply.size() != want->size()) return false;
  return Diff(reply.data(), want->data(), want->size()) == 0;
}

core::Result<void> validateWGQUICConfig(const WGQUICConfig& cfg) {
  if (cfg.Server.empty() || cfg.ServerName.empty())
    return core::Fail("wgquic: server and TLS server name are required");
  if (cfg.CarrierPassword.empty() || cfg.RouteTicket.empty())
    return core::Fail("wgquic: carrier password and route ticket are required");
  // An empty profile skips these checks and is accepted with or without a Salamander password.
  if (!cfg.ProfileID.empty()) {
    if (cfg.ProfileID == "hy2-h3-v1") {
      if (!cfg.SalamanderPassword.empty())
        return core::Fail("wgquic: plain Hysteria2 profile carries a Salamander password");
    } else if (cfg.ProfileID == "hy2-salamander-v1") {
      if (cfg.SalamanderPassword.empty()) return core::Fail("wgquic: Salamander profile has no obfuscation password");
    } else {
      return core::Fail(fmt::format("wgquic: unsupported profile {}", core::Quote(cfg.ProfileID)));
    }
  }
  // Text without a port is all host; "[v6]" and "[v6]:port" lose their
  // brackets. The port's form does not matter here.
  std::string_view host = cfg.Server;
  if (host.starts_with('[')) {
    // "[::1]:443" gives "::1" and "[]:443" an empty host. Without a closing bracket the text is
    // kept whole.
    const size_t close = host.find(']');
    host = close == std::string_view::npos ? host : host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    // Reached only with exactly one colon: ":443" becomes empty, while a bare "2001:db8::1" stays
    // whole.
    host = host.substr(0, colon);
  }
  if (host.empty()) return core::Fail(fmt::format("wgquic: invalid server {}", core::Quote(cfg.Server)));
  const std::string_view t = cfg.RouteTicket;
  // Keeps the unsigned t.size() - 4 below from wrapping on short tickets.
  bool zaq = t.size() >= 4;
  if (zaq) {
    static constexpr char kSuffix[] = ".zaq";
    for (size_t i = 0; i < 4; ++i) {
      zaq = zaq && core::ToLowerASCII(t[t.size() - 4 + i]) == kSuffix[i];
    }
  }
  if (!zaq) return core::Fail("wgquic: route ticket is not a DNS-safe QUIC route");
  return core::Ok();
}

}  // namespace zanthera::zantheraclient
