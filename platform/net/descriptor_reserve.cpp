#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>

#include "core/process_end.h"
#include "platform/net/descriptor_reserve_internal.h"

namespace zanthera::net::detail {

namespace {

// The fewest states one batch makes; a batch is also at least a quarter of
// the states made so far, so that a growing burst needs few of them.
constexpr size_t kMinBatch = 256;

// The counts of one io_context, and its place in the reserving thread's
// queue. Destroyed with the io_context; its shutdown waits for a batch in
// progress, which still registers descriptors with that context's reactor
// (shut down after this service: the reactor existed first).
class DescriptorReserve final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit DescriptorReserve(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void shutdown() override;

  // An executor of the context, to register descriptors with; set once by
  // the first count.
  std::once_flag executor_set;
  asio::any_io_executor executor;
  std::atomic<size_t> open{0};
  std::atomic<size_t> reserved{0};
  std::atomic<bool> queued{false};  // a batch is asked for or being made
};

// The thread that makes the states, and the contexts waiting for a batch.
// Lives as long as the process; stopped at its end.
class Reserver {
 public:
  static Reserver& Process() {
    static Reserver& r = *new Reserver;  // never freed: see core::AtProcessEnd
    return r;
  }

  // Queues a batch for `s` (whose `queued` the caller set).
  void Ask(DescriptorReserve* s) {
    bool started = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        s->queued = false;
        return;
      }
      if (!thread_.joinable()) {
        // Owner: this reserver, stopped and joined at the process's end.
        thread_ = std::thread([this] { Serve(); });
        started = true;
      }
      queue_.push_back(s);
      wake_.notify_one();
    }
    // Off the lock: registered after the end began, Stop runs at once.
    if (started) core::AtProcessEnd([this] { Stop(); });
  }

  // Forgets `s` and waits until no batch for it is being made.
  void Forget(DescriptorReserve* s) {
    std::unique_lock lock(mu_);
    std::erase(queue_, s);
    done_.wait(lock, [&] { return working_ != s; });
  }

  // Waits until `s` has no batch asked for or in progress.
  void Wait(DescriptorReserve* s) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return working_ != s && std::find(queue_.begin(), queue_.end(), s) == queue_.end(); });
  }

 private:
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      for (auto* s : queue_) s->queued = false;
      queue_.clear();
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      DescriptorReserve* s = queue_.front();
      queue_.pop_front();
      working_ = s;
      lock.unlock();
      MakeBatch(*s);
      s->queued = false;
      lock.lock();
      working_ = nullptr;
      done_.notify_all();
    }
  }

  // Holds `batch` registrations at once and gives them back: the pool then
  // keeps at least that many states beyond those in use, all allocated here.
  // The descriptor is one file that epoll does not watch, so a registration
  // costs one refused epoll_ctl and never touches a socket.
  // The file is opened for the batch alone, so that the process keeps no
  // descriptor of the reserve's between batches; never waiting, should
  // something else (a FIFO) stand in the device's place.
  void MakeBatch(DescriptorReserve& s) {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (null_fd < 0) return;
    const size_t open = s.open.load();
    const size_t batch = std::max(kMinBatch, s.reserved.load() / 4);
    std::vector<asio::posix::stream_descriptor> held;
    held.reserve(batch);
    boost::system::error_code ec;
    for (size_t i = 0; i < batch; ++i) {
      held.emplace_back(s.executor);
      held.back().assign(null_fd, ec);
      if (ec) {
        held.pop_back();
        break;
      }
    }
    for (auto& d : held) (void)d.release();
    ::close(null_fd);
    s.reserved = std::max(s.reserved.load(), open + held.size());
  }

  std::mutex mu_;
  std::condition_variable wake_;          // the queue has work, or stopping
  std::condition_variable done_;          // a batch ended
  std::deque<DescriptorReserve*> queue_;  // guarded by mu_
  DescriptorReserve* working_ = nullptr;  // guarded by mu_
  bool stopped_ = false;                  // guarded by mu_
  std::thread thread_;                    // started under mu_
};

void DescriptorReserve::shutdown() { Reserver::Process().Forget(this); }

DescriptorReserve& ReserveOf(const asio::any_io_executor& ex) {
  return asio::use_service<DescriptorReserve>(asio::query(ex, asio::execution::context));
}

}  // namespace

void DescriptorOpened(const asio::any_io_executor& ex) {
  DescriptorReserve* s = &ReserveOf(ex);
  std::call_once(s->executor_set, [&] {
    // Made here, while the context is in use: the reserving thread then
    // only finds Asio's descriptor service, and never adds one to a
    // context that may be shutting down.
    asio::posix::stream_descriptor probe(ex);
    s->executor = ex;
  });
  const size_t open = ++s->open;
  // Half a batch ahead: the next batch is made while the last one's states
  // are still being taken.
  const size_t reserved = s->reserved.load();
  if (open + std::max(kMinBatch, reserved / 4) / 2 <= reserved) return;
  if (s->queued.exchange(true)) return;
  Reserver::Process().Ask(s);
}

void DescriptorClosed(const asio::any_io_executor& ex) { --ReserveOf(ex).open; }

DescriptorReserveCounts DescriptorReserveOf(const asio::any_io_executor& ex) {
  auto& s = ReserveOf(ex);
  return {s.open.load(), s.reserved.load()};
}

void WaitDescriptorReserve(const asio::any_io_executor& ex) { Reserver::Process().Wait(&ReserveOf(ex)); }

}  // namespace zanthera::net::detail
