#pragma once
// The Worker Home login from a device: run `za home login` on the Worker
// over pinned SSH and check the one-time link it prints.
//
//   ZA_ASSIGN_OR_RETURN(std::string link, clientssh::HomeLogin(ctx, t.WorkerID, t.IP, t.KeyPath, t.HostPublicKey));
//   // "http://10.64.0.2:9916/home#login=<48 hex digits>"
//
// The whole exchange is bounded by 20 s within `ctx`. Thread-safe.

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/err.h"
#include "core/unique_fd.h"
#include "device/ssh/pinned.h"

namespace zanthera::clientssh {

inline constexpr auto kHomeLoginTimeout = std::chrono::seconds(20);
inline constexpr size_t kHomeOutputLimit = 4096;
inline constexpr int kHomePort = 9916;
inline constexpr char kHomeLoginCommand[] = "za home login";

// Failures, in order: "Worker has no valid private address" for an IP
// outside 10.64.0.0/10 (nothing read or dialled); pinnedClientConfig's;
// "reach Worker over the private network: …"; homeLoginOnConnection's.
[[nodiscard]] core::Result<std::string> HomeLogin(const core::Context& ctx, const std::string& worker_id,
                                                  const std::string& ip, const std::string& key_path,
                                                  const std::string& host_key);

// The exchange on a dialled connection: "authenticate Worker SSH: …",
// "open Worker command session: …", "Worker Home login is unavailable;
// check Home in your Worker terminal" (the command failed, printed more than
// 4096 bytes, or the connection ended), then ParseHomeLogin's.
[[nodiscard]] core::Result<std::string> homeLoginOnConnection(const core::Context& ctx, core::UniqueFd conn,
                                                              const std::string& address, const PinnedConfig& settings,
                                                              const std::string& ip);

// The first line of `output`, trimmed, when it is the link
// "http[s]://<ip>:9916/home#login=<48 hex digits>" for this Worker IP.
// "Worker returned an invalid private Home login link" for another form,
// host, port, path, a query, user information or a blank; "Worker returned
// an invalid Home login ticket" for a ticket that is not 24 bytes in hex or
// has percent-escapes.
[[nodiscard]] core::Result<std::string> ParseHomeLogin(std::string_view output, const std::string& ip);

}  // namespace zanthera::clientssh
