#include "platform/net/read_ahead_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/net/awaitable_tuple.h"
#include "platform/net/forwarding_stream.h"

namespace zanthera::net {

namespace {

using core::Result;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kPiece = 256 << 10;

// A notice from one side to the other; one that waits stands for any number
// sent meanwhile.
using Notice = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The bytes read ahead sit in a ring: the reader takes them from `head`,
// the filler reads into the free run after them without the lock (the
// reader never touches it), and each side moves its own index under it.
struct State {
  State(asio::any_io_executor ex, std::unique_ptr<Stream> s, size_t limit)
      : executor(ex), beneath(std::move(s)), cap(std::max<size_t>(limit, 1)), data(ex, 1), room(ex, 1) {}
  static void Tell(Notice& n) { (void)n.try_send(boost::system::error_code{}); }

  asio::any_io_executor executor;
  const std::unique_ptr<Stream> beneath;
  const size_t cap;
  std::mutex mu;
  std::unique_ptr<char[]> ring;       // set by the first read, before the filler starts
  size_t head = 0, size = 0;          // guarded by mu: the waiting bytes, from head, wrapping at cap
  std::optional<Result<size_t>> end;  // guarded by mu: what follows them, 0 or the failure
  bool started = false;               // guarded by mu
  std::atomic<bool> closed{false};
  std::atomic<int64_t> read_timeout_ns{0};
  Notice data;  // to the reader: bytes or the end came
  Notice room;  // to the filler: the reader took bytes, or the stream closed
};

asio::awaitable<void> Fill(std::shared_ptr<State> st) {
  for (;;) {
    char* at = nullptr;
    size_t want = 0;
    {
      std::lock_guard lock(st->mu);
      if (st->size < st->cap) {
        const size_t tail = (st->head + st->size) % st->cap;
        // The free run from the tail: to the ring's end, or to the head
        // once the waiting bytes wrap.
        const size_t run = tail >= st->head ? st->cap - tail : st->head - tail;
        at = st->ring.get() + tail;
        want = std::min(kPiece, run);
      }
    }
    if (at == nullptr) {
      if (st->closed) co_return;
      (void)co_await st->room.async_receive(kTuple);
      continue;
    }
    auto n = co_await st->beneath->ReadSome(std::as_writable_bytes(std::span(at, want)));
    const bool over = !n || *n == 0;
    {
      std::lock_guard lock(st->mu);
      if (over) {
        st->end = std::move(n);
      } else {
        st->size += *n;
      }
    }
    State::Tell(st->data);
    if (over) co_return;
  }
}

class ReadAheadStream final : public ForwardingStream {
 public:
  ReadAheadStream(asio::any_io_executor ex, std::unique_ptr<Stream> beneath, size_t limit)
      : st_(std::make_shared<State>(ex, std::move(beneath), limit)) {}
  ~ReadAheadStream() override { Close(); }

  Stream* Upstream() override { return st_->beneath.get(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    std::shared_ptr<State> st = st_;
    if (buf.empty()) co_return core::Fail("read: empty buffer");
    const int64_t t = st->read_timeout_ns.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(t);
    for (;;) {
      if (st->closed) co_return core::Fail(core::NetClosed());
      bool start = false;
      std::optional<Result<size_t>> got;
      {
        std::lock_guard lock(st->mu);
        if (!st->started) {
          st->started = true;
          st->ring.reset(new char[st->cap]);
          start = true;
        }
        if (st->size > 0) {
          const size_t n = std::min(buf.size(), st->size);
          const size_t first = std::min(n, st->cap - st->head);
          std::memcpy(buf.data(), st->ring.get() + st->head, first);
          std::memcpy(buf.data() + first, st->ring.get(), n - first);
          st->head = (st->head + n) % st->cap;
          st->size -= n;
          got = n;
        } else if (st->end) {
          got = *st->end;
        }
      }
      if (start) asio::co_spawn(st->executor, Fill(st), asio::detached);
      if (got) {
        if (*got && **got > 0) State::Tell(st->room);
        co_return std::move(*got);
      }
      if (t <= 0) {
        (void)co_await st->data.async_receive(kTuple);
        continue;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) co_return core::Fail(Timeout());
      asio::steady_timer timer(st->executor, left);
      (void)co_await (st->data.async_receive(kTuple) || timer.async_wait(kTuple));
    }
  }

  void Close() override { End(/*reset=*/false); }
  void Reset() override { End(/*reset=*/true); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { st_->read_timeout_ns = d.count(); }
  Stream* KernelSocket() override { return nullptr; }

 private:
  // The stream beneath ends, and with it the filler; a waiting reader wakes.
  void End(bool reset) {
    st_->closed = true;
    if (reset) {
      st_->beneath->Reset();
    } else {
      st_->beneath->Close();
    }
    State::Tell(st_->data);
    State::Tell(st_->room);
  }

  std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<Stream> NewReadAheadStream(asio::any_io_executor executor, std::unique_ptr<Stream> beneath,
                                           size_t limit) {
  return std::make_unique<ReadAheadStream>(executor, std::move(beneath), limit);
}

}  // namespace zanthera::net
