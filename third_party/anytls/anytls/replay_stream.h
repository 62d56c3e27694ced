#pragma once
// A connection that first replays bytes already read from it. The server
// reads the preface in one read; the session then starts on the bytes after
// it, and a fallback gets every byte of that read again.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/stream.h"

namespace zanthera::anytls {

namespace asio = boost::asio;

class ReplayStream final : public net::Stream {
 public:
  ReplayStream(std::shared_ptr<net::Stream> inner, std::vector<std::byte> head)
      : inner_(std::move(inner)), head_(std::move(head)) {}

  // Skips `n` replayed bytes (the preface); Rewind replays all of them again.
  void Consume(size_t n);
  void Rewind();

  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override;
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override { return inner_->Write(data); }
  asio::awaitable<core::Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { inner_->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { inner_->SetWriteTimeout(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::shared_ptr<net::Stream> inner_;
  std::mutex mu_;
  std::vector<std::byte> head_;  // guarded by mu_
  size_t pos_ = 0;               // guarded by mu_
};

// A connection held by several owners, handed on as one of them.
class SharedStream final : public net::Stream {
 public:
  explicit SharedStream(std::shared_ptr<net::Stream> s) : s_(std::move(s)) {}
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override { return s_->ReadSome(buf); }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override { return s_->Write(data); }
  asio::awaitable<core::Result<void>> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { s_->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { s_->SetWriteTimeout(d); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }

 private:
  std::shared_ptr<net::Stream> s_;
};

}  // namespace zanthera::anytls
