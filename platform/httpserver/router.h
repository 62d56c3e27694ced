#pragma once
// Router: requests dispatched by method and exact path.
//
//   httpserver::Router r;
//   r.Handle("GET", "/v1/list", list);
//   r.Handle("PATCH", "/v1/uploads/{id}", patch);   // req.PathValue("id")
//   Handler h = r.Handler();
//
// A pattern is a path whose segments are literal or one "{name}", which
// matches one non-empty segment (its value unescaped). Segments are compared
// after their percent-escapes are decoded. A GET route answers HEAD too. A
// path that some route has under other methods answers 405 with "Allow";
// any other "404 page not found".
//
// Handle before serving; the router is then read-only and thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpserver/handler.h"

namespace zanthera::httpserver {

// The segments a router matches for the request path `path` (after the
// leading "/", each unescaped: "/v1//%72ead" gives "v1", "", "read"), or
// nothing for a path it never routes (no leading "/", a bad escape, an
// escaped "/").
std::optional<std::vector<std::string>> RouteSegments(std::string_view path);

class Router {
 public:
  void Handle(std::string method, const std::string& pattern, httpserver::Handler handler);
  // The handler that dispatches; it refers to this router, which must live
  // as long.
  httpserver::Handler Handler() const;
  asio::awaitable<void> Serve(Request& r, ResponseWriter& w) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a wildcard
    httpserver::Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace zanthera::httpserver
