#pragma once
// Pipe: a synchronous in-memory pipe with read and write deadlines, between
// coroutines. A write hands its bytes to the reader and returns only when the
// reader has taken all of them (or the pipe closed, or the write deadline
// passed); a read copies as much of the offered chunk as fits, so a large
// chunk arrives over several reads. Nothing is copied in between.
//
//   auto p = pipe::Pipe::Make(ex);
//   co_await p->Write(bytes);            // one writer at a time
//   auto n = co_await p->Read(buf);      // another coroutine
//   p->CloseRead();                      // readers and writers fail now
//
// Errors: a passed deadline gives net::Timeout() ("i/o timeout"); after the
// reader end closed, reads give net::ClosedPipe() and writes the reader's
// close error; after the writer end closed, reads give the writer's close
// error (net::EndOfStream() by default). Thread-safe; Close from any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "third_party/anytls/internal/pipe/signal.h"

namespace zanthera::anytls::pipe {

// A deadline: none (the zero time), passed, or in the future.
class PipeDeadline {
 public:
  void Set(std::optional<TimePoint> t);
  std::optional<TimePoint> Get() const;
  bool Passed() const;

 private:
  mutable std::mutex mu_;
  std::optional<TimePoint> at_;  // guarded by mu_
};

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  static std::shared_ptr<Pipe> Make(asio::any_io_executor ex);

  // Reads at least one byte (buf must not be empty). `also` is a further
  // deadline for this read only (the stream's per-read timeout).
  asio::awaitable<core::Result<size_t>> Read(std::span<std::byte> buf, std::optional<TimePoint> also = std::nullopt);
  // Hands `data` to readers; the bytes taken, with the error that stopped it
  // early. An empty write returns 0 at once. One writer at a time.
  asio::awaitable<core::Result<size_t>> Write(std::span<const std::byte> data);

  // Closes the reader end with `err` (net::ClosedPipe() when none).
  void CloseRead(std::optional<core::Err> err = std::nullopt);
  // Closes the writer end with `err` (net::EndOfStream() when none).
  void CloseWrite(std::optional<core::Err> err = std::nullopt);

  // Wakes waiters so that they see a changed deadline.
  void SetReadDeadline(std::optional<TimePoint> t);
  void SetWriteDeadline(std::optional<TimePoint> t);

  explicit Pipe(asio::any_io_executor ex);

 private:
  core::Err readErrLocked() const;
  core::Err writeErrLocked() const;

  std::shared_ptr<Wakeup> rd_wake_;  // a chunk, a close or a deadline for readers
  std::shared_ptr<Wakeup> wr_wake_;  // the chunk taken, a close or a deadline for the writer
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
  mutable std::mutex mu_;
  const std::byte* chunk_ = nullptr;  // guarded by mu_: the offered bytes not yet taken
  size_t chunk_len_ = 0;              // guarded by mu_
  bool done_ = false;                 // guarded by mu_: either end closed
  std::optional<core::Err> rerr_;     // guarded by mu_: first close error of the reader end
  std::optional<core::Err> werr_;     // guarded by mu_: first close error of the writer end
};

}  // namespace zanthera::anytls::pipe
