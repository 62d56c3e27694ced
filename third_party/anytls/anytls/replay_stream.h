#pragma once
// A connection that first replays bytes already read from it. The server
// reads the preface in one read; the session then starts on the bytes after
// it, and a fallback gets every byte of that read again.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/forwarding_stream.h"
#include "platform/net/stream.h"

namespace zanthera::anytls {

namespace asio = boost::asio;

class ReplayStream final : public net::ForwardingStream {
 public:
  ReplayStream(std::shared_ptr<net::Stream> inner, std::vector<std::byte> head)
      : inner_(std::move(inner)), head_(std::move(head)) {}

  // Skips `n` replayed bytes (the preface); Rewind replays all of them again.
  void Consume(size_t n);
  void Rewind();

  net::Stream* Upstream() override { return inner_.get(); }
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override;
  // Reads hand out the replayed bytes first, so they cannot bypass them.
  net::Stream* KernelSocket() override { return nullptr; }

 private:
  std::shared_ptr<net::Stream> inner_;
  std::mutex mu_;
  std::vector<std::byte> head_;  // guarded by mu_
  size_t pos_ = 0;               // guarded by mu_
};

}  // namespace zanthera::anytls
