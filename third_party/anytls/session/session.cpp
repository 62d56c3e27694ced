/*
 * Runs many streams over one connection. Outgoing frames either wait in queue_ for a single flush
 * task or are written by the caller itself; both ways meet in writeConn, where connLock_ keeps
 * writes whole and in order and where a client's first writes are padded. Incoming bytes pass
 * through one read loop, which splits them into frames and hands data to the streams. The first
 * failure leads to Close, which runs once, wakes waiting writers and closes the streams. A client
 * must call Run before OpenStream, so that its settings precede the first open frame.
 */
#include "third_party/anytls/session/session.h"

#include <charconv>
#include <cstring>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/os_error.h"
#include "platform/net/errors.h"
#include "third_party/anytls/session/frame.h"
#include "third_party/anytls/session/stream.h"
#include "third_party/anytls/util/deadline_watcher.h"
#include "third_party/anytls/util/string_map.h"

namespace zanthera::anytls::session {

namespace {

using Clock = std::chrono::steady_clock;

// Holds a coroutine lock until the scope ends.
class Locked {
 public:
  // Takes over a lock that is already held: the caller first awaits Lock(), since a constructor
  // cannot, and this object just unlocks.
  explicit Locked(pipe::AsyncMutex& mu) : mu_(mu) {}
  ~Locked() { mu_.Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pipe::AsyncMutex& mu_;
};

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Strips one leading plus sign, which from_chars rejects, and requires the whole text to be a
// number: "+2" gives 2, while "2x" and an empty text fail. On failure `out` may have been written,
// so callers must test the result first.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

void LogTo(const std::function<void(std::string_view)>& level, std::string_view line) {
  if (level) level(line);
}

// readFull can only supply what fits in this buffer; the largest payload, 65535 bytes, takes about
// half of it.
constexpr size_t kReadBuffer = 128 * 1024;
// How many bytes of consecutive data frames one hand-off may carry.
constexpr size_t kGatherLimit = 64 * 1024;

}  // namespace

// Only a client starts with padding switched on. The read buffer gets its full size here, and the
// read loop moves bytes inside it instead of growing it.
Session::Session(std::unique_ptr<net::Stream> conn, bool isClient, StreamHandler onNewStream,
                 std::shared_ptr<padding::Holder> padding, util::Logger logger, asio::any_io_executor ex)
    : conn_(std::move(conn)),
      ex_(ex),
      isClient_(isClient),
      onNewStream_(std::move(onNewStream)),
      padding_(std::move(padding)),
      logger_(std::move(logger)),
      connLock_(ex),
      sendPadding_(isClient),
      queueRoom_(std::make_shared<pipe::Wakeup>(ex)),
      flushDone_(std::make_shared<pipe::Wakeup>(ex)),
      rbuf_(kReadBuffer) {}

// Covers a session dropped without Close. After a Close this closes the connection a second time.
Session::~Session() { conn_->Close(); }

std::shared_ptr<Session> Session::NewClientSession(std::unique_ptr<net::Stream> conn,
                                                   std::shared_ptr<padding::Holder> padding, util::Logger logger,
                                                   asio::any_io_executor ex) {
  // With no stream handler, a stream opened by the server is closed again with ClosedPipe in the
  // read loop.
  return std::make_shared<Session>(std::move(conn), true, nullptr, std::move(padding), std::move(logger), ex);
}

std::shared_ptr<Session> Session::NewServerSession(std::unique_ptr<net::Stream> conn, StreamHandler onNewStream,
                                                   std::shared_ptr<padding::Holder> padding, util::Logger logger,
                                                   asio::any_io_executor ex) {
  return std::make_shared<Session>(std::move(conn), false, std::move(onNewStream), std::move(padding),
                                   std::move(logger), ex);
}

// Close takes the hook out once and runs it, so it has to be set before the session can close.
void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard lock(hookMu_);
  dieHook_ = std::move(hook);
}

std::string Session::LocalAddr() const { return conn_->LocalAddr(); }
std::string Session::RemoteAddr() const { return conn_->RemoteAddr(); }

bool Session::IsClosed() const { return die_.load(); }

// On a server this returns when the session has ended, because the read loop runs inside it. On a
// client it returns once the settings frame is buffered, and the read loop goes on in its own
// task.
asio::awaitable<void> Session::Run() {
  if (!isClient_) {
    // The read loop's failure is the session's end; Close is its handling.
    (void)co_await recvLoop();
    (void)Close();
    co_return;
  }
  util::StringMap settings{{"v", std::to_string(kProtocolVersion)},
                           {"client", std::string(kClientName)},
                           {"padding-md5", padding_->Load()->Md5}};
  {
    // buffering_ is read by writeConn under connLock_, so it is changed under the same lock. From
    // here on, frames collect in buffer_ until the first open frame ends the buffering.
    co_await connLock_.Lock();
    Locked held(connLock_);
    buffering_ = true;
  }
  const std::string text = util::ToBytes(settings);
  (void)co_await writeControlFrame(cmdSettings, 0, Bytes(text));
  // Owner: this session; Close ends its read at once.
  asio::co_spawn(ex_, RecvLoopTask(shared_from_this()), asio::detached);
}

// The shared_ptr parameter lives in the coroutine frame and keeps the session alive while a read
// is pending.
asio::awaitable<void> Session::RecvLoopTask(std::shared_ptr<Session> self) {
  (void)co_await self->recvLoop();
  (void)self->Close();
}

// The first call does the work; later ones get ClosedPipe. die_ is set before anything is woken or
// swapped out, so that woken writers and a concurrent OpenStream see the session as closed.
core::Result<void> Session::Close() {
  bool first = false;
  std::call_once(dieOnce_, [&] { first = true; });
  if (!first) return core::Fail(net::ClosedPipe());
  die_.store(true);
  bool flushing = false;
  {
    // With a flush under way the connection stays open for a while, so that frames already queued,
    // such as a stream's close frame, can still leave.
    std::lock_guard lock(queueMu_);
    flushing = flushing_;
  }
  // Owner: this session; it ends within kCloseFlushTimeout.
  if (flushing)
    asio::co_spawn(ex_, CloseAfterFlush(shared_from_this()), asio::detached);
  else
    conn_->Close();  // wakes a blocked read or write
  queueRoom_->Notify();
  std::function<void()> hook;
  {
    // The hook is moved out under the lock and run after it, so it may call back into the session
    // without a deadlock.
    std::lock_guard lock(hookMu_);
    hook = std::exchange(dieHook_, nullptr);
  }
  if (hook) hook();
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  {
    // The table is emptied in one step and the streams are closed without streamLock_, which
    // streamClosed also takes.
    std::unique_lock lock(streamLock_);
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->closeLocally();
  cancelWatchdog();
  return core::Ok();
}

// Waits until the flush has ended or the time is up. flushing_ is read again after each wake-up,
// since Wait also returns when `until` passes.
asio::awaitable<void> Session::CloseAfterFlush(std::shared_ptr<Session> self) {
  const auto until = Clock::now() + kCloseFlushTimeout;
  for (;;) {
    {
      std::lock_guard lock(self->queueMu_);
      if (!self->flushing_) break;
    }
    if (Clock::now() >= until) break;
    co_await self->flushDone_->Wait(until);
  }
  self->conn_->Close();
}

// The caller holds queueMu_. True means that flushing_ has just been set and the caller must spawn
// FlushTask; as test and set share one lock, two callers cannot both start one. The queue keeps
// the earliest deadline: with 10 s pending, a frame due in 5 s lowers it to 5 s, and one without a
// deadline leaves it alone. `frames` may be empty when the caller has filled the queue itself.
bool Session::enqueueLocked(std::span<const std::byte> frames, std::optional<pipe::TimePoint> deadline) {
  queue_.insert(queue_.end(), frames.begin(), frames.end());
  if (deadline && (!queueDeadline_ || *deadline < *queueDeadline_)) queueDeadline_ = deadline;
  if (flushing_) return false;
  flushing_ = true;
  return true;
}

// Writes the queue until it is empty. Each round passes an empty buffer to writeConn, which swaps
// in whatever has been queued by the time it holds the write lock, so frames added during one
// write go out together in the next.
asio::awaitable<void> Session::FlushTask(std::shared_ptr<Session> self) {
  // A frame dropped with a stopped runtime still marks the flush ended, so
  // that a later close does not wait for it; it wakes nobody (the waiters
  // go with the same runtime).
  struct Ended {
    Session* s;
    bool released = false;  // flushing_ was reset already: a newer task may own it
    ~Ended() {
      if (released) return;
      std::lock_guard lock(s->queueMu_);
      s->flushing_ = false;
    }
  } ended{self.get()};
  for (;;) {
    auto write = self->writeConn({}, std::nullopt);
    auto w = co_await std::move(write);
    if (!w) {
      {
        // The error is kept so that later writeDataFrame calls fail with the real cause. flushing_
        // is reset before Close runs, or Close would wait for this very flush instead of closing
        // the connection at once.
        std::lock_guard lock(self->queueMu_);
        self->flushErr_ = w.error();
        self->flushing_ = false;
        ended.released = true;
      }
      self->flushDone_->Notify();
      self->queueRoom_->Notify();
      (void)self->Close();
      co_return;
    }
    bool drained = false;
    {
      // The emptiness test and the reset share one lock. A frame queued before it causes another
      // round; one queued after it finds flushing_ false and starts a new task, so no frame is
      // left behind.
      std::lock_guard lock(self->queueMu_);
      drained = self->queue_.empty();
      if (drained) {
        self->flushing_ = false;
        ended.released = true;
      }
    }
    if (drained) {
      self->flushDone_->Notify();
      co_return;
    }
  }
}

// The cancel function is taken out under the lock, so it runs at most once, although both an open
// result and Close come here.
void Session::cancelWatchdog() {
  std::function<void()> done;
  {
    std::lock_guard lock(synDoneLock_);
    done = std::exchange(synDone_, nullptr);
  }
  if (done) done();
}

// Returns as soon as the open frame is accepted by writeConn, without waiting for the server's
// answer. A refusal arrives later as an open result and closes the stream with an error.
asio::awaitable<core::Result<std::shared_ptr<Stream>>> Session::OpenStream() {
  if (IsClosed()) co_return core::Fail(net::ClosedPipe());
  // fetch_add returns the old value, hence the added one: ids count up from the counter's start
  // and are not reused.
  const uint32_t id = streamId_.fetch_add(1) + 1;
  auto stream = std::make_shared<Stream>(id, shared_from_this());
  // Open results are awaited from the second stream on, and only if the server has announced
  // version 2 or higher. If none comes within kOpenWatchdog, the whole session is closed. The weak
  // pointer keeps the watcher from prolonging the session's life.
  if (id >= 2 && peerVersion_.load() >= 2) {
    // Only the latest open is watched; any open result calls it off.
    std::weak_ptr<Session> weak = shared_from_this();
    std::lock_guard lock(synDoneLock_);
    if (synDone_) synDone_();
    synDone_ = util::NewDeadlineWatcher(kOpenWatchdog, [weak] {
      if (auto s = weak.lock()) (void)s->Close();
    });
  }
  // Registered before the open frame leaves, so that nothing the server
  // sends for it can arrive before the stream exists.
  {
    std::unique_lock lock(streamLock_);
    // Checked again under streamLock_, because Close sets die_ before it empties the table under
    // that lock. Either this sees the closed session, or Close finds the new stream and closes it.
    if (IsClosed()) co_return core::Fail(net::ClosedPipe());
    streams_[id] = stream;
  }
  std::vector<std::byte> frame = MakeFrame(cmdOpen, id, {});
  // On the first open this frame is still buffered behind the settings; the next write then
  // carries settings, open frame and first data together.
  auto write = writeConn(std::move(frame), Clock::now() + kControlWriteTimeout, /*end_buffering=*/true);
  auto w = co_await std::move(write);
  if (!w) {
    {
      // Removed before Close, so that Close does not also close a stream the caller never
      // received.
      std::unique_lock lock(streamLock_);
      streams_.erase(id);
    }
    (void)Close();
    co_return core::Fail(w.error());
  }
  co_return stream;
}

// Not a coroutine, so it cannot wait: the close frame is queued even when the queue is over its
// limit. On a closed session no frame is sent and just the table entry goes; erasing an id that is
// already gone does nothing.
void Session::streamClosed(uint32_t sid) {
  if (!IsClosed()) {
    // Behind the stream's queued data.
    const std::vector<std::byte> frame = MakeFrame(cmdClose, sid, {});
    bool start = false;
    {
      std::lock_guard lock(queueMu_);
      start = enqueueLocked(frame, Clock::now() + kControlWriteTimeout);
    }
    // Owner: this session; the flush ends with its connection.
    if (start) asio::co_spawn(ex_, FlushTask(shared_from_this()), asio::detached);
  }
  std::unique_lock lock(streamLock_);
  streams_.erase(sid);
}

// Writes directly rather than through the queue, though writeConn still sends queued frames first.
// A failure of any kind closes the session. The result counts the payload without its header, and
// while buffering it means accepted, not sent.
asio::awaitable<core::Result<size_t>> Session::writeControlFrame(uint8_t cmd, uint32_t sid,
                                                                 std::span<const std::byte> payload) {
  std::vector<std::byte> frame = MakeFrame(cmd, sid, payload);
  auto write = writeConn(std::move(frame), Clock::now() + kControlWriteTimeout);
  auto w = co_await std::move(write);
  if (!w) {
    (void)Close();
    co_return core::Fail(w.error());
  }
  co_return payload.size();
}

// Small writes are copied into the queue and return at once, so success does not mean the bytes
// were sent; a later failure shows up in flushErr_. Larger ones are written by the caller, who
// waits for the connection.
asio::awaitable<core::Result<size_t>> Session::writeDataFrame(uint32_t sid, std::span<const std::byte> data,
                                                              std::optional<pipe::TimePoint> deadline) {
  if (data.empty()) co_return size_t{0};
  // Size including headers: 70000 bytes need two frames, so 70000 + 2 * 7 = 70014.
  const size_t framed = data.size() + kHeaderSize * ((data.size() + kMaxPayload - 1) / kMaxPayload);
  if (framed < kWriteQueueLimit) {
    // One wake-up reaches one waiting writer. A woken writer that is done
    // (queued, or failing) hands it on, since another writer may wait as
    // well; one that still finds no room waits again without handing it
    // on, or it would wake itself at once and spin: the queue is not empty
    // then, so a flush runs and its take of the queue wakes a writer again.
    bool woken = false;
    auto pass_on = [&] {
      if (woken) queueRoom_->Notify();
    };
    for (;;) {
      bool queued = false, start = false;
      std::optional<core::Err> failed;
      {
        std::lock_guard lock(queueMu_);
        // Tested before IsClosed, since a failed flush also closes the session and its own error
        // says more.
        if (flushErr_) {
          failed = *flushErr_;
        } else if (IsClosed()) {
          failed = core::NetClosed();
        } else if (queue_.size() + framed <= kWriteQueueLimit) {
          // One header covers the whole of `data`, so kWriteQueueLimit must stay low enough for
          // the size to fit in 16 bits.
          AppendHeader(queue_, cmdData, sid, uint16_t(data.size()));
          queue_.insert(queue_.end(), data.begin(), data.end());
          start = enqueueLocked({}, deadline);
          queued = true;
        }
      }
      if (failed) {
        pass_on();
        co_return core::Fail(*failed);
      }
      if (queued) {
        pass_on();
        // Owner: this session; the flush ends with its connection.
        if (start) asio::co_spawn(ex_, FlushTask(shared_from_this()), asio::detached);
        co_return data.size();
      }
      // Reached only when there was no room, so a late writer that still finds room is queued
      // rather than failed.
      if (deadline && *deadline <= Clock::now()) {
        (void)Close();
        pass_on();
        co_return core::Fail(net::Timeout());
      }
      co_await queueRoom_->Wait(deadline);
      woken = true;
    }
  }
  std::vector<std::byte> frames = MakeDataFrames(sid, data);
  auto write = writeConn(std::move(frames), deadline);
  auto w = co_await std::move(write);
  if (!w) {
    // A write cut off by its deadline may have left part of a frame on the
    // connection: nothing after it could be read right, so the session ends
    // (and with it the write lock it would otherwise hold).
    if (w.error().Is(net::Timeout())) (void)Close();
    co_return core::Fail(w.error());
  }
  co_return data.size();
}

// Turns a point in time into the remaining duration. A deadline already reached fails before
// anything is written, so a zero timeout is passed on only when there is no deadline. It is set
// for each write, so that an earlier write's value does not linger.
asio::awaitable<core::Result<void>> Session::connWrite(std::span<const std::byte> b,
                                                       std::optional<pipe::TimePoint> deadline) {
  std::chrono::nanoseconds timeout{0};
  if (deadline) {
    timeout = *deadline - Clock::now();
    if (timeout <= std::chrono::nanoseconds::zero()) co_return core::Fail(net::Timeout());
  }
  conn_->SetWriteTimeout(timeout);
  co_return co_await conn_->Write(b);
}

// The single way to the connection. Under connLock_ it puts queued frames ahead of the caller's,
// adds the buffered settings, and shapes the result by the padding scheme. With an empty `b` it
// writes just the queue. queueMu_ is taken inside connLock_, never held across an await.
asio::awaitable<core::Result<size_t>> Session::writeConn(std::vector<std::byte> b,
                                                         std::optional<pipe::TimePoint> deadline, bool end_buffering) {
  co_await connLock_.Lock();
  Locked held(connLock_);
  // The written buffer becomes the queue's next one, so that the queue does
  // not grow a new buffer for each flush.
  struct Recycle {
    Session* s;
    std::vector<std::byte>& b;
    ~Recycle() {
      // Oversized buffers are freed instead of kept, and of two buffers the larger one stays as
      // spare_. `recycle` is declared after `held`, so this runs while the write lock is still
      // held.
      if (b.capacity() > 2 * kWriteQueueLimit) return;
      std::lock_guard lock(s->queueMu_);
      if (s->spare_.capacity() >= b.capacity()) return;
      b.clear();
      s->spare_.swap(b);
    }
  } recycle{this, b};
  bool took = false;
  {
    std::lock_guard lock(queueMu_);
    if (!queue_.empty()) {
      // Queued frames go first; their writers' deadlines hold for them.
      if (queueDeadline_ && (!deadline || *queueDeadline_ < *deadline)) deadline = queueDeadline_;
      queueDeadline_.reset();
      // With queue Q and caller bytes B, `b` ends up as Q then B, spare_ holds the caller's old
      // buffer, and queue_ gets the former spare. That one may still contain old bytes, hence the
      // clear.
      queue_.insert(queue_.end(), b.begin(), b.end());
      b.swap(queue_);
      queue_.swap(spare_);
      queue_.clear();
      took = true;
    }
  }
  if (took) queueRoom_->Notify();
  // Nothing to send: leaving here keeps an empty flush from using up a packet number or releasing
  // the buffered settings.
  if (b.empty()) co_return size_t{0};
  const size_t caller_bytes = b.size();
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    // Reset after the insert, so the frame that ends the buffering is itself still held back.
    if (end_buffering) buffering_ = false;
    co_return caller_bytes;
  }
  if (!buffer_.empty()) {
    // The buffered settings frame stays first: it leaves with this write.
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    b = std::exchange(buffer_, {});
  }
  if (sendPadding_) {
    // Counts calls that reach the connection, starting at the counter's first step. Once the count
    // reaches scheme->Stop, padding is switched off for the rest of the session.
    const uint32_t pkt = pktCounter_.fetch_add(1) + 1;
    auto scheme = padding_->Load();
    if (pkt < scheme->Stop) {
      const std::vector<int> sizes = scheme->GenerateRecordPayloadSizes(pkt);
      std::span<const std::byte> rest(b);
      // Example: sizes 100, CheckMark, 500. With 250 bytes, 100 are written, the mark is passed
      // because 150 remain, and those are padded to 500. With 60 bytes, they are padded to 100 and
      // the mark ends the loop, since no data is left.
      for (int s : sizes) {
        if (s == padding::CheckMark) {
          if (rest.empty()) break;
          continue;
        }
        const size_t size = size_t(s);
        if (rest.size() > size) {
          auto w = co_await connWrite(rest.first(size), deadline);
          if (!w) co_return core::Fail(w.error());
          rest = rest.subspan(size);
        } else if (!rest.empty()) {
          std::vector<std::byte> piece(rest.begin(), rest.end());
          // Padding needs a header of its own: 150 bytes for size 500 get 500 - 150 - 7 = 343 zero
          // bytes. For size 157 or less no zero byte would fit after the header, so the piece goes
          // out unpadded.
          if (size > rest.size() + kHeaderSize) {
            if (const size_t pad = takePaddingLocked(size - rest.size() - kHeaderSize); pad > 0)
              AppendPaddingFrame(piece, uint16_t(pad));
          }
          rest = {};
          auto w = co_await connWrite(piece, deadline);
          // With no data left, the size counts only zero bytes, so 500 puts 507 bytes on the
          // connection.
          if (!w) co_return core::Fail(w.error());
        } else if (const size_t pad = takePaddingLocked(size); pad > 0) {
          std::vector<std::byte> frame;
          AppendPaddingFrame(frame, uint16_t(pad));
          auto w = co_await connWrite(frame, deadline);
          if (!w) co_return core::Fail(w.error());
        }
      }
      // Data beyond the last size goes out in one write, unshaped.
      if (!rest.empty()) {
        auto w = co_await connWrite(rest, deadline);
        if (!w) co_return core::Fail(w.error());
      }
      co_return caller_bytes;
    }
    sendPadding_ = false;
  }
  auto w = co_await connWrite(b, deadline);
  if (!w) co_return core::Fail(w.error());
  co_return caller_bytes;
}

// Grants padding from a budget for the whole session; the caller holds connLock_, which guards
// paddingSent_. With 100 bytes left, a request for 343 gets 100 and later ones get 0, after which
// the scheme still splits writes but adds nothing. The inner min keeps the subtraction from
// wrapping.
size_t Session::takePaddingLocked(size_t want) {
  const uint64_t room = padding::kMaxSessionPaddingBytes - std::min(paddingSent_, padding::kMaxSessionPaddingBytes);
  const size_t n = size_t(std::min<uint64_t>(want, room));
  paddingSent_ += n;
  return n;
}

// Makes at least `n` unread bytes available at rpos_ without consuming them; the caller moves
// rpos_. `n` must not exceed the size of rbuf_.
asio::awaitable<core::Result<void>> Session::readFull(size_t n) {
  if (rend_ - rpos_ >= n) co_return core::Ok();
  // Too little space behind rpos_, so the unread bytes move to the front. This overwrites earlier
  // payloads, which is why the read loop must be done with one frame before it asks for the next.
  // Afterwards the read below has a non-empty span to fill.
  if (rbuf_.size() - rpos_ < n) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < n) {
    // Offers all the free space, not just what is missing, so one read can bring in several frames
    // for the data case to join.
    std::span<std::byte> room = std::span(rbuf_).subspan(rend_);
    auto r = co_await conn_->ReadSome(room);
    if (!r) co_return core::Fail(r.error());
    if (*r == 0) co_return core::Fail(net::EndOfStream());
    rend_ += *r;
  }
  co_return core::Ok();
}

// Handles frames strictly one after another, so an await in a case also holds back the frames
// behind it. It may end with success or an error; both callers then close the session.
asio::awaitable<core::Result<void>> Session::recvLoop() {
  while (!IsClosed()) {
    auto h = co_await readFull(kHeaderSize);
    if (!h) co_return core::Fail(h.error());
    const FrameHeader hdr = ParseHeader(std::span<const std::byte, kHeaderSize>(rbuf_.data() + rpos_, kHeaderSize));
    rpos_ += kHeaderSize;
    std::span<const std::byte> payload;
    // For a bare command the length field is ignored, so the next header is expected directly
    // after this one.
    if (!IsBareCommand(hdr.cmd) && hdr.length > 0) {
      auto p = co_await readFull(hdr.length);
      if (!p) co_return core::Fail(p.error());
      payload = std::span<const std::byte>(rbuf_.data() + rpos_, hdr.length);
      rpos_ += hdr.length;
    }
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    switch (hdr.cmd) {
      case cmdPadding:
      case cmdHeartbeatResponse:
        break;
      case cmdOpen: {
        // Settings must come before the first open; otherwise the client gets an alert and the
        // session ends.
        if (!isClient_ && !receivedSettings_) {
          (void)co_await writeControlFrame(cmdAlert, 0, Bytes("client did not send its settings"));
          co_return core::Ok();
        }
        std::shared_ptr<Stream> opened;
        {
          std::unique_lock lock(streamLock_);
          // An open for an id that is still in use is ignored, leaving the existing stream as it
          // is.
          if (!streams_.contains(hdr.sid)) {
            opened = std::make_shared<Stream>(hdr.sid, shared_from_this());
            streams_[hdr.sid] = opened;
          }
        }
        if (opened) {
          // Posted rather than called, so that the handler does not run inside the read loop,
          // which must go on to deliver the stream's data.
          asio::post(ex_, [opened, handler = onNewStream_] {
            if (handler)
              handler(opened);
            else
              (void)opened->closeWithError(net::ClosedPipe());
          });
        }
        break;
      }
      case cmdData: {
        if (payload.empty()) break;
        std::shared_ptr<Stream> s;
        {
          std::shared_lock lock(streamLock_);
          auto it = streams_.find(hdr.sid);
          if (it != streams_.end()) s = it->second;
        }
        // Data frames of the same stream that are already buffered behind
        // this one join it: their payloads move up over the headers in
        // between, so the reader takes them in one hand-off.
        size_t len = payload.size();
        // Example: frames of 100 and 50 bytes from offset 0. The first payload is at 7 to 107 and
        // the second at 114; its bytes move to 107, len becomes 150 and rpos_ 164. The limit is
        // tested before joining, so the last frame may take len past it.
        while (len < kGatherLimit && rend_ - rpos_ >= kHeaderSize) {
          const FrameHeader next =
              ParseHeader(std::span<const std::byte, kHeaderSize>(rbuf_.data() + rpos_, kHeaderSize));
          // A frame that has not fully arrived is left for the next round, so that gathering does
          // not wait for the network.
          if (next.cmd != cmdData || next.sid != hdr.sid || next.length == 0 ||
              rend_ - rpos_ < kHeaderSize + next.length)
            break;
          std::memmove(rbuf_.data() + (payload.data() - rbuf_.data()) + len, rbuf_.data() + rpos_ + kHeaderSize,
                       next.length);
          len += next.length;
          rpos_ += kHeaderSize + next.length;
        }
        payload = std::span<const std::byte>(payload.data(), len);
        // Waits until the reader took every byte: the payload lives in the
        // read buffer.
        if (s) (void)co_await s->pipeW()->Write(payload);
        break;
      }
      case cmdClose: {
        std::shared_ptr<Stream> s;
        {
          // Data frames before this one have already been handed over, since the loop waits for
          // that. The entry is erased first, and the stream is closed without the lock.
          std::unique_lock lock(streamLock_);
          auto it = streams_.find(hdr.sid);
          if (it != streams_.end()) {
            s = it->second;
            streams_.erase(it);
          }
        }
        if (s) s->closeLocally();
        break;
      }
      case cmdSettings: {
        // Empty settings do not set receivedSettings_, so a later open is still refused.
        if (isClient_ || payload.empty()) break;
        const util::StringMap m = util::StringMapFromBytes(text);
        auto scheme = padding_->Load();
        // The client sends only a hash of its padding scheme; when it differs from the server's,
        // the full text goes back.
        if (util::Get(m, "padding-md5") != scheme->Md5) {
          auto w = co_await writeControlFrame(cmdUpdatePaddingScheme, 0, Bytes(scheme->RawScheme));
          if (!w) co_return core::Fail(w.error());
        }
        int64_t v = 0;
        // Only clients that announce version 2 or higher get the server's settings in reply.
        // Without a readable "v" the client is served without that reply.
        if (ParseInt64(util::Get(m, "v"), v) && v >= 2) {
          peerVersion_.store(uint32_t(v & 0xff));
          const std::string reply = util::ToBytes({{"v", std::to_string(kProtocolVersion)}});
          auto w = co_await writeControlFrame(cmdServerSettings, 0, Bytes(reply));
          if (!w) co_return core::Fail(w.error());
        }
        receivedSettings_ = true;
        break;
      }
      case cmdAlert:
        if (payload.empty()) break;
        // On either side, an alert with a text ends the loop and so the session; only a client
        // logs it.
        if (isClient_) LogTo(logger_.Error, "[Alert from server] " + std::string(text));
        co_return core::Ok();
      case cmdUpdatePaddingScheme: {
        if (!isClient_ || payload.empty()) break;
        const std::string md5 = padding::Md5Hex(text);
        // writeConn loads the scheme anew for each padded write, so an accepted one applies from
        // the next such write, with the packet count carried on.
        if (padding::UpdatePaddingScheme(text, *padding_))
          LogTo(logger_.Debug, "[Update padding succeed] " + md5 + "\n");
        else
          LogTo(logger_.Warn, "[Update padding failed] " + md5 + "\n");
        break;
      }
      case cmdOpenResult: {
        // Success and refusal both show that the server responds, so either calls off the
        // watchdog, whichever stream it names.
        cancelWatchdog();
        if (payload.empty()) break;
        std::shared_ptr<Stream> s;
        {
          std::shared_lock lock(streamLock_);
          auto it = streams_.find(hdr.sid);
          if (it != streams_.end()) s = it->second;
        }
        if (s) (void)s->closeWithError(core::Err("remote: " + std::string(text)));
        break;
      }
      case cmdHeartbeatRequest: {
        // The response repeats the request's stream id and carries no payload.
        auto w = co_await writeControlFrame(cmdHeartbeatResponse, hdr.sid, {});
        if (!w) co_return core::Fail(w.error());
        break;
      }
      case cmdServerSettings: {
        if (!isClient_ || payload.empty()) break;
        int64_t v = 0;
        // OpenStream reads this version to decide whether to watch for open results. If "v" is
        // missing or unreadable, the former value stays.
        if (ParseInt64(util::Get(util::StringMapFromBytes(text), "v"), v)) peerVersion_.store(uint32_t(v & 0xff));
        break;
      }
      default:
        break;  // unknown commands carry no payload
    }
  }
  co_return core::Ok();
}

}  // namespace zanthera::anytls::session
