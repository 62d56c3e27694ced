/*
 * Reduces a dial error to a class number from 0 to 7 and maps that number to the answer for the
 * client. Socks5ReplyCode is the base: ClassifyProxyFailure uses it to choose a class,
 * PreserveSOCKSReply to attach a payload. ClassifyConnectFailure sees just the class number, so a
 * new class also needs a case in its switch or it ends as 503.
 */
#include "device/engine/proxy_failure.h"

#include <cerrno>
#include <string_view>

#include "core/context.h"
#include "core/format.h"
#include "core/os_error.h"
#include "platform/engine/dns.h"
#include "platform/engine/flow.h"
#include "platform/net/errors.h"

namespace zanthera::clientengine {

namespace {

constexpr std::string_view kRejected = "socks5: request rejected, code=";

}  // namespace

std::optional<uint8_t> Socks5ReplyCode(const core::Err& err) {
  if (const auto* r = err.Find<engine::SocksReply>()) return r->code;
  std::string_view text = err.Message();
  size_t at = text.find(kRejected);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kRejected.size());
  // Takes just the leading digits, so "code=5 (x)" gives 5. A number above 255, such as 300, does
  // not fit the uint8_t and counts as no code.
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  auto code = core::ParseDecimal<uint8_t>(rest.substr(0, digits));
  if (!code) return std::nullopt;
  return *code;
}

core::Err PreserveSOCKSReply(const core::Err& err) {
  if (err.Find<engine::SocksReply>()) return err;
  auto code = Socks5ReplyCode(err);
  if (!code) return err;
  return core::Err::WithPayload(err.Message(), engine::SocksReply{*code}, {err});
}

int ClassifyProxyFailure(const core::Err* err) {
  if (!err) return 0;
  if (const auto* d = err->Find<engine::DNSError>()) {
    if (d->kind == engine::DNSError::Kind::kTimeout) return 1;
    if (d->kind == engine::DNSError::Kind::kRcode && d->rcode == 3) return 3;
    return 2;
  }
  // Once a code is found the switch returns in every case, so a server's reply outranks the text
  // and errno checks below.
  if (auto code = Socks5ReplyCode(*err)) {
    switch (*code) {
      case 2:
        return 4;
      case 3:
        return 5;
      // Reply 4 is SOCKS5's "host unreachable"; it shares class 2 with DNS failures and so becomes
      // 502 "dns_error".
      case 4:
        return 2;
      case 5:
        return 6;
      default:
        return 0;
    }
  }
  // The search is case-sensitive.
  if (err->Message().find("NXDOMAIN") != std::string::npos) return 3;
  if (err->Is(engine::PermissionDenied()) || core::IsErrno(*err, EPERM)) return 4;
  if (core::IsErrno(*err, ENETUNREACH) || core::IsErrno(*err, EHOSTUNREACH)) return 5;
  if (core::IsErrno(*err, ECONNREFUSED)) return 6;
  if (err->Is(core::DeadlineExceeded()) || err->Is(net::Timeout()) || core::IsErrno(*err, ETIMEDOUT)) return 7;
  return 0;
}

std::pair<int, std::string> ClassifyConnectFailure(const core::Err* err) {
  switch (ClassifyProxyFailure(err)) {
    case 1:
      return {504, "dns_timeout"};
    case 2:
      return {502, "dns_error"};
    case 3:
      return {502, "dns_error; rcode=\"NXDOMAIN\""};
    case 4:
      return {403, "http_request_denied"};
    case 5:
      return {502, "destination_ip_unroutable"};
    case 6:
      return {502, "connection_refused"};
    case 7:
      return {504, "connection_timeout"};
    default:
      return {503, "destination_unavailable"};
  }
}

}  // namespace zanthera::clientengine
