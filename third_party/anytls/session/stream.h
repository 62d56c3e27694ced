#pragma once
// Stream: one multiplexed stream of a session, used as a connection. Its
// incoming data comes through an in-memory pipe from the session's receive
// loop; its writes become data frames on the session's connection.
//
//   auto n = co_await st->ReadSome(buf);   // after the peer's close: the data, then
//                                          // "use of closed network connection"
//   co_await st->Write(data);              // "i/o timeout" once the write deadline passed
//   st->Close();                           // sends the close frame
//
// A stream closed by the user fails later operations with
// "io: read/write on closed pipe"; one closed by the peer or by its session's
// death with "use of closed network connection". Streams have no half-close.
// One read and one write may be pending at once; Close from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/net/stream.h"
#include "third_party/anytls/internal/pipe/pipe.h"

namespace zanthera::anytls::session {

namespace asio = boost::asio;

class Session;

class Stream : public net::Stream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(uint32_t id, std::shared_ptr<Session> sess);

  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override;
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override;
  // Not supported: "anytls: stream has no half-close".
  asio::awaitable<core::Result<void>> CloseWrite() override;
  void Close() override { (void)CloseStream(); }
  // The close result: a later close returns the dying error.
  core::Result<void> CloseStream();
  void SetReadTimeout(std::chrono::nanoseconds d) override { readTimeout_.store(d.count()); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { writeTimeout_.store(d.count()); }
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  // Absolute deadlines; nullopt clears one. The read side fails with
  // net::ClosedPipe() once the stream is closed.
  core::Result<void> SetReadDeadline(std::optional<pipe::TimePoint> t);
  void SetWriteDeadline(std::optional<pipe::TimePoint> t);
  core::Result<void> SetDeadline(std::optional<pipe::TimePoint> t);

  // Closes the whole session under the stream.
  core::Result<void> DiscardSession();

  // Server side: the outcome of the stream's outbound connection, sent to a
  // version-2 client once.
  asio::awaitable<core::Result<void>> HandshakeSuccess();
  asio::awaitable<core::Result<void>> HandshakeFailure(std::optional<core::Err> err);

  // Runs once after the stream closes (the pool's hook). Set before use.
  void SetDieHook(std::function<void()> hook) { dieHook_ = std::move(hook); }

  uint32_t id() const { return id_; }
  const std::shared_ptr<Session>& session() const { return sess_; }
  const std::shared_ptr<pipe::Pipe>& pipeW() const { return pipe_; }

  // With `err`: the user's close (sends cmdClose). Locally: the peer's
  // close or the session's death (no frame, the closed-connection error).
  core::Result<void> closeWithError(const core::Err& err);
  void closeLocally();

 private:
  void runDieHook();
  std::optional<core::Err> dieErr() const;

  const uint32_t id_;
  const std::shared_ptr<Session> sess_;
  const std::shared_ptr<pipe::Pipe> pipe_;
  pipe::PipeDeadline writeDeadline_;
  std::atomic<int64_t> readTimeout_{0};
  std::atomic<int64_t> writeTimeout_{0};
  std::once_flag dieOnce_;
  std::once_flag hookOnce_;
  std::function<void()> dieHook_;
  mutable std::shared_mutex dieMu_;
  std::optional<core::Err> dieErr_;  // guarded by dieMu_
  std::atomic<bool> reported_{false};
};

}  // namespace zanthera::anytls::session
