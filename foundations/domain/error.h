#pragma once
// Error: the one failure record users see, and the exit codes.
//
// Its code is the process exit status of the command line. Build it fully
// before sharing it; it travels inside core::Err chains as a payload, so
// wrapping never changes its code:
//
//   return Fail(domain::New(domain::kCodePermission, "creating the tunnel interface needs admin rights")
//                   .WithHint("Run `sudo zanthera connect`.")
//                   .WithReason("elevation-required"));
//   ...
//   int status = domain::CodeOf(result);   // 3

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/err.h"

namespace zanthera::domain {

using Code = int;

inline constexpr Code kCodeSuccess = 0;
inline constexpr Code kCodeUser = 2;          // invalid usage or input, refused, conflict
inline constexpr Code kCodePermission = 3;    // a right or precondition is missing
inline constexpr Code kCodeQuota = 4;         // an account or workspace limit
inline constexpr Code kCodePlatform = 5;      // the environment failed; any other failure
inline constexpr Code kCodeIncompatible = 6;  // client too old, or not available here
inline constexpr Code kCodeRetryLater = 7;    // ask the caller to retry later
inline constexpr Code kCodeStalled = 70;      // a stalled supervised daemon ends with this

struct Error {
  domain::Code Code = kCodePlatform;
  std::string Msg;
  std::string Hint;
  std::string Reason;

  Error& WithHint(std::string hint) {
    Hint = std::move(hint);
    return *this;
  }
  Error& WithReason(std::string reason) {
    Reason = std::move(reason);
    return *this;
  }

  // Msg, or "Msg (Hint)" when a hint is set. Reason and Code never show.
  std::string Text() const;

  // The record as a failure value, with itself as the payload.
  operator core::Err() const;  // NOLINT(google-explicit-constructor)
};

// A record with the code and message and no hint or reason. A failure never
// exits 0: code 0 (success) is refused and recorded as kCodePlatform.
Error New(domain::Code code, std::string msg);

// New with a formatted message.
template <class... Args>
Error Newf(domain::Code code, fmt::format_string<Args...> format, Args&&... args) {
  return New(code, fmt::format(format, std::forward<Args>(args)...));
}

// The first Error in the chain, or null.
const Error* Find(const core::Err& err);

// 0 for no failure, the Code of the first Error in the chain, else 5 (also
// for a record whose Code was set to 0 by hand).
domain::Code CodeOf(const core::Err& err);
template <class T>
domain::Code CodeOf(const core::Result<T>& r) {
  return r ? kCodeSuccess : CodeOf(r.error());
}

// The Reason of the first Error in the chain, or empty text.
std::string ReasonOf(const core::Err& err);
template <class T>
std::string ReasonOf(const core::Result<T>& r) {
  return r ? std::string() : ReasonOf(r.error());
}

}  // namespace zanthera::domain
