#pragma once
// The control plane's built-in base URLs and their API host names.
//
// These are deployment settings of the operator's service. The URL resolver
// probes the base URLs in this order; the routing policy sends the API hosts
// direct, outside any tunnel, so that a device can always reach its control
// plane. Both read this one list.

#include <array>
#include <string_view>

namespace zanthera::domain {

// Scheme and host, no path, no trailing slash: the primary base URL first,
// then the alternate on a second domain.
inline constexpr std::array<std::string_view, 2> kBuiltinControlPlaneURLs = {
    "https://api.zanthera.com",
    "https://api.zanthera-edge.net",
};

// The host names of kBuiltinControlPlaneURLs, in the same order.
inline constexpr std::array<std::string_view, 2> kControlPlaneAPIHosts = {
    "api.zanthera.com",
    "api.zanthera-edge.net",
};

}  // namespace zanthera::domain
