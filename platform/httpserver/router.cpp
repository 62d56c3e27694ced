/*
 * Picks a handler for a request by comparing its path, segment by segment, with the registered
 * patterns. Patterns are split once at registration; a request path is split the same way, then
 * unescaped, so both sides line up by index. Routes are tried in registration order, and a path
 * that fits none under the request's method ends in a GET handler for HEAD, a 405 or a 404.
 */
#include "platform/httpserver/router.h"

#include <algorithm>
#include <map>
#include <optional>

namespace zanthera::httpserver {

namespace {

// Empty segments are kept: "/" gives one empty segment and "/a/" gives "a" and "", so "/a" and
// "/a/" are different routes.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with("/")) path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{}" has no name inside and is compared as literal text.
bool Wildcard(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

std::optional<std::map<std::string, std::string>> Match(const std::vector<std::string>& pattern,
                                                        const std::vector<std::string>& path) {
  if (pattern.size() != path.size()) return std::nullopt;
  std::map<std::string, std::string> values;
  for (size_t i = 0; i < path.size(); ++i) {
    if (Wildcard(pattern[i])) {
      if (path[i].empty()) return std::nullopt;
      values[pattern[i].substr(1, pattern[i].size() - 2)] = path[i];
    } else if (pattern[i] != path[i]) {
      return std::nullopt;
    }
  }
  return values;
}

}  // namespace

// Splitting comes before unescaping, so an escaped slash can't add a segment: "/a%2Fb" is refused
// whole, not read as "/a/b".
std::optional<std::vector<std::string>> RouteSegments(std::string_view path) {
  if (!path.starts_with("/")) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& seg : Split(path)) {
    auto s = Unescape(seg, false);
    if (!s || s->find('/') != std::string::npos) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

void Router::Handle(std::string method, const std::string& pattern, httpserver::Handler handler) {
  routes_.push_back(Route{std::move(method), Split(pattern), std::move(handler)});
}

// The handler holds a bare `this`: the router must stay alive and in place while it is in use.
httpserver::Handler Router::Handler() const {
  return [this](Request& r, ResponseWriter& w) { return Serve(r, w); };
}

asio::awaitable<void> Router::Serve(Request& r, ResponseWriter& w) const {
  auto segments = RouteSegments(r.path);
  const bool ok = segments.has_value();
  std::vector<std::string> path = ok ? std::move(*segments) : std::vector<std::string>{};
  std::vector<std::string> allowed;
  const Route* get = nullptr;
  std::map<std::string, std::string> get_values;
  if (ok) {
    // Routes must not be added while a handler runs, since `routes_` could reallocate under the
    // suspended coroutine.
    for (const auto& route : routes_) {
      auto values = Match(route.segments, path);
      if (!values) continue;
      if (route.method == r.method) {
        r.path_values = std::move(*values);
        co_await route.handler(r, w);
        co_return;
      }
      if (route.method == "GET" && get == nullptr) {
        get = &route;
        get_values = *values;
      }
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.push_back("HEAD");
    }
  }
  // Checked after the loop, so an explicit HEAD route wins even when registered later.
  if (get != nullptr && r.method == "HEAD") {
    r.path_values = std::move(get_values);
    co_await get->handler(r, w);
    co_return;
  }
  if (!allowed.empty()) {
    std::sort(allowed.begin(), allowed.end());
    // `unique` drops only adjacent duplicates, hence the sort.
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.Head().Set("Allow", allow);
    co_await Error(w, "Method Not Allowed", 405);
    co_return;
  }
  co_await Error(w, "404 page not found", 404);
}

}  // namespace zanthera::httpserver
