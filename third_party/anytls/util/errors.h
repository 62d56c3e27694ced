#pragma once
// The layer's sentinels beside net's ("use of closed network connection",
// "io: read/write on closed pipe", "i/o timeout"), and its logger.

#include <functional>
#include <string_view>

#include "packages/core/err.h"

namespace zanthera::anytls::util {

// "EOF": the peer's data ended (a short first read, a pipe whose writer
// closed).
inline const core::Err& EndOfFile() {
  static const core::Err& e = *new core::Err("EOF");
  return e;
}

// The layer's messages by level; an empty function discards its level.
struct Logger {
  std::function<void(std::string_view)> Debug;
  std::function<void(std::string_view)> Warn;
  std::function<void(std::string_view)> Error;
};

}  // namespace zanthera::anytls::util
