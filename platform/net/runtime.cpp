#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/process_end.h"
#include "platform/net/sigpipe_internal.h"
#include "platform/net/stream.h"

namespace zanthera::net {

struct Runtime::Impl {
  // One thread tells Asio so: work posted from that thread then waits in its
  // own queue instead of waking another (there is none).
  explicit Impl(unsigned threads) : io(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {}
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex mu;  // guards `threads` while stopping
};

namespace {
// 0: one per core, at most 8.
unsigned ThreadCount(unsigned threads) {
  return threads != 0 ? threads : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}
}  // namespace

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>(ThreadCount(threads))) {
  impl_->work.emplace(impl_->io.get_executor());
  for (unsigned i = 0, n = ThreadCount(threads); i < n; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] {
      detail::BlockSigpipeOnThisThread();
      io->run();
    });
  }
}

Runtime::~Runtime() { Stop(); }

asio::any_io_executor Runtime::Executor() const { return impl_->io.get_executor(); }

unsigned Runtime::Threads() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<unsigned>(impl_->threads.size());
}

void Runtime::Stop() {
  impl_->io.stop();
  if (impl_->io.get_executor().running_in_this_thread()) return;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  impl_->work.reset();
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
