/*
 * Maps strategy texts to their enum values and builds lookup errors that callers can classify
 * without reading the message: RcodeErr attaches the response code as a payload, and RcodeOf finds
 * it again.
 */
#include "platform/dns/dns.h"

#include <fmt/format.h>

#include "platform/dns/message.h"

namespace zanthera::dns {

core::Result<Strategy> ParseStrategy(std::string_view text) {
  if (text.empty() || text == "prefer_ipv4") return Strategy::kPreferIPv4;
  if (text == "prefer_ipv6") return Strategy::kPreferIPv6;
  if (text == "ipv4_only") return Strategy::kIPv4Only;
  if (text == "ipv6_only") return Strategy::kIPv6Only;
  return core::Fail(fmt::format("unknown domain strategy \"{}\"", text));
}

core::Err RcodeErr(uint8_t rcode, std::string_view what) {
  return core::Err::WithPayload(fmt::format("{}: {}", what, RcodeName(rcode)), RcodeFailure{rcode});
}

std::optional<uint8_t> RcodeOf(const core::Err& err) {
  if (const auto* f = err.Find<RcodeFailure>()) return f->rcode;
  return std::nullopt;
}

const core::Err& NoAddresses() {
  // Created on first use and never deleted, so the reference stays valid even while other statics
  // are destroyed at exit.
  static const core::Err* e = new core::Err("no addresses");
  return *e;
}

}  // namespace zanthera::dns
