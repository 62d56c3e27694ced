#pragma once
// Pieces shared by the route and DNS parts of the engine compiler; not for
// other packages.

#include <string>
#include <vector>

#include "device/networkpolicy/compile_router.h"
#include "device/networkpolicy/proto_fwd.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace zanthera::networkpolicy::detail {

// Each name's canonical form, or the name unchanged where it has none.
std::vector<std::string> normalizedDomains(const google::protobuf::RepeatedPtrField<std::string>& names);

// "geosite-<tag>" for every tag.
std::vector<std::string> GeositeRefs(const v1::RouteMatch& match);

// The TUN-mode DNS plan. `final_kind` is WORKER_EGRESS when the route's final
// outbound is the Worker egress, else DIRECT; `intranet_extras` are the
// sanitised extra intranet suffixes.
RouterDNS compileTUNDNS(const std::vector<v1::RouteRule>& rules, v1::RouteAction final_kind,
                        const CompileOptions& options, const std::vector<std::string>& intranet_extras);

// The proxy-mode plan of the CN split: names of the "cn" rule set through
// 223.5.5.5 (UDP, then DNS over HTTPS), everything else through the device.
RouterDNS ProxyModeCNDNS();

}  // namespace zanthera::networkpolicy::detail
