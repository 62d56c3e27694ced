#pragma once
// `devices`: list the workspace's devices (this one marked), revoke one
// (which signs every session of the account out) and rename one.
//
//   root.AddCommand(cmd::devicesCmd());

#include <memory>
#include <string>

#include "platform/cmdline/command.h"

namespace zanthera::v1 {
class ListDevicesResponse;
}  // namespace zanthera::v1

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> devicesCmd();

// The text form of the list: one line per device in the order received,
// "ID  ADDRESS         PLATFORM STATE    NAME", with "  (this device)" after
// the one whose id is `self_id` (none when empty). A state the enumeration
// does not name shows as its number.
std::string devicesText(const v1::ListDevicesResponse& list, const std::string& self_id);

}  // namespace zanthera::cmd
