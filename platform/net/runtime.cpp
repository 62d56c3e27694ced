// The runtime's threads and their renewal:
//
//   RenewThreads(then)            posts one retire token per thread
//     a thread born before the round takes a token
//       -> its handler throws Retire, the thread leaves io.run()
//       -> under mu it puts a successor in its slot (unless stopping) and ends
//     the successor joins it, counts it retired, and the one that counts the
//     last runs `then` before it serves
//     (when no thread can be made, the old one counts itself and serves on)
//     a thread born in the round that takes a token puts it back, a little
//     later, for one born before
//
// A retiring thread hands its own std::thread to its successor, which joins
// it: Stop joins the successor (in the slot) and so every thread once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/process_end.h"
#include "platform/net/sigpipe_internal.h"
#include "platform/net/stream.h"

namespace zanthera::net {

namespace {
// Thrown by a retire token's handler: the thread that runs it leaves
// io_context::run, which lets the exception through and stays usable.
struct Retire {};

// The renewal round the calling runtime thread was started in (0: at the
// runtime's start).
thread_local uint64_t born_in_round = 0;
}  // namespace

struct Runtime::Impl {
  // One thread tells Asio so: work posted from that thread then waits in its
  // own queue instead of waking another (there is none).
  explicit Impl(unsigned threads) : io(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {}
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex mu;  // guards what follows, and `work` once the runtime started
  std::vector<std::thread> threads;
  bool stopping = false;
  bool joining = false;  // a Stop joins the threads (unlocked) and has not ended
  std::condition_variable joined;
  uint64_t round = 0;          // the last renewal round started
  size_t to_retire = 0;        // threads of that round not yet retired and joined
  std::function<void()> then;  // run once the round's last thread was joined
  bool again = false;          // a renewal was asked while the round ran
  std::function<void()> then_again;

  // Starts a renewal round that ends with `done`; mu held.
  void StartLocked(std::function<void()> done);
  // A retire token of round `of_round` that fresh threads took `bounced`
  // times so far.
  void PostToken(uint64_t of_round, unsigned bounced);
  void Run(std::thread predecessor, uint64_t born);
  // Puts a successor in the calling thread's slot: true when the thread is
  // to end (replaced, or the runtime is stopping and Stop joins it). False
  // when no thread could be made: the calling one keeps its slot, counted
  // as renewed in this round.
  bool ReplaceSelf();
  // Counts one thread of the round renewed; gives the round's `then` when
  // it was the last (and starts the renewal asked meanwhile).
  std::function<void()> Renewed();
};

namespace {
// 0: one per core, at most 8.
unsigned ThreadCount(unsigned threads) {
  return threads != 0 ? threads : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Asio's strands share a fixed table of 193 locks, each made the first
// time a new strand picks its slot (at random) and kept for the
// io_context's life. Made on demand they lie one by one among the memory
// of the connections whose strands asked for them, each pinning a page
// once those connections are gone; so they are all made here, together, by
// strands made and dropped at the start (4,096 leave a slot empty with odds
// below one in a million; a few hundred microseconds).
void MakeStrandLocksAhead(asio::io_context& io) {
  constexpr int kStrands = 4096;
  for (int i = 0; i < kStrands; ++i) (void)asio::make_strand(io);
}
}  // namespace

void Runtime::Impl::Run(std::thread predecessor, uint64_t born) {
  detail::BlockSigpipeOnThisThread();
  born_in_round = born;
  if (predecessor.joinable()) {
    // The retired thread has ended once joined: what its allocator cache
    // held is back in the arenas.
    predecessor.join();
    if (auto done = Renewed()) done();
  }
  for (;;) {
    try {
      io.run();
      return;
    } catch (const Retire&) {
      // A retire token: the slot goes to a successor.
    }
    if (ReplaceSelf()) return;
    if (auto done = Renewed()) done();
  }
}

std::function<void()> Runtime::Impl::Renewed() {
  std::lock_guard lock(mu);
  std::function<void()> done;
  if (to_retire > 0 && --to_retire == 0 && !stopping) {
    done = std::move(then);
    then = nullptr;
    if (again) {
      again = false;
      StartLocked(std::move(then_again));
      then_again = nullptr;
    }
  }
  return done;
}

bool Runtime::Impl::ReplaceSelf() {
  std::lock_guard lock(mu);
  if (stopping) return true;
  auto self = std::find_if(threads.begin(), threads.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self == threads.end()) return true;  // not ours to replace (cannot happen while not stopping)
  // The successor takes this thread's std::thread once it is in `handoff`,
  // under mu: this thread stays in its slot until the successor exists.
  std::shared_ptr<std::thread> handoff;
  std::thread successor;
  try {
    handoff = std::make_shared<std::thread>();
    successor = std::thread([this, handoff, born = round] {
      std::thread predecessor;
      {
        std::lock_guard lock(mu);
        predecessor = std::move(*handoff);
      }
      Run(std::move(predecessor), born);
    });
  } catch (const std::exception&) {
    // No thread or memory to spare: better the old thread than none.
    born_in_round = round;
    return false;
  }
  *handoff = std::move(*self);
  *self = std::move(successor);
  return true;
}

void Runtime::Impl::PostToken(uint64_t of_round, unsigned bounced) {
  asio::post(io, [this, of_round, bounced] {
    if (born_in_round < of_round) throw Retire{};
    // Born in this round: a thread born before it takes the token instead.
    // A wait first, so that the fresh threads do not pass the token around
    // at once while the older ones are busy: a millisecond, which an old
    // thread that is free soon meets (it competes with the fresh ones for
    // the token), and 32 once the token went round 64 times, in case one
    // stays in a handler for long.
    const auto wait = std::chrono::milliseconds(bounced < 64 ? 1 : 32);
    auto timer = std::make_shared<asio::steady_timer>(io, wait);
    timer->async_wait([this, timer, of_round, bounced](boost::system::error_code ec) {
      if (!ec) PostToken(of_round, bounced + 1);
    });
  });
}

void Runtime::Impl::StartLocked(std::function<void()> done) {
  ++round;
  to_retire = threads.size();
  then = std::move(done);
  for (size_t i = 0; i < to_retire; ++i) PostToken(round, 0);
}

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>(ThreadCount(threads))) {
  impl_->work.emplace(impl_->io.get_executor());
  MakeStrandLocksAhead(impl_->io);
  std::lock_guard lock(impl_->mu);
  for (unsigned i = 0, n = ThreadCount(threads); i < n; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->Run(std::thread(), 0); });
  }
}

Runtime::~Runtime() { Stop(); }

asio::any_io_executor Runtime::Executor() const { return impl_->io.get_executor(); }

unsigned Runtime::Threads() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<unsigned>(impl_->threads.size());
}

void Runtime::RenewThreads(std::function<void()> then) {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return;
  if (impl_->to_retire > 0) {
    // One round at a time: the one asked now starts when this one ends,
    // and runs the latest `then`.
    impl_->again = true;
    impl_->then_again = std::move(then);
    return;
  }
  impl_->StartLocked(std::move(then));
}

void Runtime::Stop() {
  impl_->io.stop();
  if (impl_->io.get_executor().running_in_this_thread()) return;
  std::unique_lock lock(impl_->mu);
  impl_->stopping = true;
  if (impl_->joining) {
    // Another caller joins the threads: this one returns once they ended too.
    impl_->joined.wait(lock, [&] { return !impl_->joining; });
    return;
  }
  std::vector<std::thread> threads;
  threads.swap(impl_->threads);
  impl_->joining = true;
  lock.unlock();
  for (auto& t : threads) t.join();
  lock.lock();
  impl_->work.reset();
  impl_->joining = false;
  impl_->joined.notify_all();
}

namespace {

// The lasting runtimes, stopped together when the process exits.
// The program's main stops them before the exit handlers run (a library
// such as OpenSSL frees its state in one); this destructor is the fallback.
class LastingRuntimes {
 public:
  ~LastingRuntimes() { StopAll(); }

  void StopAll() {
    std::vector<Runtime*> all;
    {
      std::lock_guard lock(mu_);
      all = runtimes_;
    }
    // A stopped runtime stays whole while the others are joined: their
    // handlers may still post to it.
    for (Runtime* r : all) r->Stop();
  }

  Runtime& Add(unsigned threads) {
    auto* r = new Runtime(threads);  // never freed: see Runtime::Lasting
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = runtimes_.empty();
      runtimes_.push_back(r);
    }
    if (first) core::AtProcessEnd([this] { StopAll(); });
    return *r;
  }

 private:
  std::mutex mu_;
  std::vector<Runtime*> runtimes_;  // guarded by mu_
};

LastingRuntimes& lastingRuntimes() {
  static LastingRuntimes all;
  return all;
}

}  // namespace

Runtime& Runtime::Lasting(unsigned threads) { return lastingRuntimes().Add(threads); }

Runtime& Runtime::Process() {
  static Runtime& runtime = Lasting(0);
  return runtime;
}

}  // namespace zanthera::net
