/*
 * Reads and changes the Linux service that starts the tunnel at boot, leaving the work to other
 * programs. For a read, linux_tunnel_status runs the sidecar and decode_tunnel_status turns its
 * JSON envelope into a TunnelAtBootStatus or an error. For a change, set_tunnel_at_boot builds a
 * command line, runs it through elevate and then reads the status again, so its answer is what the
 * sidecar reports and not what was requested. Failures travel as values with a readable message,
 * and no state is kept between calls.
 */
#include "apps/desktop/tunnel_at_boot.h"

#include "apps/desktop/appimage.h"
#include "apps/desktop/child_run.h"
#include "apps/desktop/elevation.h"
#include "apps/desktop/sidecar.h"

namespace zanthera::desktop {

namespace {

constexpr std::string_view kErrorSchema = "zanthera.cli.error/v1";
constexpr std::string_view kNoStatus = "the CLI returned no boot-service status";

core::Err DecodeError(const std::string& what) {
  return core::Err("cannot decode the Linux boot-service status: " + what);
}

// Reads one optional member by its JSON type; false when it has another.
bool ReadBool(const Json& data, const char* key, bool& out, std::string& fault) {
  auto it = data.find(key);
  // A missing member leaves the struct's default in place. A null is a wrong type here, unlike in
  // ReadOptionalString.
  if (it == data.end()) return true;
  if (!it->is_boolean()) {
    fault = std::string("member `") + key + "` is not a boolean";
    return false;
  }
  out = it->get<bool>();
  return true;
}

bool ReadString(const Json& data, const char* key, std::string& out, std::string& fault) {
  auto it = data.find(key);
  if (it == data.end()) return true;
  if (!it->is_string()) {
    fault = std::string("member `") + key + "` is not a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool ReadOptionalString(const Json& data, const char* key, std::optional<std::string>& out, std::string& fault) {
  auto it = data.find(key);
  // Absent and null both leave the optional as it was, which matches the null that
  // tunnel_at_boot_json writes for an empty one.
  if (it == data.end() || it->is_null()) return true;
  if (!it->is_string()) {
    fault = std::string("member `") + key + "` is not a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

Json tunnel_at_boot_json(const TunnelAtBootStatus& s) {
  Json j;
  j["supported"] = s.supported;
  j["installed"] = s.installed;
  j["active"] = s.active;
  j["supervisor"] = s.supervisor;
  j["requires_approval"] = s.requires_approval;
  j["state"] = s.state;
  j["registration"] = s.registration;
  j["owned"] = s.owned;
  j["program"] = s.program ? Json(*s.program) : Json();
  j["owned_by"] = s.owned_by ? Json(*s.owned_by) : Json();
  j["legacy"] = s.legacy;
  return j;
}

core::Result<TunnelAtBootStatus> decode_tunnel_status(std::string_view output) {
  Json envelope;
  try {
    envelope = Json::parse(output);
  } catch (const std::exception& e) {
    return std::unexpected(core::Err(std::string("cannot read the Linux boot-service status: ") + e.what()));
  }
  if (!envelope.is_object() || !envelope.contains("data")) return std::unexpected(core::Err(std::string(kNoStatus)));
  const Json& data = envelope["data"];
  // value yields null when there is no schema, and the && then stops before operator[], which
  // would insert the missing key into the envelope.
  const bool error_envelope = envelope.value("schema", Json()).is_string() && envelope["schema"] == kErrorSchema;
  // A data object without "supported" is treated as a failure whatever the schema. For example,
  // {"data":{"message":"denied"}} gives the error "denied", {"data":{}} gives kNoStatus, and
  // {"data":5} falls through to the decode error below.
  if (error_envelope || (data.is_object() && !data.contains("supported"))) {
    // The command line failed and said why; that is no status of all false.
    if (data.is_object() && data.contains("message") && data["message"].is_string() &&
        !data["message"].get<std::string>().empty())
      return std::unexpected(core::Err(data["message"].get<std::string>()));
    return std::unexpected(core::Err(std::string(kNoStatus)));
  }
  if (!data.is_object()) return std::unexpected(DecodeError("`data` is not an object"));
  TunnelAtBootStatus s;
  std::string fault;
  // The chain stops at the first bad member, so fault names that one. With "active":"yes" the
  // error ends in "member `active` is not a boolean".
  const bool ok = ReadBool(data, "supported", s.supported, fault) && ReadBool(data, "installed", s.installed, fault) &&
                  ReadBool(data, "active", s.active, fault) && ReadString(data, "supervisor", s.supervisor, fault) &&
                  ReadBool(data, "requires_approval", s.requires_approval, fault) &&
                  ReadString(data, "state", s.state, fault) &&
                  ReadString(data, "registration", s.registration, fault) && ReadBool(data, "owned", s.owned, fault) &&
                  ReadOptionalString(data, "program", s.program, fault) &&
                  ReadOptionalString(data, "owned_by", s.owned_by, fault) && ReadBool(data, "legacy", s.legacy, fault);
  if (!ok) return std::unexpected(DecodeError(fault));
  return s;
}

core::Result<TunnelAtBootStatus> linux_tunnel_status(std::chrono::milliseconds limit) {
  ZA_ASSIGN_OR_RETURN(std::string sidecar, sidecar_path());
  auto r = run_child(ChildRun{.path = sidecar,
                              .argv = {sidecar, "autostart", "status", "--json"},
                              .env = sidecar_environment(),
                              .deadline = std::chrono::steady_clock::now() + limit});
  if (!r) return std::unexpected(core::Err("cannot read the Linux boot service: " + r.error().Message()));
  // A run that hit the deadline is reported as such before its output is looked at, so it does not
  // surface as a JSON error.
  if (r->expired) return std::unexpected(core::Err("cannot read the Linux boot service: timed out"));
  return decode_tunnel_status(r->out);
}

// Enabling without force for program /opt/a and state /s gives: desktop-service install
// --source-program /opt/a --state /s. Disabling with force gives: desktop-service remove --force
// --state /s, and program is ignored.
std::vector<std::string> tunnel_at_boot_args(bool enabled, bool force, const std::string& program,
                                             const std::string& state_dir) {
  std::vector<std::string> args{"desktop-service"};
  if (enabled) {
    args.insert(args.end(), {"install", "--source-program", program});
  } else {
    args.emplace_back("remove");
  }
  if (force) args.emplace_back("--force");
  args.insert(args.end(), {"--state", state_dir});
  return args;
}

std::expected<TunnelAtBootStatus, std::string> set_tunnel_at_boot(bool enabled, bool force, TaskPool* blocking) {
  auto dir = resolve_state_dir();
  if (!dir) return std::unexpected(dir.error().Message());
  std::string program;
  // Removal needs no program path, so failing to find one cannot block switching the service off.
  if (enabled) {
    auto p = desktop_program_path();
    if (!p) return std::unexpected(p.error().Message());
    program = *p;
  }
  auto outcome = await_blocking<ElevateOutcome>(
      blocking, [args = tunnel_at_boot_args(enabled, force, program, *dir)] { return elevate(args); });
  if (!outcome) return std::unexpected(outcome.error());
  // Having an outcome only means that elevate gave an answer; its status tells whether the change
  // went through.
  if (outcome->status != "ok") {
    if (outcome->detail.empty()) return std::unexpected(std::string("the Linux boot service could not be changed"));
    return std::unexpected(outcome->detail);
  }
  auto status = linux_tunnel_status();
  // An error from here on concerns reading the status alone: the change itself has already been
  // reported as ok.
  if (!status) return std::unexpected(status.error().Message());
  return *status;
}

}  // namespace zanthera::desktop
