/*
 * Builds, checks, stores and reloads the argument list a detached daemon is started with.
 * BuildDaemonArgs reduces a command line to one fixed form and lets a missing value through;
 * ValidateArgs is the gate that refuses it. Both SaveArgs and LoadArgs pass through that gate, so
 * a record changed on disk is checked again before it is returned. ValidateArgs and
 * AppendFlagValue must agree on when a value is joined to its flag with "=".
 */
#include "device/daemon/daemon_args.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/format.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/path.h"
#include "device/daemon/artifacts.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientdaemon {

namespace {

bool BadValue(std::string_view value) { return value.empty() || value.front() == '-'; }

bool SameDir(std::string_view a, std::string_view b) { return core::CleanPath(a) == core::CleanPath(b); }

core::Err StateMismatch(const std::string& state_dir) {
  return core::Err(fmt::format("recorded daemon state directory does not match {}", state_dir));
}

}  // namespace

[[nodiscard]] core::Result<void> ValidateArgs(const std::string& state_dir, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "connect") return core::Fail("recorded daemon arguments must start with connect");
  bool foreground = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--foreground") {
      foreground = true;
    } else if (arg == "--json") {
    } else if (arg == "--state" || arg == "--device" || arg == "--name") {
      if (i + 1 >= args.size()) return core::Fail(fmt::format("recorded daemon argument {} has no value", arg));
      // Steps over the value so that it is not checked as an argument. In "--state --foreground"
      // the second word becomes the value, and its leading dash gets it refused.
      const std::string& value = args[++i];
      if (BadValue(value)) return core::Fail(fmt::format("recorded daemon argument {} has an invalid value", arg));
      // Each --state is compared, so a later one cannot name another directory; device and name
      // are checked for form alone.
      if (arg == "--state" && !SameDir(value, state_dir)) return core::Fail(StateMismatch(state_dir));
    } else if (arg.starts_with("--state=")) {
      std::string_view value = std::string_view(arg).substr(8);
      if (BadValue(value)) return core::Fail("recorded daemon argument --state has an invalid value");
      if (!SameDir(value, state_dir)) return core::Fail(StateMismatch(state_dir));
    } else if (arg.starts_with("--device=") || arg.starts_with("--name=")) {
      std::string_view value = std::string_view(arg).substr(arg.find('=') + 1);
      // Joined to its flag, a device name may start with "-"; an interface
      // name may not.
      if (arg.starts_with("--name=") ? value.empty() : BadValue(value)) {
        return core::Fail(fmt::format("recorded daemon argument {} has an invalid value", core::Quote(arg)));
      }
    } else {
      return core::Fail(fmt::format("recorded daemon argument {} is not allowed", core::Quote(arg)));
    }
  }
  if (!foreground) return core::Fail("recorded daemon arguments must include --foreground");
  return core::Ok();
}

core::Result<void> SaveArgs(const clientstatefile::StateDir& dir, const std::vector<std::string>& args) {
  // Checked first, so a refused list leaves the recorded file as it was.
  ZA_RETURN_IF_ERROR(ValidateArgs(dir.Path(), args));
  return dir.AtomicWrite(kArgsFile, core::EncodeJSONCompact(core::ordered_json(args)), 0600);
}

std::vector<std::string> BuildDaemonArgs(const std::string& state_dir, const std::vector<std::string>& command_line) {
  // One carried flag: absent, given without a value, or given with one.
  struct Carried {
    std::string_view flag;
    bool seen = false;
    std::optional<std::string> value;
  };
  // The order here is the order in the result, whatever the command line had.
  Carried carried[] = {{"--device"}, {"--name"}};
  for (size_t i = 0; i < command_line.size(); ++i) {
    std::string_view arg = command_line[i];
    // After the ++i below, arg still views the flag, so the remaining entry is compared with the
    // flag and not with its value.
    for (auto& c : carried) {
      if (arg == c.flag) {
        c.seen = true;
        // Forgets an earlier value: "--device a --device" ends as a bare flag.
        c.value.reset();
        // A following flag is no value; the bare flag then fails validation.
        if (i + 1 < command_line.size() && !command_line[i + 1].starts_with("-")) c.value = command_line[++i];
      } else if (arg.size() > c.flag.size() && arg.starts_with(c.flag) && arg[c.flag.size()] == '=') {
        // The "=" must follow the flag directly, so "--devices=x" is ignored, while "--device="
        // gives an empty value that ValidateArgs refuses.
        c.seen = true;
        c.value = std::string(arg.substr(c.flag.size() + 1));
      }
    }
  }
  std::vector<std::string> out = {"connect", "--state", state_dir};
  for (const auto& c : carried) {
    if (!c.seen) continue;
    if (c.value) {
      AppendFlagValue(out, c.flag, *c.value);
    } else {
      // The next word, "--name" or "--foreground", then stands in the value's place, and
      // ValidateArgs refuses it for its dash.
      out.emplace_back(c.flag);
    }
  }
  out.emplace_back("--foreground");
  return out;
}

void AppendFlagValue(std::vector<std::string>& args, std::string_view flag, const std::string& value) {
  if (value.starts_with('-')) {
    args.push_back(fmt::format("{}={}", flag, value));
  } else {
    args.emplace_back(flag);
    args.push_back(value);
  }
}

core::Result<std::vector<std::string>> LoadArgs(const clientstatefile::StateDir& dir) {
  ZA_ASSIGN_OR_RETURN(auto text, dir.ReadFile(kArgsFile));
  ZA_ASSIGN_OR_RETURN(auto j, core::ParseJSON(text));
  // JSON null is caught before StringList, so it gets the same message as an empty list.
  if (j.is_null()) return core::Fail("no recorded daemon arguments");
  auto list = core::StringList(j);
  if (!list) return core::Fail(core::Wrap(list.error(), "recorded daemon arguments"));
  std::vector<std::string> args = std::move(*list);
  if (args.empty()) return core::Fail("no recorded daemon arguments");
  ZA_RETURN_IF_ERROR(ValidateArgs(dir.Path(), args));
  return args;
}

}  // namespace zanthera::clientdaemon
