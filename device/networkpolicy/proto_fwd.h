#pragma once
// Forward declarations of the API messages and enums that networkpolicy's
// headers name, so that including them does not pull in generated protobuf
// headers. Callers that build or read the messages include
// "zanthera/v1/network.pb.h" themselves.

namespace zanthera::v1 {

class NetworkConfig;
class NetworkPeer;
class Endpoint;
class RoutingProfile;
class RouteRule;
class RouteMatch;

// The generated enums are declared with an int base, so opaque declarations
// are compatible with them.
enum Transport : int;
enum RouteAction : int;
enum RoutingMode : int;
enum SmartPolicyStrategy : int;

}  // namespace zanthera::v1
