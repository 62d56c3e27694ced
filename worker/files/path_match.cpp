/*
 * Splits both paths with the router's own segment function and compares them; a failed split
 * matches nothing.
 */
#include "worker/files/path_match.h"

#include "platform/httpserver/router.h"

namespace zanthera::workerfiles {

bool privateRouteIs(std::string_view path, std::string_view route) {
  auto got = httpserver::RouteSegments(path);
  auto want = httpserver::RouteSegments(route);
  return got && want && *got == *want;
}

}  // namespace zanthera::workerfiles
