#pragma once
// A stream that reads the one beneath it ahead of its reader, up to a bound
// of its own: while the reader is busy elsewhere (a handler syncing what it
// just read), the sender goes on sending into this memory instead of
// stalling on a full pipe, which may hold no more than the system allows.
//
//   auto s = net::NewReadAheadStream(ex, std::move(*pipe_stream), 4 << 20);
//   auto n = co_await s->ReadSome(buf);  // from what was read ahead, else waits for it
//
// A task of its own, begun by the first read, reads the stream beneath in
// pieces of up to 256 KiB while fewer than `limit` bytes wait; its end of
// stream or failure reaches the reader after the bytes before it. The read
// timeout bounds a reader's wait for bytes; the reads beneath have none.
// Writes go straight to the stream beneath. Close closes the stream beneath
// and the task ends with it. Holding bytes back, it is no kernel socket.
//
// Thread-safety: that of every Stream (one read and one write at a time,
// Close from any thread).

#include <cstddef>
#include <memory>

#include "platform/net/stream.h"

namespace zanthera::net {

std::unique_ptr<Stream> NewReadAheadStream(asio::any_io_executor executor, std::unique_ptr<Stream> beneath,
                                           size_t limit);

}  // namespace zanthera::net
