#include "platform/net/acceptor.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "core/os_error.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/forwarding_stream.h"

namespace zanthera::net {

// Shared by the owner, the accept loop and every task, so that a task's
// completion never outlives what it reports to.
struct Acceptor::State {
  State(asio::any_io_executor ex, std::unique_ptr<Listener> l, Handler h, Options o)
      : executor(ex),
        strand(asio::make_strand(ex)),
        listener(std::move(l)),
        addr(listener->Addr()),
        handler(std::move(h)),
        options(std::move(o)),
        pause(strand) {}

  asio::any_io_executor executor;              // the tasks run here
  asio::strand<asio::any_io_executor> strand;  // the accept loop and `pause` run here
  const std::unique_ptr<Listener> listener;    // Accept from the loop only; Close from anywhere
  const AddrPort addr;
  const Handler handler;
  const Options options;
  asio::steady_timer pause;  // touched on `strand` only

  mutable std::mutex mu;            // guards the fields below
  std::condition_variable changed;  // the loop or a task ended
  bool started = false;
  bool stopping = false;
  bool loop_running = false;
  // The connection of each running task, to be closed by Stop. Weak: a
  // task that dropped its stream early does not hold the socket open.
  std::map<uint64_t, std::weak_ptr<Stream>> tasks;
  uint64_t next_task = 1;
};

namespace {

using AcceptorState = Acceptor::State;

void ReportAcceptorFailure(const AcceptorState& st, std::string_view what, const std::exception_ptr& e) {
  if (!e) return;
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    text = x.what();
  } catch (...) {
  }
  core::Logf("level=error accept on {}: {} failed: {}", st.addr.String(), what, text);
}

void StartAcceptorTask(const std::shared_ptr<AcceptorState>& st, std::unique_ptr<Stream> accepted) {
  std::shared_ptr<Stream> conn(std::move(accepted));
  uint64_t id = 0;
  {
    std::lock_guard lock(st->mu);
    if (!st->stopping) {
      id = st->next_task++;
      st->tasks.emplace(id, conn);
    }
  }
  if (id == 0) {  // accepted while Stop ran: served by nobody
    conn->Close();
    return;
  }
  // Owner: this acceptor; Stop closes `conn` and waits for the completion.
  asio::co_spawn(st->executor, st->handler(std::make_unique<SharedStream>(std::move(conn))),
                 [st, id](std::exception_ptr e) {
                   ReportAcceptorFailure(*st, "a connection's handler", e);
                   std::lock_guard lock(st->mu);
                   st->tasks.erase(id);
                   st->changed.notify_all();
                 });
}

asio::awaitable<void> AcceptorLoop(std::shared_ptr<AcceptorState> st) {
  std::chrono::nanoseconds pause{0};
  for (;;) {
    auto accepted = co_await st->listener->Accept();
    if (accepted) {
      pause = std::chrono::nanoseconds(0);
      StartAcceptorTask(st, std::move(*accepted));
      continue;
    }
    if (accepted.error().Is(core::NetClosed())) co_return;
    if (st->options.on_error) st->options.on_error(accepted.error());
    pause = pause.count() == 0 ? st->options.first_pause : std::min(pause * 2, st->options.max_pause);
    {
      // Checked on the strand before the timer is armed: Stop's cancel,
      // posted to the strand after it set `stopping`, cannot slip between.
      std::lock_guard lock(st->mu);
      if (st->stopping) co_return;
    }
    st->pause.expires_after(pause);
    co_await st->pause.async_wait(kTuple);
  }
}

// The io_context behind `ex`, if it is one.
asio::io_context* AcceptorIoContext(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io ? &io->context() : nullptr;
}

}  // namespace

Acceptor::Acceptor(asio::any_io_executor executor, std::unique_ptr<Listener> listener, Handler handler)
    : Acceptor(std::move(executor), std::move(listener), std::move(handler), Options{}) {}

Acceptor::Acceptor(asio::any_io_executor executor, std::unique_ptr<Listener> listener, Handler handler, Options options)
    : st_(std::make_shared<State>(std::move(executor), std::move(listener), std::move(handler), std::move(options))) {}

Acceptor::~Acceptor() { Stop(); }

void Acceptor::Start() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->started || st_->stopping) return;
    st_->started = true;
    st_->loop_running = true;
  }
  // Owner: this acceptor; Stop closes the listener and waits for the loop.
  asio::co_spawn(st_->strand, AcceptorLoop(st_), [st = st_](std::exception_ptr e) {
    ReportAcceptorFailure(*st, "the accept loop", e);
    std::lock_guard lock(st->mu);
    st->loop_running = false;
    st->changed.notify_all();
  });
}

void Acceptor::Stop() {
  std::vector<std::shared_ptr<Stream>> live;
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
    for (auto& [id, conn] : st_->tasks) {
      if (auto s = conn.lock()) live.push_back(std::move(s));
    }
  }
  st_->listener->Close();
  asio::post(st_->strand, [st = st_] { st->pause.cancel(); });
  for (auto& s : live) s->Close();
  live.clear();

  asio::io_context* io = AcceptorIoContext(st_->executor);
  std::unique_lock lock(st_->mu);
  auto ended = [&] { return !st_->loop_running && st_->tasks.empty(); };
  const auto until = std::chrono::steady_clock::now() + st_->options.stop_limit;
  while (!ended()) {
    // A stopped runtime never resumes the loop or a task: nothing of them
    // can use this acceptor any more, and waiting would never end.
    if (io && io->stopped()) return;
    if (std::chrono::steady_clock::now() >= until) {
      // Their state stays alive with them; what the handler references
      // is the owner's to keep (the engine keeps an instance with flows).
      core::Logf("level=warn accept on {}: {} connections still running after stop", st_->addr.String(),
                 st_->tasks.size());
      return;
    }
    st_->changed.wait_for(lock, std::chrono::milliseconds(100), ended);
  }
}

AddrPort Acceptor::Addr() const { return st_->addr; }

size_t Acceptor::Connections() const {
  std::lock_guard lock(st_->mu);
  return st_->tasks.size();
}

}  // namespace zanthera::net
