/*
 * Each function builds its error once, on the first call, and never frees it, so the returned
 * reference stays valid even during static destruction at exit.
 */
#include "platform/net/errors.h"

namespace zanthera::net {

const core::Err& Timeout() {
  static const core::Err& e = *new core::Err("i/o timeout");
  return e;
}

const core::Err& ClosedPipe() {
  static const core::Err& e = *new core::Err("io: read/write on closed pipe");
  return e;
}

const core::Err& EndOfStream() {
  static const core::Err& e = *new core::Err("EOF");
  return e;
}

const core::Err& UnexpectedEndOfStream() {
  static const core::Err& e = *new core::Err("unexpected EOF");
  return e;
}

}  // namespace zanthera::net
