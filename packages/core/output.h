#pragma once
// Output: where a component's text goes (the terminal, the log file, or a
// test's buffer). One type for every writer, so tests inject a buffer instead
// of swapping the process's descriptors.
//
//   Output out = StdoutOutput();
//   ZA_RETURN_IF_ERROR(out("connected\n"));
//
//   std::string seen;   // in a test
//   Output capture = [&](std::string_view b) { seen.append(b); return Ok(); };

#include <functional>
#include <string_view>

#include "packages/core/err.h"

namespace zanthera::core {

// Writes all of `bytes`, or fails.
using Output = std::function<Result<void>(std::string_view bytes)>;

// Standard output through stdio, flushed after each call, so it keeps its
// order with other stdio output. Failure: "write /dev/stdout: <errno text>".
Output StdoutOutput();

// Descriptor 2, unbuffered, retrying short and interrupted writes. Failure:
// "write /dev/stderr: <errno text>".
Output StderrOutput();

}  // namespace zanthera::core
