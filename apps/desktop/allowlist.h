#pragma once

// The renderer allowlist: the closed set of argument lists the page may run
// through run_cli. A list must match one row argument for argument; free
// values stand only in fixed positions and pass their rule (none begins
// with "-", none holds a control character).
//
//   if (auto refused = validate_cli_args(args)) return std::unexpected(*refused);
//
// Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanthera::desktop {

// Nothing when the list is allowed, else "renderer is not allowed to run `...`".
std::optional<std::string> validate_cli_args(const std::vector<std::string>& args);

// 1 to `max` ASCII letters, digits, "_" or "-", the first not "-".
bool cli_token(std::string_view v, std::size_t max);
// 1 to `max` bytes of UTF-8 without control characters, the first not "-".
bool bounded_cli_value(std::string_view v, std::size_t max);
// An IPv4 socket address with a port other than 0 in 10/8, 172.16/12,
// 192.168/16 or 127/8.
bool validate_share_args(std::string_view target);

// The arguments joined with single blanks.
std::string join_args(const std::vector<std::string>& args);

}  // namespace zanthera::desktop
