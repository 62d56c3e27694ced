#include "platform/httpserver/handler.h"

#include <boost/beast/http/status.hpp>

namespace zanthera::httpserver {

const core::Err& BodyTooLarge() {
  static const core::Err& e = *new core::Err("http: request body too large");
  return e;
}

std::string Request::PathValue(const std::string& name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = Unescape(pair.substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

asio::awaitable<void> Error(ResponseWriter& w, std::string_view text, int status) {
  w.Head().Del("Content-Length");
  w.Head().Set("Content-Type", "text/plain; charset=utf-8");
  w.Head().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)co_await w.WriteText(body);  // the connection's failure ends the exchange anyway
}

std::string_view StatusText(int status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (s == "<unknown-status>") return {};
  return {s.data(), s.size()};
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zanthera::httpserver
