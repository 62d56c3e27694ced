#pragma once
// The failures every stream of the data plane reports, beside
// core::NetClosed() ("use of closed network connection"). This header has no
// Asio in it, so that code outside the data plane can test for them:
//
//   if (err.Is(net::Timeout())) ...   // a read or write deadline passed

#include "core/err.h"

namespace zanthera::net {

// "i/o timeout": a read or write did not finish within its deadline. The
// stream stays usable; the next operation gets a fresh deadline.
const core::Err& Timeout();

// "io: read/write on closed pipe": a write after CloseWrite, or a read or
// write on an in-process pipe whose other end was closed.
const core::Err& ClosedPipe();

// "EOF": a stream ended where a message could end (ReadFull before its
// first byte). "unexpected EOF": it ended inside one.
const core::Err& EndOfStream();
const core::Err& UnexpectedEndOfStream();

}  // namespace zanthera::net
