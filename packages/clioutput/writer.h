#pragma once
// Writer: where the command line's outputs go (standard output, a bundle
// file, a test's buffer).
//
//   clioutput::Writer out = clioutput::FdWriter(STDOUT_FILENO);
//   (void)out("ok\n");
//
// A writer takes all of the bytes or reports why it could not. Outputs of the
// command line ignore that failure (a closed pipe must not turn a finished
// command into a failed one); other callers may not.

#include <functional>
#include <string>
#include <string_view>

#include "packages/core/err.h"

namespace zanthera::clioutput {

using Writer = std::function<core::Result<void>(std::string_view bytes)>;

// Writes to the descriptor, retrying short and interrupted writes. Failures:
// "write: <errno text>" with the OSError payload. The descriptor stays the
// caller's. Thread-safe as the descriptor is.
Writer FdWriter(int fd);

// Appends to `*sink`, which must outlive the writer. Never fails.
Writer StringWriter(std::string* sink);

}  // namespace zanthera::clioutput
