#pragma once
// TCP redirected to the engine by nftables, with its original destination.
//
//   auto nft = engine::NftRedirect::Start({.port = 7890, .port6 = 7891, .mark = 0x2022});
//   // table inet zanthera_redirect: nat output and prerouting chains send
//   // every TCP flow (except marked, excluded and loopback ones) to :7890
//   // (IPv6: :7891)
//   nft->Close();                                   // the table is deleted
//
//   auto in = engine::NewRedirectInbound(services, "tun-in", {.mark = 0x2022});
//   // listens on every address, installs the table for its port, and routes
//   // each redirected connection to its original destination
//
// The table is ours alone: it is replaced whole when the redirect starts (a
// table left by a run that was killed goes with it) and deleted when it
// closes; nothing else in the ruleset is touched. nftables is reached
// through libnftables in the calling thread's network namespace; its error
// text is the failure's text.
//
// A connection that reaches the listener without having been redirected
// (its original destination is the listener itself) is refused, so the
// listener on every address is no open proxy.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "core/seam.h"
#include "platform/engine/engine.h"
#include "platform/engine/flow.h"

namespace zanthera::engine {

inline constexpr char kRedirectTable[] = "zanthera_redirect";

struct RedirectOptions {
  std::string table = kRedirectTable;
  // The redirect listeners' ports, one per family: the original
  // destination of an IPv4 flow cannot be read on an IPv6 socket.
  uint16_t port = 0;
  uint16_t port6 = 0;
  uint32_t mark = 0;                    // sockets with this mark (the engine's own) pass; 0: none
  std::vector<core::IPPrefix> exclude;  // destinations that pass
};

// The nft commands that replace the table with the redirect.
std::string RedirectRuleset(const RedirectOptions& o);
// The commands that delete the table (and nothing when it is missing).
std::string DeleteTableCommands(std::string_view table);

// Runs nft commands as one transaction; the failure's text is libnftables'
// error output. A seam for tests.
extern core::Seam<core::Result<void>(const std::string& commands)> RunNftCommands;

class NftRedirect {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<NftRedirect>> Start(RedirectOptions o);
  ~NftRedirect();  // Close()
  NftRedirect(const NftRedirect&) = delete;
  NftRedirect& operator=(const NftRedirect&) = delete;

  // Deletes the table. Idempotent; the first failure is returned.
  core::Result<void> Close();

 private:
  explicit NftRedirect(RedirectOptions o) : o_(std::move(o)) {}
  RedirectOptions o_;
  bool closed_ = false;
};

// The destination a redirected TCP socket was first sent to
// (SO_ORIGINAL_DST, IP6T_SO_ORIGINAL_DST for IPv6).
core::Result<Socksaddr> OriginalDestination(int fd);

// The same for an accepted stream of this process, whose descriptor is
// found through its tuple (sock_diag, then /proc/self/fd).
core::Result<Socksaddr> OriginalDestination(const net::Stream& s);

struct RedirectInboundOptions {
  uint16_t listen_port = 0;   // IPv4; 0: one the system picks
  uint16_t listen_port6 = 0;  // IPv6; 0: one the system picks
  uint32_t mark = 0;          // 0: Services::RoutingMark()
  std::vector<core::IPPrefix> exclude;
  std::string table = kRedirectTable;
};

// An inbound of redirected connections, each routed as a "tcp" flow from
// its source to its original destination (and looked up for process rules
// by that tuple). Start failures: "listen tcp ...", "engine: auto_redirect:
// <nftables' error>".
core::Result<std::unique_ptr<Inbound>> NewRedirectInbound(Services& s, const std::string& tag,
                                                          RedirectInboundOptions o);

}  // namespace zanthera::engine
