#pragma once
// An in-memory stream pair: what one end writes the other reads, with a
// bounded buffer per direction (a writer waits while it is full).
//
//   auto [a, b] = httpproxy::MakePipe("127.0.0.1:9918", "127.0.0.1:40000");
//   co_await a->Write(bytes);          // b->ReadSome returns them
//   a->Close();                        // b reads what is left, then end of stream
//
// Thread-safety as net::Stream: one read and one write pending per end,
// Close from any thread.

#include <memory>
#include <string>
#include <utility>

#include "platform/net/stream.h"

namespace zanthera::clientengine::httpproxy {

// `local` and `remote` are what the first end reports as its addresses (the
// second end reports them swapped).
std::pair<std::unique_ptr<net::Stream>, std::unique_ptr<net::Stream>> MakePipe(std::string local = {},
                                                                               std::string remote = {});

}  // namespace zanthera::clientengine::httpproxy
