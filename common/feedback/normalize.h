#pragma once
// Normalize: the check that feedback text passes before anything is sent.
//
//   ZA_ASSIGN_OR_RETURN(std::string text, clientfeedback::Normalize(raw));
//   send(text);
//
// Feedback reaches people, so it must be plain text and must not carry a
// credential pasted by mistake. Thread-safe; the patterns are compiled once.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::clientfeedback {

inline constexpr size_t kMaxFeedbackBytes = 4096;

// The text trimmed of white space at both ends, or the first failed check, in
// this order (plain errors):
//   "feedback must be valid UTF-8 text";
//   "feedback must be between 1 and 4096 bytes" (measured after trimming);
//   "feedback contains unsupported control characters" (U+0000 to U+001F and
//     U+007F to U+009F, newline and tab excepted; a carriage return is refused);
//   "feedback appears to contain a credential or private key" (a PEM
//     private-key header, an HTTP bearer authorisation header with its token,
//     or a compact JSON Web Token).
core::Result<std::string> Normalize(std::string_view text);

}  // namespace zanthera::clientfeedback
