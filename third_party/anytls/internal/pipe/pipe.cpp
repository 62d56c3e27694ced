/*
 * Passes bytes from a writer to a reader without a buffer of its own. Write publishes a pointer to
 * its caller's bytes and waits until Read has copied them all, or until a close or deadline stops
 * it. There is one chunk slot, so writes must come one at a time.
 */
#include "third_party/anytls/internal/pipe/pipe.h"

#include <algorithm>
#include <cstring>

#include "platform/net/errors.h"

namespace zanthera::anytls::pipe {

namespace {

// An unset time means no deadline, so it never wins over a set one.
std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool PassedAt(std::optional<TimePoint> t) { return t && *t <= std::chrono::steady_clock::now(); }

}  // namespace

void PipeDeadline::Set(std::optional<TimePoint> t) {
  std::lock_guard lock(mu_);
  at_ = t;
}

std::optional<TimePoint> PipeDeadline::Get() const {
  std::lock_guard lock(mu_);
  return at_;
}

bool PipeDeadline::Passed() const { return PassedAt(Get()); }

std::shared_ptr<Pipe> Pipe::Make(asio::any_io_executor ex) { return std::make_shared<Pipe>(ex); }

Pipe::Pipe(asio::any_io_executor ex) : rd_wake_(std::make_shared<Wakeup>(ex)), wr_wake_(std::make_shared<Wakeup>(ex)) {}

core::Err Pipe::readErrLocked() const {
  // The reader sees the writer's error only if its own side is still open; once both are closed it
  // gets ClosedPipe.
  if (!rerr_ && werr_) return *werr_;
  return net::ClosedPipe();
}

core::Err Pipe::writeErrLocked() const {
  if (!werr_ && rerr_) return *rerr_;
  return net::ClosedPipe();
}

asio::awaitable<core::Result<size_t>> Pipe::Read(std::span<std::byte> buf, std::optional<TimePoint> also) {
  // Keeps the pipe alive while this coroutine is suspended.
  auto self = shared_from_this();
  for (;;) {
    // Read again on every pass, since SetReadDeadline wakes this loop to apply a new value.
    std::optional<TimePoint> deadline = Earliest(read_deadline_.Get(), also);
    {
      std::lock_guard lock(mu_);
      // An expired deadline or a close wins over bytes still waiting in the chunk.
      if (PassedAt(deadline)) co_return core::Fail(net::Timeout());
      if (done_) co_return core::Fail(readErrLocked());
      if (chunk_len_ > 0) {
        const size_t n = std::min(buf.size(), chunk_len_);
        std::memcpy(buf.data(), chunk_, n);
        chunk_ += n;
        chunk_len_ -= n;
        // The writer wakes only when the chunk is used up: 10 bytes read through a 4-byte buffer
        // go as 4, 4 and 2, and the last read notifies.
        if (chunk_len_ == 0) wr_wake_->Notify();
        co_return n;
      }
    }
    co_await rd_wake_->Wait(deadline);
  }
}

asio::awaitable<core::Result<size_t>> Pipe::Write(std::span<const std::byte> data) {
  auto self = shared_from_this();
  // An empty write returns at once, even on a closed pipe, as no read could ever complete it.
  if (data.empty()) co_return size_t{0};
  {
    std::lock_guard lock(mu_);
    if (write_deadline_.Passed()) co_return core::Fail(net::Timeout());
    if (done_) co_return core::Fail(writeErrLocked());
    chunk_ = data.data();
    chunk_len_ = data.size();
  }
  rd_wake_->Notify();
  for (;;) {
    std::optional<TimePoint> deadline = write_deadline_.Get();
    {
      std::lock_guard lock(mu_);
      // Tested before close and deadline, so a write that was fully read reports success even if
      // the pipe closed right after.
      if (chunk_len_ == 0) co_return data.size();
      std::optional<core::Err> stop;
      if (done_)
        stop = writeErrLocked();
      else if (PassedAt(deadline))
        stop = net::Timeout();
      if (stop) {
        // The reader must never touch the caller's bytes after we return.
        chunk_ = nullptr;
        chunk_len_ = 0;
        co_return core::Fail(*stop);
      }
    }
    co_await wr_wake_->Wait(deadline);
  }
}

void Pipe::CloseRead(std::optional<core::Err> err) {
  {
    std::lock_guard lock(mu_);
    // The first error stays; later calls do not replace it.
    if (!rerr_) rerr_ = err ? *err : net::ClosedPipe();
    done_ = true;
  }
  rd_wake_->Notify();
  wr_wake_->Notify();
}

void Pipe::CloseWrite(std::optional<core::Err> err) {
  {
    std::lock_guard lock(mu_);
    if (!werr_) werr_ = err ? *err : net::EndOfStream();
    done_ = true;
  }
  // Both sides are woken because `done_` ends reads and writes alike.
  rd_wake_->Notify();
  wr_wake_->Notify();
}

void Pipe::SetReadDeadline(std::optional<TimePoint> t) {
  read_deadline_.Set(t);
  rd_wake_->Notify();
}

void Pipe::SetWriteDeadline(std::optional<TimePoint> t) {
  write_deadline_.Set(t);
  wr_wake_->Notify();
}

}  // namespace zanthera::anytls::pipe
