#pragma once
// True once this test process runs in its own network and mount namespaces
// (root only); tests that change links skip otherwise.
//
//   if (!InIsolatedNetwork()) ZA_SKIP_MISSING() << "needs root for a network namespace";

#include <string>
#include <vector>

#include "core/err.h"

namespace zanthera::zantheraclient {

bool InIsolatedNetwork();

// Runs a tool ("ip", "wg", ...) to completion within 20 s; its output, or a
// failure carrying it.
core::Result<std::string> RunTool(const std::vector<std::string>& argv);

}  // namespace zanthera::zantheraclient
