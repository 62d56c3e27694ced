#pragma once
// Output: where a component's text goes (the terminal, the log file, a
// bundle, or a test's buffer). One type for every writer, so tests inject a
// buffer instead of swapping the process's descriptors, and one loop that
// writes all of a buffer to a descriptor.
//
//   Output out = StdoutOutput();
//   ZA_RETURN_IF_ERROR(out("connected\n"));
//
//   std::string seen;   // in a test
//   Output capture = StringOutput(&seen);
//
// Command-line outputs may ignore a failed write (a closed pipe must not
// turn a finished command into a failed one); other callers may not.

#include <functional>
#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::core {

// Writes all of `bytes`, or fails.
using Output = std::function<Result<void>(std::string_view bytes)>;

// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
// Failure: "write <path>: <errno text>" (or "write: <errno text>" without a
// path) with the OSError payload; what was written before stays written.
// Blocks as the descriptor does.
[[nodiscard]] Result<void> WriteAll(int fd, std::string_view bytes, std::string_view path = {});

// WriteAll on `fd`, which stays the caller's. Thread-safe as the descriptor
// is.
Output FdOutput(int fd, std::string path = {});

// Appends to `*sink`, which must outlive the output. Never fails.
Output StringOutput(std::string* sink);

// Standard output through stdio, flushed after each call, so it keeps its
// order with other stdio output. Failure: "write /dev/stdout: <errno text>".
Output StdoutOutput();

// Descriptor 2, unbuffered: FdOutput(2, "/dev/stderr").
Output StderrOutput();

}  // namespace zanthera::core
