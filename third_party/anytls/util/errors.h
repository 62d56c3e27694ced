#pragma once
// The layer's logger. Its failures are net's sentinels (end of stream,
// closed connection, closed pipe, time-out), so callers outside the layer
// classify them with the data plane's own tests.

#include <functional>
#include <string_view>

#include "core/err.h"

namespace zanthera::anytls::util {

// The layer's messages by level; an empty function discards its level.
struct Logger {
  std::function<void(std::string_view)> Debug;
  std::function<void(std::string_view)> Warn;
  std::function<void(std::string_view)> Error;
};

}  // namespace zanthera::anytls::util
