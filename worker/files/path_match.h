#pragma once
// The one path match shared by the private file API's router and the
// routes that stand in front of it (Worker Home's download of /v1/read), so
// that no spelling of a path reaches one of them while the other would
// have taken it.
//
//   if (privateRouteIs("/v1/%72ead", "/v1/read")) ...   // true: the router's match
//
// Pure; thread-safe.

#include <string_view>

namespace zanthera::workerfiles {

// True when the private router would take `path` (escapes kept, as sent)
// for the literal route `route`: the same segments after unescaping.
// "/v1//read" and "/v1/read/" are not "/v1/read".
bool privateRouteIs(std::string_view path, std::string_view route);

}  // namespace zanthera::workerfiles
