#pragma once
// The verdicts behind the device doctor's first line, "account": whether
// this machine is registered as a device and whether a user is signed in.
// The caller gathers the facts from identity.json and session.json without
// network access; these functions only decide.
//
//   Check id = clientdoctor::IdentityVerdict(true, nullptr, true, "dev_01...", "100.64.0.7", "sudo zanthera connect");
//   Check s = clientdoctor::SessionVerdict(nullptr, nullptr, "a@example.com", expires, 0, core::WallNow());
//   Check account = clientdoctor::AccountVerdict(&s, &id);
//
// Pure functions; thread-safe.

#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/err.h"
#include "device/doctor/runtime.h"

namespace zanthera::clientdoctor {

// "identity": `exists` whether identity.json exists; `load_error` the
// failure loading it (null: it loaded, or it was not loaded); `registered`
// whether it names a node; the node reference and overlay address shown;
// `connect_command` quoted in the hints.
Check IdentityVerdict(bool exists, const core::Err* load_error, bool registered, const std::string& node_ref,
                      const std::string& overlay_ip, const std::string& connect_command);

// "session": `read_error` reading session.json, `parse_error` decoding it
// (null when it did not happen or succeeded); the record's e-mail address,
// access expiry and rejection time (Unix seconds); the current time.
Check SessionVerdict(const core::Err* read_error, const core::Err* parse_error, const std::string& email,
                     int64_t access_expires_unix, int64_t rejected_unix, core::WallTime now);

// "account": the worse status of the two, both details joined by "; "
// (session first), and the hints of the parts that are not OK. A null part
// counts as status 0 with empty texts.
Check AccountVerdict(const Check* session, const Check* identity);

}  // namespace zanthera::clientdoctor
