/*
 * Serves reads from the saved head until the position reaches its end, then from the inner
 * connection.
 */
#include "third_party/anytls/anytls/replay_stream.h"

#include <algorithm>
#include <cstring>

namespace zanthera::anytls {

void ReplayStream::Consume(size_t n) {
  std::lock_guard lock(mu_);
  // The clamp keeps `head_.size() - pos_` in ReadSome from wrapping.
  pos_ = std::min(head_.size(), pos_ + n);
}

void ReplayStream::Rewind() {
  std::lock_guard lock(mu_);
  pos_ = 0;
}

asio::awaitable<core::Result<size_t>> ReplayStream::ReadSome(std::span<std::byte> buf) {
  {
    std::lock_guard lock(mu_);
    if (pos_ < head_.size() && !buf.empty()) {
      const size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
  }
  // The lock is released before this await, as a suspended coroutine must not hold the mutex.
  co_return co_await inner_->ReadSome(buf);
}

}  // namespace zanthera::anytls
