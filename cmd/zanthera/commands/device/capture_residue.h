#pragma once
// What a tunnel daemon killed in TUN mode leaves behind: the nftables
// redirect table and the policy rules and routes of its AutoRoute. Every
// outbound TCP connection is refused while they stay, so `disconnect`
// removes them when no daemon runs, `status` reports them, and a start
// clears them before its first apply.
//
// Only what is ours is listed or removed: the table by its name, rules by
// our priority range together with our route protocol, routes by our table
// together with that protocol. Calls act in the calling thread's network
// namespace.

#include <string>
#include <vector>

#include "core/err.h"
#include "platform/netlink/rules.h"

namespace zanthera::cmd {

struct captureResidue {
  bool nftTable = false;
  std::vector<netlink::Rule> rules;
  std::vector<netlink::TableRoute> routes;

  bool Empty() const { return !nftTable && rules.empty() && routes.empty(); }
  // One text per leftover ("nftables table inet zanthera_redirect",
  // "ip rule 9000 (proto 211)", "route 0.0.0.0/0 in table 2022").
  std::vector<std::string> Details() const;
};

core::Result<captureResidue> findCaptureResidue();

// Removes what findCaptureResidue lists and returns the texts of what it
// removed (empty when nothing was left).
core::Result<std::vector<std::string>> removeCaptureResidue();

// removeCaptureResidue for a start, as the lines to tell the user: what it
// removed, or why it could not check (the start goes on either way).
std::vector<std::string> sweepCaptureResidueForStart();

}  // namespace zanthera::cmd
