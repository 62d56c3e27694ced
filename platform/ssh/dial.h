#pragma once
// A TCP connection for an SSH client, dialled under a Context.
//
//   ZA_ASSIGN_OR_RETURN(core::UniqueFd fd, ssh::DialTCP(ctx, ssh::JoinHostPort(ip, 22), 10s));
//
// Blocks until the connection is up, `timeout` passes or `ctx` ends.

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/err.h"
#include "core/unique_fd.h"

namespace zanthera::ssh {

// "host:port", with the host in brackets when it holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, int port);

// Connects to "ip:port" or "[ipv6]:port" (a literal address; no name is
// looked up). Failures carry Failure::kNetwork: "dial tcp <addr>: <cause>",
// the cause an errno text ("connection refused"), "i/o timeout" for
// `timeout`, or the context's error.
[[nodiscard]] core::Result<core::UniqueFd> DialTCP(const core::Context& ctx, const std::string& address,
                                                   std::chrono::nanoseconds timeout);

}  // namespace zanthera::ssh
