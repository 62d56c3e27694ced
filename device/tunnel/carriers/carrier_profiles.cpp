/*
 * Holds the fixed table of carrier profiles and turns it into factories and into the lists of
 * profiles to advertise. Some factories are slots that look up a constructor in a process-wide,
 * mutex-guarded registry when they are called; the others are bound directly. Registering a
 * constructor therefore also affects factory tables built earlier.
 */
#include "device/tunnel/carriers/carrier_profiles.h"

#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/format.h"
#include "device/tunnel/carriers/anytls_carrier.h"
#include "device/tunnel/carriers/naive_carrier.h"
#include "device/tunnel/carriers/quic_carrier.h"
#include "device/tunnel/carriers/tls_carrier.h"

namespace zanthera::zantheraclient {

namespace cp = carrierprofile;

namespace {

// The order matters, since the advertised lists keep it. An entry with both flags false can still
// be built by name but appears in neither list.
constexpr std::array<CarrierProfileEntry, 5> kProfiles = {{
    {cp::kSTLSGoV1, CarrierKind::kStream, true, true},
    {cp::kAnyTLSV2, CarrierKind::kStream, true, true},
    {cp::kNaiveH2V1, CarrierKind::kStream, false, false},
    {cp::kHy2H3V1, CarrierKind::kDatagram, true, false},
    {cp::kHy2SalamanderV1, CarrierKind::kDatagram, true, false},
}};

// The constructors behind the table's ShadowTLS and QUIC entries: the
// package's own carriers unless a caller registers others.
struct Constructors {
  // Only profiles that go through a slot have defaults here; the other two stream profiles are
  // bound in ProfileStreamFactories and do not consult this registry.
  Constructors() {
    streams[std::string(cp::kSTLSGoV1)] = newWGTLSStreamCarrier;
    datagrams[std::string(cp::kHy2H3V1)] = NewWGQUICCarrier;
    datagrams[std::string(cp::kHy2SalamanderV1)] = NewWGQUICCarrier;
  }
  std::mutex mu;
  std::map<std::string, streamCarrierFactory, std::less<>> streams;      // guarded by mu
  std::map<std::string, datagramCarrierFactory, std::less<>> datagrams;  // guarded by mu
};
// A function-local static is built on first use, under the language's own locking, so registration
// works even from another file's static initialiser.
Constructors& Registered() {
  static Constructors c;
  return c;
}

// The lookup waits until the factory is called, so it finds the constructor registered at that
// moment.
streamCarrierFactory StreamSlot(std::string profile) {
  return [profile](const WGTLSConfig& cfg) -> core::Result<std::shared_ptr<streamCarrier>> {
    streamCarrierFactory ctor;
    {
      std::lock_guard lock(Registered().mu);
      auto it = Registered().streams.find(profile);
      if (it != Registered().streams.end()) ctor = it->second;
    }
    // A constructor registered as null ends here too, just like a missing name. The call below
    // runs on a copy after the lock is released, so a constructor may itself register others
    // without deadlock.
    if (!ctor)
      return core::Fail(fmt::format("wghybrid: no stream carrier factory for profile {}", core::Quote(profile)));
    return ctor(cfg);
  };
}

// The datagram twin of StreamSlot, with its own map: a name registered for streams is not found
// here.
datagramCarrierFactory DatagramSlot(std::string profile) {
  return [profile](const WGQUICConfig& cfg) -> core::Result<std::shared_ptr<datagramCarrier>> {
    datagramCarrierFactory ctor;
    {
      std::lock_guard lock(Registered().mu);
      auto it = Registered().datagrams.find(profile);
      if (it != Registered().datagrams.end()) ctor = it->second;
    }
    if (!ctor)
      return core::Fail(fmt::format("wghybrid: no datagram carrier factory for profile {}", core::Quote(profile)));
    return ctor(cfg);
  };
}

}  // namespace

// The span points at static storage and stays valid for the life of the program.
std::span<const CarrierProfileEntry> CarrierProfiles() { return kProfiles; }

StreamCarrierFactories ProfileStreamFactories() {
  StreamCarrierFactories t;
  t[std::string(cp::kSTLSGoV1)] = StreamSlot(std::string(cp::kSTLSGoV1));
  // The wrapper turns the result's pointer into one to the streamCarrier base and passes an error
  // through unchanged.
  t[std::string(cp::kAnyTLSV2)] = [](const WGTLSConfig& cfg) -> core::Result<std::shared_ptr<streamCarrier>> {
    auto b = NewAnyTLSBind(cfg);
    if (!b) return std::unexpected(b.error());
    return std::shared_ptr<streamCarrier>(*b);
  };
  t[std::string(cp::kNaiveH2V1)] = NewNaiveBind;
  return t;
}

DatagramCarrierFactories ProfileDatagramFactories() {
  DatagramCarrierFactories t;
  t[std::string(cp::kHy2H3V1)] = DatagramSlot(std::string(cp::kHy2H3V1));
  t[std::string(cp::kHy2SalamanderV1)] = DatagramSlot(std::string(cp::kHy2SalamanderV1));
  return t;
}

// Replaces an earlier constructor of the same name. It takes effect only for profiles that
// ProfileStreamFactories routes through a slot.
void RegisterStreamCarrierConstructor(std::string profile, streamCarrierFactory constructor) {
  std::lock_guard lock(Registered().mu);
  Registered().streams[std::move(profile)] = std::move(constructor);
}

void RegisterDatagramCarrierConstructor(std::string profile, datagramCarrierFactory constructor) {
  std::lock_guard lock(Registered().mu);
  Registered().datagrams[std::move(profile)] = std::move(constructor);
}

std::vector<std::string> supportedProfileIDs(cp::Transport transport) {
  std::vector<std::string> out;
  for (const auto& p : kProfiles) {
    // Each kind maps to one transport, so a transport that is neither of these two matches no
    // entry and gives an empty list.
    const cp::Transport t = p.Kind == CarrierKind::kStream ? cp::Transport::kWGTLS : cp::Transport::kWGQUIC;
    // The table's flag and the profile package's own transport check must both agree before an ID
    // is listed.
    if (p.Advertised && t == transport && cp::SupportsTransport(p.ID, t)) out.emplace_back(p.ID);
  }
  return out;
}

std::vector<std::string> supportedPublicExitProfileIDs() {
  std::vector<std::string> out;
  for (const auto& p : kProfiles)
    if (p.PublicExit) out.emplace_back(p.ID);
  return out;
}

}  // namespace zanthera::zantheraclient
