/*
 * Fetches a one-time login link from a Worker over SSH and lets it through only if it has the
 * exact expected form. HomeLogin checks the address, loads the pinned settings and dials;
 * homeLoginOnConnection authenticates, runs the command and collects its output; ParseHomeLogin
 * judges the first line. One deadline covers everything from the dial onward, and the first
 * failing step ends the exchange.
 */
#include "device/ssh/home_login.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <functional>
#include <utility>

#include "core/format.h"
#include "core/hex.h"
#include "platform/ssh/client.h"
#include "platform/ssh/dial.h"

namespace zanthera::clientssh {
namespace {

using core::Fail;
using core::Result;

constexpr char kInvalidLink[] = "Worker returned an invalid private Home login link";
constexpr char kInvalidTicket[] = "Worker returned an invalid Home login ticket";
constexpr char kUnavailable[] = "Worker Home login is unavailable; check Home in your Worker terminal";

// 10.64.0.0/10: the Worker overlay range.
bool InWorkerRange(const std::string& ip) {
  unsigned char a[4];
  if (::inet_pton(AF_INET, ip.c_str(), a) != 1) return false;
  // The mask keeps the top two bits of the second byte, which must be 01: 64 to 127 pass, while 63
  // (0x3f) gives 0 and 128 (0x80) gives 0x80.
  return a[0] == 10 && (a[1] & 0xc0) == 0x40;
}

}  // namespace

Result<std::string> ParseHomeLogin(std::string_view output, const std::string& ip) {
  std::string_view text = core::TrimSpace(output);
  // The first trim removes leading blank lines, so the cut at the newline finds the link; the
  // second drops blanks left before that newline.
  text = core::TrimSpace(text.substr(0, text.find('\n')));
  const std::string line(text);
  if (line.find_first_of("\r\t ") != std::string::npos) return Fail(kInvalidLink);
  std::string_view rest = line;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return Fail(kInvalidLink);
  }
  const size_t auth_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, auth_end);
  // A URL puts an IPv6 address in brackets, to keep its colons apart from the port's.
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  // Comparing the whole authority as text also refuses user information, a DNS name or a missing
  // port.
  if (authority != host + ":" + std::to_string(kHomePort)) return Fail(kInvalidLink);
  // Must precede remove_prefix, which may not be given npos.
  if (auth_end == std::string_view::npos) return Fail(kInvalidLink);
  rest.remove_prefix(auth_end);
  const size_t hash = rest.find('#');
  if (hash == std::string_view::npos) return Fail(kInvalidLink);
  // Path and query: exactly "/home", not even a bare "?".
  if (rest.substr(0, hash) != "/home") return Fail(kInvalidLink);
  const std::string_view fragment = rest.substr(hash + 1);
  if (!fragment.starts_with("login=")) return Fail(kInvalidLink);
  const std::string_view ticket = fragment.substr(6);
  if (ticket.find('%') != std::string_view::npos) return Fail(kInvalidTicket);
  // 24 bytes take 48 hex digits. The decoded bytes are dropped; the decoding serves as the check.
  std::array<uint8_t, 24> bytes;
  if (!core::HexDecode(ticket, bytes)) return Fail(kInvalidTicket);
  return line;
}

Result<std::string> homeLoginOnConnection(const core::Context& ctx, core::UniqueFd conn, const std::string& address,
                                          const PinnedConfig& settings, const std::string& ip) {
  (void)address;  // the client names no host; the pin alone identifies the Worker
  // A copy, because settings is const and the handshake limit is set for this login.
  ssh::ClientConfig cfg = settings.config;
  cfg.handshake_timeout = kHomeLoginTimeout;
  auto client = ssh::Client::Handshake(ctx, std::move(conn), cfg);
  if (!client) return Fail(core::Wrap(client.error(), "authenticate Worker SSH"));
  auto ch = (*client)->Exec(ctx, kHomeLoginCommand);
  if (!ch) return Fail(core::Wrap(ch.error(), "open Worker command session"));
  ::shutdown((*ch)->Fd(), SHUT_WR);
  auto out = (*ch)->ReadToEnd(ctx, kHomeOutputLimit);
  if (!out) return Fail(core::WrapAs(out.error(), kUnavailable));
  auto status = (*ch)->Wait(ctx);
  if (!status) return Fail(core::WrapAs(status.error(), kUnavailable));
  // Output of a failed command is never parsed, even if it looks like a link.
  if (*status != 0) return Fail(kUnavailable);
  return ParseHomeLogin(*out, ip);
}

Result<std::string> HomeLogin(const core::Context& ctx, const std::string& worker_id, const std::string& ip,
                              const std::string& key_path, const std::string& host_key) {
  // Comes before the key is read or a connection is opened.
  if (!InWorkerRange(ip)) return Fail("Worker has no valid private address");
  const Target t{worker_id, ip, key_path, host_key};
  ZA_ASSIGN_OR_RETURN(PinnedConfig settings, pinnedClientConfig(t));
  auto [login_ctx, cancel] = core::WithTimeout(ctx, kHomeLoginTimeout);
  // Runs cancel on each return below, early failures included.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{cancel};
  const std::string address = DialAddress(t);
  auto conn = ssh::DialTCP(login_ctx, address, kHomeLoginTimeout);
  if (!conn) return Fail(core::Wrap(conn.error(), "reach Worker over the private network"));
  return homeLoginOnConnection(login_ctx, std::move(*conn), address, settings, ip);
}

}  // namespace zanthera::clientssh
