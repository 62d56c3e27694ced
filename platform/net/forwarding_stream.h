#pragma once
// Streams that decorate another stream.
//
// ForwardingStream passes every operation to the stream underneath
// (Upstream()); a decorator overrides only what it changes:
//
//   class CountingStream final : public net::ForwardingStream {
//    public:
//     explicit CountingStream(std::unique_ptr<net::Stream> s) : s_(std::move(s)) {}
//     net::Stream* Upstream() override { return s_.get(); }
//     asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
//       written_ += data.size();
//       return s_->Write(data);
//     }
//     net::Stream* KernelSocket() override { return nullptr; }  // bytes must pass through Write
//    ...
//   };
//
// Code that looks for a layer further down (a handshake reporter, the
// socket of a redirected connection) walks the chain through Upstream().
// SharedStream forwards to a stream that someone else also holds, so that
// it can be closed from elsewhere while the flow owns the wrapper.
//
// Thread-safety: that of the stream underneath; Upstream() must stay the
// same stream for the decorator's whole life.

#include <memory>

#include "platform/net/stream.h"

namespace zanthera::net {

class ForwardingStream : public Stream {
 public:
  // The decorated stream; never null.
  virtual Stream* Upstream() = 0;
  const Stream* Upstream() const { return const_cast<ForwardingStream*>(this)->Upstream(); }

  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override;
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override;
  asio::awaitable<core::Result<void>> CloseWrite() override;
  void Close() override { Upstream()->Close(); }
  void Reset() override { Upstream()->Reset(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { Upstream()->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { Upstream()->SetWriteTimeout(d); }
  std::string LocalAddr() const override { return Upstream()->LocalAddr(); }
  std::string RemoteAddr() const override { return Upstream()->RemoteAddr(); }
  // The socket underneath, so that a copy can move bytes in the kernel. A
  // decorator that changes or holds back bytes answers nullptr while it
  // does.
  Stream* KernelSocket() override { return Upstream()->KernelSocket(); }
  // Closing a decorator closes the stream underneath, and that close is
  // what a waiter must see.
  asio::awaitable<core::Result<void>> WaitClosed() override { return Upstream()->WaitClosed(); }
  void NotifyClosed(asio::any_io_executor ex, std::function<void(bool)> done) override {
    Upstream()->NotifyClosed(std::move(ex), std::move(done));
  }
};

// A stream shared with whoever may have to close it from elsewhere (an
// owner that stops its connections, a table that drops the flow): the flow
// holds this wrapper, the closer a reference of its own.
class SharedStream final : public ForwardingStream {
 public:
  explicit SharedStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  Stream* Upstream() override { return s_.get(); }

 private:
  std::shared_ptr<Stream> s_;
};

}  // namespace zanthera::net
