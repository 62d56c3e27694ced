#pragma once
// `web` on a Worker: the preflight of one loopback HTTP service (`check`),
// publishing it as the Workspace's public HTTPS website with an explicit
// confirmation, its state (`status`, `pause`, `resume`, `remove`), and the
// custom subdomain of that website (`web domain`).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/err.h"
#include "platform/cmdline/command.h"

namespace zanthera::v1 {
class PublicWebEndpoint;
}  // namespace zanthera::v1

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> webCmd();
// `domain` under `web`: add, status, verify and remove a custom subdomain.
std::unique_ptr<cmdline::Command> webDomainCmd();

// The paragraph every exposure of a website prints: authentication, admin
// endpoints and host-only cookies under the shared website domain.
std::string webSecurityNotice();

// What the preflight found, written as JSON in this order; `service`,
// `service_state` and `health` are left out when empty.
struct webCheckReport {
  bool ready = false;
  std::string capability_state;
  std::string capability_reason;
  std::string service;
  std::string service_state;
  std::string health;
  uint32_t port = 0;
  std::string listener = "not_checked";  // "service_not_running", "unreachable", "reachable"
  std::vector<std::string> warnings;
};
nlohmann::ordered_json ToJSON(const webCheckReport& report);

// A TCP port 1..65535 in decimal, else the plain error "invalid port %q:
// use 1-65535".
core::Result<uint16_t> parsePort(const std::string& text);

// The preflight shared by `check` and `publish`: exactly one target (code
// 2 "name exactly one web target"), a PORT parsed before any agent call
// (code 2 with parsePort's text), the capability from GetContext, the
// managed service from ListServices, then one 2 s connection to 127.0.0.1
// at the port unless the service is not running. Agent failures are
// wrapped; a target that is not ready is a report, not a failure.
core::Result<webCheckReport> inspectWebTarget(const cmdline::Invocation& inv, const std::vector<std::string>& args,
                                              const std::string& service);

// The endpoint under --json, else its text: "WORD HOSTNAME" (when `word` is
// not empty), url, origin, state, the custom domain or how to set one up,
// and the security notice after a blank line while it is published.
core::Result<void> emitWeb(const cmdline::Invocation& inv, const v1::PublicWebEndpoint& endpoint,
                           const std::string& word);

}  // namespace zanthera::cmd
