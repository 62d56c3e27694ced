#pragma once
// Session: many byte streams multiplexed over one authenticated TLS
// connection. The client's sessions shape the sizes of their first writes
// with the padding scheme; the server's answer settings and open streams for
// a handler.
//
//   auto s = Session::NewClientSession(std::move(tls), padding, logger, ex);
//   co_await s->Run();                     // settings buffered, receive loop started
//   auto st = co_await s->OpenStream();    // settings, open and first data leave together
//   co_await (*st)->Write(bytes);
//
//   auto srv = Session::NewServerSession(std::move(conn), on_stream, padding, logger, ex);
//   co_await srv->Run();                   // returns when the session ends
//
// Session states: alive (a client buffers its writes until the first open
// has been written, and pads records 1 to stop - 1) -> dead (Close, the end of
// the receive loop, a failed control write, the 3 s open watchdog). A dead
// session never revives; its streams are closed locally and its dieHook runs
// once.
//
// Writes: data frames and stream closes are queued (at most
// kWriteQueueLimit bytes; a writer waits for room until its deadline) and
// one flush task at a time writes the whole queue at once; a data write
// returns once queued. Every connection write takes the queue first, so
// frames keep their order. A close lets a running flush finish for up to
// kCloseFlushTimeout before the connection closes.
//
// Locks: connLock_ (a coroutine lock) is held for each whole writeConn, so
// frames of different streams never interleave and a padded write sequence
// is not split; queueMu_ guards the write queue and is never held across a
// suspension; streamLock_ guards the stream table and is never held across
// a suspension; synDoneLock_ guards the watchdog's cancel function. The
// receive loop runs as a coroutine owned by the session (client) or on the
// caller's coroutine (server); each opened stream's handler is posted as a
// task of its own. Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/err.h"
#include "platform/net/stream.h"
#include "third_party/anytls/internal/pipe/signal.h"
#include "third_party/anytls/padding/padding.h"
#include "third_party/anytls/util/errors.h"

namespace zanthera::anytls::session {

namespace asio = boost::asio;

class Stream;
using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

// The protocol version of this implementation.
inline constexpr uint32_t kProtocolVersion = 2;
// How long a version-2 server has to answer an open before the session is
// closed.
inline constexpr std::chrono::seconds kOpenWatchdog{3};
// The limit of each control frame's write.
inline constexpr std::chrono::seconds kControlWriteTimeout{5};
// The most data the write queue holds; a larger write goes out directly.
inline constexpr size_t kWriteQueueLimit = 64 * 1024;
// How long a close waits for a running flush.
inline constexpr std::chrono::seconds kCloseFlushTimeout{1};
// The client's "client" setting.
inline constexpr std::string_view kClientName = "zanthera-anytls/1.0";

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A client session on a connection that has already carried the preface.
  static std::shared_ptr<Session> NewClientSession(std::unique_ptr<net::Stream> conn,
                                                   std::shared_ptr<padding::Holder> padding, util::Logger logger,
                                                   asio::any_io_executor ex);
  // A server session; `onNewStream` receives each opened stream on a task of
  // its own (without one, opened streams are closed again at once).
  static std::shared_ptr<Session> NewServerSession(std::unique_ptr<net::Stream> conn, StreamHandler onNewStream,
                                                   std::shared_ptr<padding::Holder> padding, util::Logger logger,
                                                   asio::any_io_executor ex);
  ~Session();

  // Client: buffers the settings frame, starts the receive loop and returns.
  // Server: runs the receive loop and returns when the session has ended.
  asio::awaitable<void> Run();

  bool IsClosed() const;
  // Ends the session: wakes its blocked reads and writes, runs dieHook,
  // closes every stream locally and the connection. A second call gives
  // net::ClosedPipe().
  core::Result<void> Close();

  // A new stream (client). Failures: net::ClosedPipe() on a dead session,
  // the open frame's write error (the session is then closed).
  asio::awaitable<core::Result<std::shared_ptr<Stream>>> OpenStream();

  // Runs once after the session died. Set before Run.
  void SetDieHook(std::function<void()> hook);
  // The peer's protocol version; 0 until known.
  uint32_t PeerVersion() const { return peerVersion_.load(); }
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

  // The pool's bookkeeping (session/client.h), guarded by its lock.
  uint64_t seq = 0;
  core::MonoTime idleSince{};

  // Used by Stream. A data write returns once its frames are queued; a
  // failure of an earlier flush is reported by the next write. Waiting for
  // room past `deadline` fails with net::Timeout() and ends the session.
  asio::awaitable<core::Result<size_t>> writeDataFrame(uint32_t sid, std::span<const std::byte> data,
                                                       std::optional<pipe::TimePoint> deadline);
  asio::awaitable<core::Result<size_t>> writeControlFrame(uint8_t cmd, uint32_t sid,
                                                          std::span<const std::byte> payload);
  void streamClosed(uint32_t sid);
  asio::any_io_executor Executor() const { return ex_; }

  Session(std::unique_ptr<net::Stream> conn, bool isClient, StreamHandler onNewStream,
          std::shared_ptr<padding::Holder> padding, util::Logger logger, asio::any_io_executor ex);

 private:
  static asio::awaitable<void> RecvLoopTask(std::shared_ptr<Session> self);
  static asio::awaitable<void> FlushTask(std::shared_ptr<Session> self);
  static asio::awaitable<void> CloseAfterFlush(std::shared_ptr<Session> self);
  // Appends `frames` to the write queue (queueMu_ held); true when the
  // caller must start the flush task.
  bool enqueueLocked(std::span<const std::byte> frames, std::optional<pipe::TimePoint> deadline);
  asio::awaitable<core::Result<void>> recvLoop();
  asio::awaitable<core::Result<void>> readFull(size_t n);
  // Writes the queued frames and then `b` under connLock_ (buffered, padded
  // or as they are); every
  // connection write must end by `deadline` (none: no limit), else
  // net::Timeout(). `end_buffering`: the last buffered frame (the first open).
  asio::awaitable<core::Result<size_t>> writeConn(std::vector<std::byte> b, std::optional<pipe::TimePoint> deadline,
                                                  bool end_buffering = false);
  asio::awaitable<core::Result<void>> connWrite(std::span<const std::byte> b, std::optional<pipe::TimePoint> deadline);
  // Of `want` padding bytes, those the session's padding cap still allows
  // (counted as sent); under connLock_.
  size_t takePaddingLocked(size_t want);
  void cancelWatchdog();

  std::shared_ptr<net::Stream> conn_;
  const asio::any_io_executor ex_;
  const bool isClient_;
  const StreamHandler onNewStream_;
  const std::shared_ptr<padding::Holder> padding_;
  const util::Logger logger_;

  pipe::AsyncMutex connLock_;
  // Guarded by connLock_:
  bool sendPadding_ = false;
  // Padding bytes this session has sent: a server may replace the scheme
  // mid-session, each within the caps, but the session's total stays under
  // padding::kMaxSessionPaddingBytes.
  uint64_t paddingSent_ = 0;
  bool buffering_ = false;
  std::vector<std::byte> buffer_;
  std::atomic<uint32_t> pktCounter_{0};

  std::mutex queueMu_;
  // Guarded by queueMu_:
  std::vector<std::byte> queue_;
  std::vector<std::byte> spare_;                   // a written queue's buffer, kept for the next
  std::optional<pipe::TimePoint> queueDeadline_;   // the earliest of the queued writes'
  bool flushing_ = false;                          // a flush task runs
  std::optional<core::Err> flushErr_;              // why a flush failed
  const std::shared_ptr<pipe::Wakeup> queueRoom_;  // the queue was taken, or the session died
  const std::shared_ptr<pipe::Wakeup> flushDone_;  // the flush task ended

  mutable std::shared_mutex streamLock_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;  // guarded by streamLock_
  std::atomic<uint32_t> streamId_{0};

  std::once_flag dieOnce_;
  std::atomic<bool> die_{false};
  std::mutex hookMu_;
  std::function<void()> dieHook_;  // guarded by hookMu_

  std::mutex synDoneLock_;
  std::function<void()> synDone_;  // guarded by synDoneLock_

  std::atomic<uint32_t> peerVersion_{0};
  bool receivedSettings_ = false;  // server; the receive loop's own

  // The receive loop's read buffer.
  std::vector<std::byte> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
};

}  // namespace zanthera::anytls::session
