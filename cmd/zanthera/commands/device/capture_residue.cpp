/*
 * Finds what a killed tunnel's traffic capture left in the kernel, removes it, and words it for
 * the user. The finder gathers the redirect table, the policy rules of both address families and
 * the routes into one record, and the remover works from that record and returns its texts. The
 * start sweep turns either outcome into lines to print. No result is kept between calls, so each
 * search looks at the system again.
 */
#include "cmd/zanthera/commands/device/capture_residue.h"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/engine/redirect.h"

namespace zanthera::cmd {

namespace {

std::string residueRuleText(const netlink::Rule& r) {
  return fmt::format("{} rule {} (proto {})", r.family == AF_INET6 ? "ipv6" : "ip", r.priority, r.protocol);
}

std::string residueRouteText(const netlink::TableRoute& r) {
  return fmt::format("route {} in table {} (proto {})", r.dst.String(), r.table, r.protocol);
}

std::string residueTableText() { return fmt::format("nftables table inet {}", engine::kRedirectTable); }

// Listing a missing table fails with ENOENT's text. Without the privilege
// the ruleset cannot be read at all: the table counts as absent then, and the
// rules that come with it (readable by anyone) still show the leftovers.
core::Result<bool> redirectTablePresent() {
  auto r = engine::RunNftCommands(fmt::format("list table inet {}\n", engine::kRedirectTable));
  if (r) return true;
  // Missing privilege may arrive as an errno or only as text in the message, so both are tested.
  // Other failures go to the caller and do not pass for an absent table.
  if (core::IsErrno(r.error(), EPERM)) return false;
  const std::string& text = r.error().Message();
  if (text.find("No such file or directory") != std::string::npos) return false;
  if (text.find("Operation not permitted") != std::string::npos) return false;
  return core::Fail(r.error());
}

}  // namespace

std::vector<std::string> captureResidue::Details() const {
  std::vector<std::string> out;
  if (nftTable) out.push_back(residueTableText());
  for (const auto& r : rules) out.push_back(residueRuleText(r));
  for (const auto& r : routes) out.push_back(residueRouteText(r));
  return out;
}

core::Result<captureResidue> findCaptureResidue() {
  captureResidue res;
  ZA_ASSIGN_OR_RETURN(res.nftTable, redirectTablePresent());
  for (int family : {AF_INET, AF_INET6}) {
    ZA_ASSIGN_OR_RETURN(auto rules, netlink::ListRules(family));
    for (auto& r : rules) {
      // Both ends of the range are included. The protocol test that follows keeps out a foreign
      // rule that happens to sit at one of these priorities.
      if (r.priority < netlink::kRulePriorityFirst || r.priority > netlink::kRulePriorityLast) continue;
      if (r.protocol != netlink::kRouteProtocol) continue;
      res.rules.push_back(std::move(r));
    }
  }
  ZA_ASSIGN_OR_RETURN(auto routes, netlink::ListTableRoutes(netlink::kAutoRouteTable));
  for (auto& r : routes) {
    if (r.protocol == netlink::kRouteProtocol) res.routes.push_back(std::move(r));
  }
  return res;
}

core::Result<std::vector<std::string>> removeCaptureResidue() {
  ZA_ASSIGN_OR_RETURN(auto found, findCaptureResidue());
  if (found.Empty()) return std::vector<std::string>{};
  // The table first: it is what refuses every TCP connection.
  if (found.nftTable) ZA_RETURN_IF_ERROR(engine::RunNftCommands(engine::DeleteTableCommands(engine::kRedirectTable)));
  ZA_RETURN_IF_ERROR(netlink::RemoveAutoRouteLeftovers());
  // The texts describe what was found before the removal and are returned only if both steps
  // succeeded. If the second fails, the caller gets the error although the table is already gone.
  return found.Details();
}

std::vector<std::string> sweepCaptureResidueForStart() {
  auto swept = removeCaptureResidue();
  // A failed check becomes a line of its own and not an error, so it cannot stop a start.
  if (!swept) return {"note: could not check for leftover traffic capture: " + swept.error().Message()};
  std::vector<std::string> lines;
  for (const auto& item : *swept) lines.push_back("removed leftover traffic capture: " + item);
  return lines;
}

}  // namespace zanthera::cmd
