/*
 * Checks a configuration for the naive profile and then refuses it; no path here yields a carrier
 * or a stream. Both entry points run the same check first, so a bad configuration reports its own
 * fault and the fixed unavailable error is left for a valid one.
 */
#include "device/tunnel/carriers/naive_carrier.h"

#include <fmt/format.h>

#include "core/format.h"
#include "platform/net/addr.h"

namespace zanthera::zantheraclient {

namespace {

constexpr std::string_view kNaiveUnavailable = "naive: real Chromium carrier is unavailable on this platform";

}  // namespace

core::Result<void> validateNaiveConfig(const WGTLSConfig& cfg) {
  if (cfg.ProfileID != "naive-h2-v1")
    return core::Fail(fmt::format("naive: unsupported profile {}", core::Quote(cfg.ProfileID)));
  auto hp = net::SplitHostPort(cfg.Server);
  // The order matters: hp is dereferenced only once the split is known to have succeeded.
  if (cfg.Server.empty() || !hp || hp->first.empty())
    return core::Fail(fmt::format("naive: invalid server {}", core::Quote(cfg.Server)));
  if (cfg.ServerName.empty()) return core::Fail("naive: TLS server name is empty");
  if (cfg.CarrierPassword.empty()) return core::Fail("naive: carrier password is empty");
  if (cfg.RouteTicket.empty()) return core::Fail("naive: route ticket is empty");
  return core::Ok();
}

core::Result<std::shared_ptr<streamCarrier>> NewNaiveBind(const WGTLSConfig& cfg) {
  ZA_RETURN_IF_ERROR(validateNaiveConfig(cfg));
  return core::Fail(std::string(kNaiveUnavailable));
}

// Taking cfg by value gives the coroutine its own copy, so the caller's may end before the first
// resume.
boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialNaive(core::Context, WGTLSConfig cfg) {
  auto v = validateNaiveConfig(cfg);
  if (!v) co_return core::Fail(v.error());
  co_return core::Fail(std::string(kNaiveUnavailable));
}

}  // namespace zanthera::zantheraclient
