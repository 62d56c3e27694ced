/*
 * Lets a test play the carrier side of the dialer from memory. The factory gives the dialer fake
 * providers and keeps each by host; every open takes the next scripted result and, on success,
 * returns a thin handle around a stream that the provider also keeps. Because of that sharing the
 * test can inspect a stream after the dialer has destroyed its handle. Script and repeat are set
 * directly by the test, between dials, while the provider's mutex covers its own calls.
 */
#pragma once
// A scripted carrier for exit-dialer tests: providers whose streams answer
// the exit request with given bytes, fail to open, or report a reused
// session, and record what the dialer did with them.

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/clock.h"
#include "device/tunnel/exit/exit_authority.h"
#include "device/tunnel/exit/exit_dialer.h"
#include "device/tunnel/exit/exit_provider.h"

namespace zanthera::zantheraclient::exittest {

namespace asio = boost::asio;

// Spawns the coroutine on a local io_context, runs it until no work is left and hands over the
// result. An exception thrown in the coroutine is rethrown by get. A coroutine that waits without
// end keeps run from returning.
template <class T>
T Drive(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// The four fixed bytes are followed by the code as one raw byte, so Response(7) ends in the byte 7
// and not the digit. Five bytes make a complete answer.
inline std::string Response(uint8_t code) { return std::string("\x01ZAX", 4) + char(code); }

// Answers with fixed bytes; records what was written and whether it closed.
class ScriptedExitStream final : public net::Stream, public ExitReuseReport {
 public:
  ScriptedExitStream(std::string in, bool reused) : in_(std::move(in)), reused_(reused) {}
  // Hands out the scripted bytes in pieces as large as the buffer allows, then returns 0 for the
  // end of the stream. With five bytes and a buffer of four, the reads give 4, 1 and 0; an empty
  // script gives 0 at once, like a peer that hung up.
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    if (closed) co_return core::Fail(core::Err("use of closed network connection"));
    const size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return core::Ok();
  }
  asio::awaitable<core::Result<void>> CloseWrite() override { co_return core::Ok(); }
  void Close() override { closed = true; }
  void SetReadTimeout(std::chrono::nanoseconds d) override { read_timeouts.push_back(d); }
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  bool reusedRawSession() const override { return reused_; }

  bool closed = false;
  std::string written;
  std::vector<std::chrono::nanoseconds> read_timeouts;

 private:
  std::string in_;
  // Next unread byte. It never passes the end of in_, so the subtraction in ReadSome cannot wrap
  // around.
  size_t pos_ = 0;
  bool reused_;
};

// The part the dialer owns. Destroying it does not close the stream, so closed is set only by an
// explicit Close. It does not implement the reuse report, and a cast to that interface therefore
// fails, as for a carrier that has nothing to report.
struct Handle final : net::Stream {
  explicit Handle(std::shared_ptr<ScriptedExitStream> s) : s(std::move(s)) {}
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> b) override { return s->ReadSome(b); }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> d) override { return s->Write(d); }
  asio::awaitable<core::Result<void>> CloseWrite() override { return s->CloseWrite(); }
  void Close() override { s->Close(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { s->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { s->SetWriteTimeout(d); }
  std::string LocalAddr() const override { return s->LocalAddr(); }
  std::string RemoteAddr() const override { return s->RemoteAddr(); }
  std::shared_ptr<ScriptedExitStream> s;
};
// A type of its own, because the presence of the reuse interface is itself what an opening with
// reused set has to show.
struct ReusedHandle final : net::Stream, ExitReuseReport {
  explicit ReusedHandle(std::shared_ptr<ScriptedExitStream> s) : h(std::move(s)) {}
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> b) override { return h.ReadSome(b); }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> d) override { return h.Write(d); }
  asio::awaitable<core::Result<void>> CloseWrite() override { return h.CloseWrite(); }
  void Close() override { h.Close(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { h.SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { h.SetWriteTimeout(d); }
  std::string LocalAddr() const override { return h.LocalAddr(); }
  std::string RemoteAddr() const override { return h.RemoteAddr(); }
  bool reusedRawSession() const override { return h.s->reusedRawSession(); }
  Handle h;
};

// One scripted open: a failure, or a stream with its answer.
struct Opening {
  std::string error;     // non-empty: Open fails with it
  std::string response;  // the stream's inbound bytes
  // Picks the handle type, and matters only when the open succeeds.
  bool reused = false;
  bool hold = false;  // waits for Release before answering
};

class FakeExitProvider final : public ExitCarrierProvider {
 public:
  explicit FakeExitProvider(ExitProviderKey key) : key(std::move(key)) {}
  // Only counts. Streams already handed out stay open, so a closed stream in a test comes from the
  // dialer itself or from Discard.
  core::Result<void> Close() override {
    std::lock_guard l(mu);
    ++closes;
    return core::Ok();
  }
  // Closes the stream as well as counting, so a discarded carrier shows up both in discards and in
  // the stream's closed flag.
  core::Result<void> Discard(net::Stream& s) override {
    std::lock_guard l(mu);
    ++discards;
    s.Close();
    return core::Ok();
  }
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> Open(core::Context ctx,
                                                                   std::shared_ptr<const net::Dialer>,
                                                                   HostRouteKind kind) override {
    // The result when the script is empty and no repeat is set. A test that wants every carrier to
    // fail therefore needs no script at all.
    Opening o{.error = "carrier unreachable"};
    {
      std::lock_guard l(mu);
      // Recorded before any waiting or failing, so held and failed opens count too. A context
      // without a deadline is stored as the largest duration.
      budgets.push_back(ctx.Remaining().value_or(std::chrono::nanoseconds::max()));
      kinds.push_back(kind);
      if (!script.empty()) {
        o = script.front();
        script.pop_front();
      } else if (repeat) {
        o = *repeat;
      }
    }
    if (o.hold) {
      // A timer that does not expire serves as a signal that Release fires by cancelling it. It is
      // shared, so it stays alive for the waiting coroutine after held has been cleared.
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        asio::steady_timer::time_point::max());
      {
        // The lock ends with this block, before the wait below. Keeping it across the suspension
        // would leave Release unable to take the mutex.
        std::lock_guard l(mu);
        held.push_back(timer);
      }
      // Cancelling completes the wait with an error, which would be thrown into the coroutine if
      // it were not redirected into ec. The value is ignored because being cancelled is the normal
      // way on.
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!o.error.empty()) co_return core::Fail(o.error);
    auto s = std::make_shared<ScriptedExitStream>(o.response, o.reused);
    {
      std::lock_guard l(mu);
      streams.push_back(s);
    }
    if (o.reused) co_return std::unique_ptr<net::Stream>(std::make_unique<ReusedHandle>(s));
    co_return std::unique_ptr<net::Stream>(std::make_unique<Handle>(s));
  }
  // Lets every held open go on (from the thread that runs the coroutines).
  void Release() {
    std::lock_guard l(mu);
    // Cancel only queues the resumption, so the coroutine goes on later, when its io_context runs,
    // and can then take the mutex itself. Opens that have not yet reached their wait are not
    // affected.
    for (auto& t : held) t->cancel();
    held.clear();
  }
  void Update(std::string ticket, std::string password) override {
    std::lock_guard l(mu);
    updates.emplace_back(std::move(ticket), std::move(password));
  }

  ExitProviderKey key;
  std::mutex mu;
  std::deque<Opening> script;
  std::optional<Opening> repeat;  // after the script
  std::vector<std::chrono::nanoseconds> budgets;
  std::vector<HostRouteKind> kinds;
  // Successful opens only, in order, so it can be shorter than budgets.
  std::vector<std::shared_ptr<ScriptedExitStream>> streams;
  std::vector<std::pair<std::string, std::string>> updates;
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  int discards = 0;
  int closes = 0;
};

// Makes fake providers and keeps them by host, for the test to script.
struct FakeCarrierWorld {
  std::mutex mu;
  // The newest provider for each host. Two keys with the same host overwrite each other here, and
  // the older provider lives on only while somebody else holds it.
  std::map<std::string, std::shared_ptr<FakeExitProvider>> by_host;
  std::map<std::string, Opening> repeat_by_host;  // installed on every new provider of that host
  // Counts factory calls, including providers since replaced in by_host, so it shows whether the
  // dialer built something new.
  int made = 0;

  // The returned function captures this, so the world must outlive any dialer that may still ask
  // for a provider.
  std::function<std::shared_ptr<ExitCarrierProvider>(const ExitProviderKey&)> Factory() {
    return [this](const ExitProviderKey& k) -> std::shared_ptr<ExitCarrierProvider> {
      auto p = std::make_shared<FakeExitProvider>(k);
      std::lock_guard l(mu);
      // Set before the provider is handed out, so its own mutex is not needed yet.
      if (auto it = repeat_by_host.find(k.host); it != repeat_by_host.end()) p->repeat = it->second;
      by_host[k.host] = p;
      ++made;
      return p;
    };
  }
  std::shared_ptr<FakeExitProvider> At(const std::string& host) {
    std::lock_guard l(mu);
    // Throws when no provider was made for the host, which usually means that the authority has
    // not been applied yet.
    return by_host.at(host);
  }
};

// The defaults make a usable endpoint, and a test spoils one argument at a time. Port 0, an empty
// host or a cleared server name makes it unusable, while an empty profile does not.
inline v1::Endpoint TLSEndpoint(std::string host, uint32_t port = 443, std::string profile = "stls-go-v1",
                                std::string sni = "exit.test", bool strict = false) {
  v1::Endpoint ep;
  ep.set_host(std::move(host));
  ep.set_port(port);
  ep.set_transport(v1::TRANSPORT_WG_TLS);
  ep.set_profile_id(std::move(profile));
  ep.mutable_wg_tls()->set_server_name(std::move(sni));
  ep.mutable_wg_tls()->set_strict_mode(strict);
  return ep;
}

// A complete ready Worker authority valid for an hour of the clock at `now`.
inline ExitAuthority ReadyAuthority(int64_t now_unix, std::vector<v1::Endpoint> eps, uint64_t generation = 7) {
  // The regions stay empty, so the state shows the mode name. Owner, ticket, password, expiry and
  // endpoints are all filled because a ready authority lacking one of them is refused.
  ExitAuthority a;
  a.DesiredMode = kExitModeWorker;
  a.ActualMode = kExitModeWorker;
  a.OwnerID = "wkr_1";
  a.Generation = generation;
  a.Endpoints = std::move(eps);
  a.RouteTicket = "ticket-1";
  a.ExpiresUnix = now_unix + 3600;
  a.CarrierPassword = "pw-1";
  a.Status = "ready";
  return a;
}

// Whole seconds, rounded down, from the program's own wall clock, for authorities whose expiry is
// compared with real time.
inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(core::WallNow().time_since_epoch()).count();
}

}  // namespace zanthera::zantheraclient::exittest
