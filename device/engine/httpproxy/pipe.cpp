/*
 * Two stream ends talk through one mutex-guarded state with a byte queue for each direction. End
 * `me` reads from dir[me] and writes to dir[1 - me], so the output of one end is the input of the
 * other. A read or write tries under the lock; if it can't proceed, it parks its coroutine and
 * tries again once woken. Whoever changes a condition takes the parked coroutine out under the
 * lock and posts its resumption, so a woken coroutine has to look at the state afresh.
 */
#include "device/engine/httpproxy/pipe.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/os_error.h"
#include "device/engine/httpproxy/parked.h"
#include "platform/net/errors.h"

namespace zanthera::clientengine::httpproxy {

namespace asio = boost::asio;

namespace {

using core::Result;
// Limit on unread bytes per direction, 262144. A 300000-byte write into an empty direction queues
// 262144 at once and waits for a read before it queues any of the other 37856.
constexpr size_t kCapacity = 256 << 10;

// One direction of the pair.
struct Direction {
  std::vector<std::byte> buf;  // buf[head...] is unread
  size_t head = 0;
  bool eof = false;          // the writer ended (or closed) its side
  bool reader_gone = false;  // the reader closed its end: writes fail
  std::optional<Parked> reader, writer;

  size_t Unread() const { return buf.size() - head; }
};

struct State {
  std::mutex mu;
  Direction dir[2];
  bool closed[2] = {false, false};
};

// Moves the coroutine parked in `w`, if any, to `out`.
void Take(std::optional<Parked>& w, std::vector<Parked>& out) {
  // Emptying the slot keeps a handler from being resumed twice, for example by a read and then by
  // a close.
  if (w) {
    out.push_back(std::move(*w));
    w.reset();
  }
}

class PipeEnd final : public net::Stream {
 public:
  PipeEnd(std::shared_ptr<State> st, int me, std::string local, std::string remote)
      : st_(std::move(st)), me_(me), local_(std::move(local)), remote_(std::move(remote)) {}
  ~PipeEnd() override { Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<std::byte> out) override {
    for (;;) {
      std::vector<Parked> wake;
      {
        std::lock_guard lock(st_->mu);
        if (st_->closed[me_]) co_return core::Fail(core::NetClosed());
        Direction& d = st_->dir[me_];
        // Queued bytes are looked at before eof, so the reader gets what was written before the
        // writer ended, and only then a 0.
        if (d.Unread() > 0) {
          size_t n = std::min(out.size(), d.Unread());
          std::memcpy(out.data(), d.buf.data() + d.head, n);
          d.head += n;
          if (d.head == d.buf.size()) {
            d.buf.clear();
            d.head = 0;
          }
          Take(d.writer, wake);
          ResumeAll(wake);
          co_return n;
        }
        if (d.eof) co_return size_t{0};
      }
      co_await Park(true);
    }
  }

  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    while (!data.empty()) {
      std::vector<Parked> wake;
      {
        std::lock_guard lock(st_->mu);
        if (st_->closed[me_]) co_return core::Fail(core::NetClosed());
        Direction& d = st_->dir[1 - me_];
        // Either the peer closed its end or this end has already called CloseWrite.
        if (d.reader_gone || d.eof) co_return core::Fail(net::ClosedPipe());
        if (d.Unread() < kCapacity) {
          size_t n = std::min(data.size(), kCapacity - d.Unread());
          d.buf.insert(d.buf.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
          data = data.subspan(n);
          Take(d.reader, wake);
          ResumeAll(wake);
          continue;
        }
      }
      co_await Park(false);
    }
    co_return core::Ok();
  }

  asio::awaitable<Result<void>> CloseWrite() override {
    std::vector<Parked> wake;
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed[me_]) co_return core::Fail(core::NetClosed());
      Direction& d = st_->dir[1 - me_];
      d.eof = true;
      Take(d.reader, wake);
    }
    ResumeAll(wake);
    co_return core::Ok();
  }

  void Close() override {
    std::vector<Parked> wake;
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed[me_]) return;
      st_->closed[me_] = true;
      // Unread input is dropped, and a parked write of the peer wakes to fail with ClosedPipe.
      Direction& in = st_->dir[me_];
      in.reader_gone = true;
      in.buf.clear();
      in.head = 0;
      Take(in.reader, wake);
      Take(in.writer, wake);
      // Output already queued stays for the peer to drain. This end's own parked write wakes as
      // well and fails with NetClosed.
      Direction& out = st_->dir[1 - me_];
      out.eof = true;
      Take(out.reader, wake);
      Take(out.writer, wake);
    }
    ResumeAll(wake);
  }

  // Timeouts are ignored: a parked read or write waits until data, space or a close wakes it.
  void SetReadTimeout(std::chrono::nanoseconds) override {}
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  // Waits until the condition the caller found false may have changed: the
  // registration re-checks under the lock, so no wake-up is lost.
  asio::awaitable<void> Park(bool reading) {
    auto st = st_;
    int me = me_;
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    // A named initiation: GCC 12 mishandles temporaries with destructors
    // inside a co_await expression.
    auto initiation = [st, me, reading, ex](auto handler) {
      std::unique_lock lock(st->mu);
      // These tests must cover each condition on which ReadSome or Write can go on; one left out
      // here would leave the coroutine parked for no reason.
      bool ready;
      Direction& d = reading ? st->dir[me] : st->dir[1 - me];
      if (st->closed[me]) {
        ready = true;
      } else if (reading) {
        ready = d.Unread() > 0 || d.eof;
      } else {
        ready = d.reader_gone || d.eof || d.Unread() < kCapacity;
      }
      // There is one slot per side of a direction. A second read parked on the same end would
      // replace the first and its handler, hence the limit of one pending read and one pending
      // write.
      if (!ready) {
        (reading ? d.reader : d.writer).emplace(Parked{ex, std::move(handler)});
        return;
      }
      lock.unlock();
      Resume(Parked{ex, std::move(handler)});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
  }

  std::shared_ptr<State> st_;
  int me_;
  std::string local_, remote_;
};

}  // namespace

std::pair<std::unique_ptr<net::Stream>, std::unique_ptr<net::Stream>> MakePipe(std::string local, std::string remote) {
  auto st = std::make_shared<State>();
  return {std::make_unique<PipeEnd>(st, 0, local, remote), std::make_unique<PipeEnd>(st, 1, remote, local)};
}

}  // namespace zanthera::clientengine::httpproxy
