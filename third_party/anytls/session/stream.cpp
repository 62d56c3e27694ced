/*
 * Carries one stream's traffic: reads drain the pipe, while writes leave through the session as
 * frames tagged with the stream's id. The two ways of closing compete for dieOnce_, and the winner
 * records the error that failed reads, later writes and later closes report, then runs the die
 * hook. The two handshake reports share one flag in the same way, so at most one of them is sent.
 */
#include "third_party/anytls/session/stream.h"

#include "core/os_error.h"
#include "platform/net/errors.h"
#include "third_party/anytls/session/frame.h"
#include "third_party/anytls/session/session.h"

namespace zanthera::anytls::session {

namespace {

using Clock = std::chrono::steady_clock;

// A timeout of zero or less means none, so `a` comes back unchanged. With `a` 5 s away and a
// timeout of 2 s, the result is 2 s from now.
std::optional<pipe::TimePoint> Earliest(std::optional<pipe::TimePoint> a, int64_t timeout_ns) {
  if (timeout_ns <= 0) return a;
  const pipe::TimePoint t = Clock::now() + std::chrono::nanoseconds(timeout_ns);
  if (!a || t < *a) return t;
  return a;
}

}  // namespace

// pipe_ reads the member sess_, which is declared and so initialised before it; the parameter has
// been moved from by then.
Stream::Stream(uint32_t id, std::shared_ptr<Session> sess)
    : id_(id), sess_(std::move(sess)), pipe_(pipe::Pipe::Make(sess_->Executor())) {}

std::optional<core::Err> Stream::dieErr() const {
  std::shared_lock lock(dieMu_);
  return dieErr_;
}

asio::awaitable<core::Result<size_t>> Stream::ReadSome(std::span<std::byte> buf) {
  // Holds the stream until the coroutine ends, even if the caller drops its pointer during the
  // wait. It needs a stream owned by a shared_ptr.
  auto self = shared_from_this();
  // Only the relative timeout is passed here; SetReadDeadline hands the absolute one to the pipe
  // itself.
  auto r = co_await pipe_->Read(buf, Earliest(std::nullopt, readTimeout_.load()));
  if (!r) {
    // The pipe can't tell who closed the stream, so the recorded error takes precedence over its
    // own.
    if (auto e = dieErr()) co_return core::Fail(*e);
    co_return core::Fail(r.error());
  }
  co_return *r;
}

asio::awaitable<core::Result<void>> Stream::Write(std::span<const std::byte> data) {
  auto self = shared_from_this();
  const std::optional<pipe::TimePoint> deadline = Earliest(writeDeadline_.Get(), writeTimeout_.load());
  // Tested before dieErr, so a closed stream whose deadline has passed reports the time-out.
  if (deadline && *deadline <= Clock::now()) co_return core::Fail(net::Timeout());
  if (auto e = dieErr()) co_return core::Fail(*e);
  auto w = co_await sess_->writeDataFrame(id_, data, deadline);
  if (!w) co_return core::Fail(w.error());
  co_return core::Ok();
}

asio::awaitable<core::Result<void>> Stream::CloseWrite() { co_return core::Fail("anytls: stream has no half-close"); }

core::Result<void> Stream::CloseStream() { return closeWithError(net::ClosedPipe()); }

core::Result<void> Stream::closeWithError(const core::Err& err) {
  bool first = false;
  std::call_once(dieOnce_, [&] {
    first = true;
    {
      // Stored before CloseRead, so a reader woken by it already finds the reason.
      std::unique_lock lock(dieMu_);
      dieErr_ = err;
    }
    pipe_->CloseRead();
  });
  if (!first) return core::Fail(dieErr().value_or(net::ClosedPipe()));
  // Reached by the winning close alone, and outside call_once, where a nested close on the same
  // flag would deadlock.
  sess_->streamClosed(id_);
  runDieHook();
  return core::Ok();
}

void Stream::closeLocally() {
  bool first = false;
  std::call_once(dieOnce_, [&] {
    first = true;
    {
      std::unique_lock lock(dieMu_);
      // Unlike closeWithError, this path never calls streamClosed on the session.
      dieErr_ = core::NetClosed();
    }
    pipe_->CloseRead();
  });
  if (first) runDieHook();
}

void Stream::runDieHook() {
  std::call_once(hookOnce_, [&] {
    if (dieHook_) dieHook_();
  });
}

std::string Stream::LocalAddr() const { return sess_->LocalAddr(); }
std::string Stream::RemoteAddr() const { return sess_->RemoteAddr(); }

core::Result<void> Stream::SetReadDeadline(std::optional<pipe::TimePoint> t) {
  if (dieErr()) return core::Fail(net::ClosedPipe());
  pipe_->SetReadDeadline(t);
  return core::Ok();
}

void Stream::SetWriteDeadline(std::optional<pipe::TimePoint> t) { writeDeadline_.Set(t); }

core::Result<void> Stream::SetDeadline(std::optional<pipe::TimePoint> t) {
  // The write deadline is set even when the read side then fails because the stream is closed.
  SetWriteDeadline(t);
  return SetReadDeadline(t);
}

core::Result<void> Stream::DiscardSession() { return sess_->Close(); }

asio::awaitable<core::Result<void>> Stream::HandshakeSuccess() {
  auto self = shared_from_this();
  // Claimed before the version test and kept if the write fails, so a report is never retried.
  if (reported_.exchange(true)) co_return core::Ok();
  if (sess_->PeerVersion() < 2) co_return core::Ok();
  auto w = co_await sess_->writeControlFrame(cmdOpenResult, id_, {});
  if (!w) co_return core::Fail(w.error());
  co_return core::Ok();
}

asio::awaitable<core::Result<void>> Stream::HandshakeFailure(std::optional<core::Err> err) {
  auto self = shared_from_this();
  // Without an error the flag stays unclaimed, and a later report can still go out.
  if (!err) co_return core::Ok();
  if (reported_.exchange(true)) co_return core::Ok();
  if (sess_->PeerVersion() < 2) co_return core::Ok();
  // The frame's payload points into this string, which must outlive the awaited write.
  const std::string text = err->Message();
  auto w = co_await sess_->writeControlFrame(cmdOpenResult, id_, std::as_bytes(std::span(text.data(), text.size())));
  if (!w) co_return core::Fail(w.error());
  co_return core::Ok();
}

}  // namespace zanthera::anytls::session
