#pragma once
// The connection loop of the fake server on Asio and Beast, included only by
// the listener files (plain and TLS, which compile side by side).

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "testing/fakecontrol/server_impl.h"

namespace zanthera::fakecontrol {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr size_t kMaxRequestBody = size_t{64} << 20;
inline constexpr uint32_t kMaxRequestHeader = 64 * 1024;
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

template <class Acceptor>
class AsioListener : public Listener {
 public:
  explicit AsioListener(Server::Impl& impl) : impl_(impl) {}
  ~AsioListener() override { Stop(); }

  asio::io_context& Context() { return *ioc_; }
  std::optional<Acceptor>& acceptor() { return acceptor_; }

  // Accepts until stopped, handing each socket to `on_socket` (which spawns
  // its connection), then runs the io_context on the listener's thread.
  template <class OnSocket>
  void Run(OnSocket on_socket) {
    asio::co_spawn(*ioc_, Accept(std::move(on_socket)), asio::detached);
    thread_ = std::thread([this] { ioc_->run(); });
  }

  // One connection: requests are answered in order until the peer closes,
  // asks to close, or the server stops. Owned by the io_context.
  template <class Stream>
  asio::awaitable<void> Serve(Stream stream) {
    namespace http = beast::http;
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      parser.header_limit(kMaxRequestHeader);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
      if (ec) co_return;
      const auto& req = parser.get();
      Received rec;
      rec.method = std::string(req.method_string());
      std::string_view target = req.target();
      rec.path = std::string(target.substr(0, target.find('?')));
      for (const auto& field : req) rec.headers.Add(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      bool keep_alive = req.keep_alive();

      Reply reply = impl_.Dispatch(rec);
      if (reply.delay > std::chrono::milliseconds::zero()) {
        asio::steady_timer timer(stream.get_executor(), reply.delay);
        co_await timer.async_wait(kAwait);
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.body() = std::move(reply.body);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kAwait);
      if (wec || !keep_alive) co_return;
    }
  }

  void Stop() override {
    if (!ioc_) return;
    asio::post(*ioc_, [this] {
      boost::system::error_code ec;
      if (acceptor_) acceptor_->close(ec);
      ioc_->stop();
    });
    if (thread_.joinable()) thread_.join();
    acceptor_.reset();
    // Destroys every connection still open, with its coroutine.
    ioc_.reset();
  }

 private:
  template <class OnSocket>
  asio::awaitable<void> Accept(OnSocket on_socket) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(kAwait);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
        // Out of descriptors or similar: do not spin.
        asio::steady_timer pause(acceptor_->get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(kAwait);
        continue;
      }
      impl_.CountConnection();
      on_socket(std::move(socket));
    }
  }

  Server::Impl& impl_;
  std::unique_ptr<asio::io_context> ioc_ = std::make_unique<asio::io_context>(1);
  std::optional<Acceptor> acceptor_;
  std::thread thread_;  // runs ioc_; owned and joined by Stop
};

using TCPListener = AsioListener<asio::ip::tcp::acceptor>;

// Listens on impl.address and impl.port (127.0.0.1 and a free port unless
// set); each connection goes to `serve`.
template <class Serve>
void ListenTCPOn(Server::Impl& impl, std::unique_ptr<TCPListener> listener, Serve serve) {
  using tcp = asio::ip::tcp;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(impl.address, ec);
  if (ec) Throw("listen address " + impl.address + ": " + ec.message());
  auto& acceptor = listener->acceptor();
  acceptor.emplace(listener->Context());
  tcp::endpoint at(address, impl.port);
  acceptor->open(at.protocol());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(at, ec);
  if (ec) Throw("listen " + impl.address + ":" + std::to_string(impl.port) + ": " + ec.message());
  acceptor->listen();
  impl.port = acceptor->local_endpoint().port();
  TCPListener* raw = listener.get();
  raw->Run([raw, serve](tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(raw->Context(), serve(*raw, std::move(socket)), asio::detached);
  });
  impl.listener = std::move(listener);
}

}  // namespace zanthera::fakecontrol
