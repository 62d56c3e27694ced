#pragma once
// `exit`: show or choose where this device's routed Internet traffic leaves
// (the Worker, or an exit in a region), or cancel a switch not committed
// yet; after a change the running daemon is asked to pick it up at once.
//
//   root.AddCommand(cmd::exitCmd());

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/cmdline/command.h"

namespace zanthera::v1 {
class InternetExitPreference;
}  // namespace zanthera::v1

namespace zanthera::cmd {

// The record `exit` prints ("zanthera.cli.exit/v3").
struct exitCLIState {
  std::string Desired;  // "worker", or the desired region
  std::string Actual;   // left out when empty
  std::string Status;
  uint64_t Generation = 0;
  std::string TransitionPhase;              // written even when empty
  std::string TransitionMessage;            // left out when empty
  std::vector<std::string> AllowedRegions;  // [] when empty, never null
  std::string Message;                      // left out when empty
};

// The record of a preference; for none every field is empty.
exitCLIState exitCLIStateFromProto(const v1::InternetExitPreference* pref);
nlohmann::ordered_json ToJSON(const exitCLIState& s);
// The human form.
std::string exitText(const exitCLIState& s);

std::unique_ptr<cmdline::Command> exitCmd();

}  // namespace zanthera::cmd
