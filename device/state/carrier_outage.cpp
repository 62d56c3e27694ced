/*
 * Converts carrier dial records to and from JSON and judges from a list of them whether the
 * network lets nothing out. The verdict rests on two signals: failed dials, which count at once,
 * and the time since carriers stopped carrying, which must reach a threshold.
 */
#include "device/state/carrier_outage.h"

namespace zanthera::clientstate {

core::ordered_json EncodeCarrierDial(const CarrierDial& d) {
  core::ordered_json j = core::ordered_json::object();
  j["route"] = d.route;
  j["carrier"] = d.carrier;
  j["connected"] = d.connected;
  j["failures"] = d.failures;
  // Empty or zero values are left out from here on; a fresh CarrierDial has the same defaults, so
  // a round trip loses nothing.
  if (!d.last_error.empty()) j["last_error"] = d.last_error;
  if (d.last_attempt_unix != 0) j["last_attempt_unix"] = d.last_attempt_unix;
  if (d.not_carrying_since_unix != 0) j["not_carrying_since_unix"] = d.not_carrying_since_unix;
  return j;
}

core::Result<CarrierDial> DecodeCarrierDial(const core::ordered_json& j) {
  if (!j.is_object()) return core::Fail("carrier: not an object");
  CarrierDial d;
  core::JSONRecord f(j);
  ReadCarrierDial(f, d);
  ZA_RETURN_IF_ERROR(f.Result());
  return d;
}

void ReadCarrierDial(core::JSONRecord& f, CarrierDial& d) {
  f.String("route", d.route);
  f.String("carrier", d.carrier);
  f.Bool("connected", d.connected);
  f.Int("failures", d.failures);
  f.String("last_error", d.last_error);
  f.Int("last_attempt_unix", d.last_attempt_unix);
  f.Int("not_carrying_since_unix", d.not_carrying_since_unix);
}

CarrierOutageVerdict CarrierOutage(const std::vector<CarrierDial>& carriers, core::WallTime now) {
  CarrierOutageVerdict v;
  if (carriers.empty()) return v;
  for (const auto& c : carriers) {
    // Returns the untouched verdict, so failed stays 0 even if other carriers have failures.
    if (c.connected) return v;
  }
  const CarrierDial* stalled = nullptr;
  const CarrierDial* failing = nullptr;
  for (const auto& c : carriers) {
    // The strict comparison keeps the first of equal times; the one for failing below takes the
    // later.
    if (c.not_carrying_since_unix != 0 && (!stalled || c.not_carrying_since_unix > stalled->not_carrying_since_unix)) {
      stalled = &c;
    }
    if (c.failures > 0) {
      ++v.failed;
      if (!failing || c.last_attempt_unix >= failing->last_attempt_unix) failing = &c;
    }
  }
  if (v.failed >= 2 || (carriers.size() == 1 && v.failed == 1)) {
    v.outage = true;
  } else if (stalled) {
    v.outage = core::UnixSeconds(now) - stalled->not_carrying_since_unix >= kCarrierStallOutage.count();
  }
  // One pointer is set here: the first branch needs a failure, the second a stalled carrier.
  if (v.outage) v.evidence = failing ? *failing : *stalled;
  return v;
}

}  // namespace zanthera::clientstate
