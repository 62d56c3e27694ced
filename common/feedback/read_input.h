#pragma once
// ReadInput: reads the feedback text a user pipes or types, bounded.
//
//   ZA_ASSIGN_OR_RETURN(std::string raw, clientfeedback::ReadInput(STDIN_FILENO));
//   ZA_ASSIGN_OR_RETURN(std::string text, clientfeedback::Normalize(raw));
//
// The limit applies to the text after trimming (Normalize), so the reader
// takes far more than kMaxFeedbackBytes: a text with white space at its
// edges is measured whole, never cut to the limit before it is trimmed.

#include <cstddef>
#include <string>

#include "core/err.h"

namespace zanthera::clientfeedback {

// What ReadInput takes at most; one byte more is refused.
inline constexpr size_t kMaxFeedbackInputBytes = 64 * 1024;

// Reads fd to its end. Input that reaches kMaxFeedbackInputBytes + 1 bytes
// fails "feedback must be between 1 and 4096 bytes" without reading on; a
// read error fails "read feedback: <reason>" with the errno as a core::OSError
// payload (the refusal carries none). Interrupted reads are retried.
// The descriptor is neither closed nor made non-blocking.
core::Result<std::string> ReadInput(int fd);

}  // namespace zanthera::clientfeedback
