#include "device/engine/httpproxy/handoff.h"

#include <chrono>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/os_error.h"
#include "device/engine/httpproxy/parked.h"
#include "device/engine/httpproxy/pipe.h"
#include "platform/engine/flow.h"
#include "platform/net/forwarding_stream.h"

namespace zanthera::clientengine::httpproxy {

namespace asio = boost::asio;

namespace {

using core::Result;

enum class Mode { kUndecided, kPipe, kDirect };

struct Handoff {
  std::mutex mu;
  Mode mode = Mode::kUndecided;
  // kDirect: the engine's outbound, ours until `released`.
  net::Stream* upstream = nullptr;
  bool released = false;
  std::vector<Parked> deciding;   // the proxy's operations waiting for the mode
  std::vector<Parked> releasing;  // the engine's Relay waiting for the release
  std::shared_ptr<DialOutcome> outcome;

  // Sets the mode once; true when this call set it.
  bool Decide(Mode m, net::Stream* up = nullptr) {
    std::vector<Parked> wake;
    {
      std::lock_guard lock(mu);
      if (mode != Mode::kUndecided) return false;
      mode = m;
      upstream = up;
      wake.swap(deciding);
    }
    ResumeAll(wake);
    return true;
  }

  void Release() {
    std::vector<Parked> wake;
    {
      std::lock_guard lock(mu);
      released = true;
      wake.swap(releasing);
    }
    ResumeAll(wake);
  }
};

// Waits until the mode is decided (`release` false) or the proxy let go
// of the outbound (`release` true); the registration checks under the
// lock, so no wake-up is lost.
asio::awaitable<void> WaitFor(std::shared_ptr<Handoff> st, bool release) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // A named initiation: GCC 12 mishandles temporaries with destructors
  // inside a co_await expression.
  auto initiation = [st, release, ex](auto handler) {
    std::unique_lock lock(st->mu);
    bool ready = release ? st->released : st->mode != Mode::kUndecided;
    if (!ready) {
      (release ? st->releasing : st->deciding).push_back(Parked{ex, std::move(handler)});
      return;
    }
    lock.unlock();
    Resume(Parked{ex, std::move(handler)});
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
}

// The proxy's end: the outbound itself once handed over, else the pipe.
class ProxyEnd final : public net::Stream {
 public:
  ProxyEnd(std::shared_ptr<Handoff> st, std::unique_ptr<net::Stream> pipe)
      : st_(std::move(st)), pipe_(std::move(pipe)) {}
  // Lets go of the outbound: the engine closes it once its Relay returns.
  ~ProxyEnd() override {
    Close();
    st_->Release();
  }

  asio::awaitable<Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    auto t = co_await Target();
    if (!t) co_return core::Fail(t.error());
    co_return co_await (*t)->ReadSome(buf);
  }
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    auto t = co_await Target();
    if (!t) co_return core::Fail(t.error());
    co_return co_await (*t)->Write(data);
  }
  asio::awaitable<Result<void>> CloseWrite() override {
    auto t = co_await Target();
    if (!t) co_return core::Fail(t.error());
    co_return co_await (*t)->CloseWrite();
  }

  // Ends pending operations: an undecided handoff becomes the pipe, which
  // closes; a handed-over outbound is closed.
  void Close() override {
    st_->Decide(Mode::kPipe);
    net::Stream* up = nullptr;
    {
      std::lock_guard lock(st_->mu);
      if (closed_) return;
      closed_ = true;
      if (st_->mode == Mode::kDirect) up = st_->upstream;
    }
    pipe_->Close();
    if (up) up->Close();
  }

  void SetReadTimeout(std::chrono::nanoseconds d) override {
    std::lock_guard lock(st_->mu);
    read_timeout_ = d;
    if (st_->mode == Mode::kDirect) st_->upstream->SetReadTimeout(d);
  }
  void SetWriteTimeout(std::chrono::nanoseconds d) override {
    std::lock_guard lock(st_->mu);
    write_timeout_ = d;
    if (st_->mode == Mode::kDirect) st_->upstream->SetWriteTimeout(d);
  }
  std::string LocalAddr() const override { return pipe_->LocalAddr(); }
  std::string RemoteAddr() const override { return pipe_->RemoteAddr(); }

  // The outbound's socket once it was handed over.
  net::Stream* KernelSocket() override {
    std::lock_guard lock(st_->mu);
    if (closed_ || st_->mode != Mode::kDirect) return nullptr;
    return st_->upstream->KernelSocket();
  }

 private:
  // The stream the operations go to, once the engine decided.
  asio::awaitable<Result<net::Stream*>> Target() {
    co_await WaitFor(st_, false);
    std::lock_guard lock(st_->mu);
    if (closed_) co_return core::Fail(core::NetClosed());
    if (st_->mode != Mode::kDirect) co_return pipe_.get();
    if (!timeouts_applied_) {
      timeouts_applied_ = true;
      if (read_timeout_.count() > 0) st_->upstream->SetReadTimeout(read_timeout_);
      if (write_timeout_.count() > 0) st_->upstream->SetWriteTimeout(write_timeout_);
    }
    co_return st_->upstream;
  }

  std::shared_ptr<Handoff> st_;
  std::unique_ptr<net::Stream> pipe_;
  bool closed_ = false;  // under st_->mu
  bool timeouts_applied_ = false;
  std::chrono::nanoseconds read_timeout_{0}, write_timeout_{0};
};

// The end the engine routes: it reports the dial's failure, takes the
// outbound over when the router hands it (Relay), and is the pipe's other
// end when the engine reads or writes it instead.
class EngineEnd final : public net::ForwardingStream, public engine::HandshakeReporter, public engine::UpstreamRelay {
 public:
  EngineEnd(std::shared_ptr<Handoff> st, std::unique_ptr<net::Stream> pipe)
      : st_(std::move(st)), pipe_(std::move(pipe)) {}
  ~EngineEnd() override { Close(); }

  net::Stream* Upstream() override { return pipe_.get(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    st_->Decide(Mode::kPipe);
    co_return co_await pipe_->ReadSome(buf);
  }
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    st_->Decide(Mode::kPipe);
    co_return co_await pipe_->Write(data);
  }
  asio::awaitable<Result<void>> CloseWrite() override {
    st_->Decide(Mode::kPipe);
    co_return co_await pipe_->CloseWrite();
  }
  void Close() override {
    st_->Decide(Mode::kPipe);
    pipe_->Close();
  }
  void Reset() override { Close(); }
  net::Stream* KernelSocket() override { return nullptr; }

  asio::awaitable<Result<void>> HandshakeSuccess(net::Stream&) override { co_return core::Ok(); }
  asio::awaitable<Result<void>> HandshakeFailure(const core::Err& err) override {
    {
      std::lock_guard lock(st_->outcome->mu);
      st_->outcome->err = err;
    }
    st_->Decide(Mode::kPipe);
    co_return core::Ok();
  }

  asio::awaitable<bool> Relay(net::Stream& upstream) override {
    if (!st_->Decide(Mode::kDirect, &upstream)) co_return false;
    co_await WaitFor(st_, true);
    co_return true;
  }

 private:
  std::shared_ptr<Handoff> st_;
  std::unique_ptr<net::Stream> pipe_;
};

}  // namespace

std::pair<std::unique_ptr<net::Stream>, std::unique_ptr<net::Stream>> MakeHandoff(
    std::string local, std::string remote, std::shared_ptr<DialOutcome> outcome) {
  auto st = std::make_shared<Handoff>();
  st->outcome = std::move(outcome);
  auto [ours, theirs] = MakePipe(std::move(local), std::move(remote));
  return {std::make_unique<ProxyEnd>(st, std::move(ours)), std::make_unique<EngineEnd>(st, std::move(theirs))};
}

}  // namespace zanthera::clientengine::httpproxy
