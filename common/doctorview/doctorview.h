#pragma once
// Write: the text form of a doctor result, one line per check.
//
//   doctorview::Write(core::FdOutput(STDOUT_FILENO), &response);
//
//   ok   agent            running 1.4.2
//   FAIL overlay          interface down
//                         → run `za doctor` again after the agent restarts
//
// The same for the Worker's and the device's checks. Thread-safe.

#include "core/output.h"

namespace zanthera::agent::v1 {
class DoctorResponse;
}  // namespace zanthera::agent::v1

namespace zanthera::doctorview {

// For each check in order: the status ("ok", "warn", "FAIL", "?" for any
// other value) left-aligned in 4 columns, a blank, the name left-aligned in
// 16 columns, a blank and the detail; then, when the check has a hint and is
// not OK, 22 blanks, "→ " and the hint. Nothing for a null response. All in
// one write, whose failure is ignored; the remedy and `healthy` are not shown.
void Write(const core::Output& out, const agent::v1::DoctorResponse* response);

}  // namespace zanthera::doctorview
