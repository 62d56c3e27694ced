#include "platform/net/forwarding_stream.h"

namespace zanthera::net {

// Plain returns rather than coroutines: the upstream's awaitable is handed
// on without a frame of its own per operation.
asio::awaitable<core::Result<size_t>> ForwardingStream::ReadSome(std::span<std::byte> buf) {
  return Upstream()->ReadSome(buf);
}

asio::awaitable<core::Result<void>> ForwardingStream::Write(std::span<const std::byte> data) {
  return Upstream()->Write(data);
}

asio::awaitable<core::Result<void>> ForwardingStream::CloseWrite() { return Upstream()->CloseWrite(); }

}  // namespace zanthera::net
