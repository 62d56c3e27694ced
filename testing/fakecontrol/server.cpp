#include "testing/fakecontrol/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <google/protobuf/message_lite.h>
#include <nlohmann/json.hpp>

#include "testing/fakecontrol/test_pki.h"

namespace zanthera::fakecontrol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;

namespace {

constexpr size_t kMaxRequestBody = size_t{64} << 20;
constexpr uint32_t kMaxRequestHeader = 64 * 1024;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void Throw(const std::string& what) { throw std::runtime_error("fake server: " + what); }

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zafake-XXXXXX";
  if (!::mkdtemp(tmpl.data())) Throw("mkdtemp " + tmpl);
  return tmpl;
}

}  // namespace

bool Received::DecodeOK(google::protobuf::MessageLite& m) const { return m.ParseFromString(body); }

Reply Reply::Message(const google::protobuf::MessageLite& message) {
  Reply r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/proto");
  if (!message.SerializeToString(&r.body)) Throw("serialize reply message");
  return r;
}

Reply Reply::Error(connect::Code code, std::string message, std::string reason) {
  Reply r;
  r.status = connect::HTTPStatusForCode(code);
  r.headers.Set("Content-Type", "application/json");
  nlohmann::ordered_json body = {{"code", connect::CodeName(code)}};
  if (!message.empty()) body["message"] = std::move(message);
  r.body = body.dump();
  if (!reason.empty()) r.headers.Set("Zanthera-Reason", std::move(reason));
  return r;
}

Reply Reply::Raw(int status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  if (!content_type.empty()) r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply& Reply::WithHeader(std::string name, std::string value) {
  headers.Add(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::After(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

struct Server::Impl {
  struct Program {
    Handler handler;
    std::vector<Reply> sequence;
    size_t next = 0;
  };

  // Declared first so that it outlives every TLS stream of the io_context.
  std::unique_ptr<asio::ssl::context> ssl;
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<unix_stream::acceptor> unix_acceptor;
  std::thread thread;  // runs ioc; owned and joined by Stop

  uint16_t port = 0;
  bool tls = false;
  std::string temp_dir;
  std::string ca_file;
  std::string socket_path;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::string, Program, std::less<>> programs;  // guarded by mu
  std::deque<Received> received;                         // guarded by mu
  size_t keep = 10'000;                                  // guarded by mu
  size_t total = 0;                                      // guarded by mu
  size_t connections = 0;                                // guarded by mu
  bool stopped = false;                                  // guarded by mu

  Reply Dispatch(const Received& rec) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      ++total;
      if (keep > 0) {
        received.push_back(rec);
        while (received.size() > keep) received.pop_front();
      }
      arrived.notify_all();
      auto it = programs.find(rec.path);
      if (it == programs.end()) {
        return Reply::Error(connect::Code::kUnimplemented, "no reply programmed for " + rec.path);
      }
      Program& p = it->second;
      if (!p.handler) {
        Reply r = p.sequence.at(p.next);
        if (p.next + 1 < p.sequence.size()) ++p.next;
        return r;
      }
      handler = p.handler;
    }
    return handler(rec);
  }

  void CountConnection() {
    std::lock_guard lock(mu);
    ++connections;
  }

  // One connection: requests are answered in order until the peer closes,
  // asks to close, or the server stops. Owned by the io_context.
  template <class Stream>
  asio::awaitable<void> Serve(Stream stream) {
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

      Reply reply = Dispatch(rec);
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

  asio::awaitable<void> ServeTLS(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (ec) co_return;
    co_await Serve(std::move(stream));
  }

  template <class Acceptor, class OnSocket>
  asio::awaitable<void> Accept(Acceptor& acceptor, OnSocket on_socket) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors or similar: do not spin.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(kAwait);
        continue;
      }
      CountConnection();
      on_socket(std::move(socket));
    }
  }

  void Run() {
    thread = std::thread([this] { ioc->run(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
    }
    asio::post(*ioc, [this] {
      boost::system::error_code ec;
      if (tcp_acceptor) tcp_acceptor->close(ec);
      if (unix_acceptor) unix_acceptor->close(ec);
      ioc->stop();
    });
    if (thread.joinable()) thread.join();
    tcp_acceptor.reset();
    unix_acceptor.reset();
    // Destroys every connection still open, with its coroutine.
    ioc.reset();
    if (!socket_path.empty()) ::unlink(socket_path.c_str());
    if (!ca_file.empty()) ::unlink(ca_file.c_str());
    if (!temp_dir.empty()) ::rmdir(temp_dir.c_str());
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}



Server::~Server() { Stop(); }

namespace {

std::unique_ptr<Server::Impl> ListenTCP(bool tls) {
  auto impl = std::make_unique<Server::Impl>();
  impl->tls = tls;
  if (tls) {
    TestPKI pki = GenerateTestPKI();
    impl->temp_dir = MakeTempDir();
    impl->ca_file = impl->temp_dir + "/ca.pem";
    WriteTestFile(impl->ca_file, pki.ca_cert_pem);
    impl->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl->ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    impl->ssl->use_certificate_chain(asio::buffer(pki.server_cert_pem));
    impl->ssl->use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->tcp_acceptor.emplace(*impl->ioc, ep);
  impl->port = impl->tcp_acceptor->local_endpoint().port();
  Server::Impl* raw = impl.get();
  asio::co_spawn(*impl->ioc,
                 raw->Accept(*raw->tcp_acceptor,
                             [raw](tcp::socket socket) {
                               boost::system::error_code ec;
                               socket.set_option(tcp::no_delay(true), ec);
                               if (raw->tls) {
                                 asio::co_spawn(*raw->ioc, raw->ServeTLS(std::move(socket)), asio::detached);
                               } else {
                                 asio::co_spawn(*raw->ioc, raw->Serve(std::move(socket)), asio::detached);
                               }
                             }),
                 asio::detached);
  impl->Run();
  return impl;
}

std::unique_ptr<Server::Impl> ListenUnix(const std::string& socket_path) {
  auto impl = std::make_unique<Server::Impl>();
  struct stat st;
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) Throw(socket_path + " exists and is not a socket");
    ::unlink(socket_path.c_str());
  }
  impl->socket_path = socket_path;
  impl->unix_acceptor.emplace(*impl->ioc, unix_stream::endpoint(socket_path));
  Server::Impl* raw = impl.get();
  asio::co_spawn(*impl->ioc,
                 raw->Accept(*raw->unix_acceptor,
                             [raw](unix_stream::socket socket) {
                               asio::co_spawn(*raw->ioc, raw->Serve(std::move(socket)), asio::detached);
                             }),
                 asio::detached);
  impl->Run();
  return impl;
}

}  // namespace

std::unique_ptr<Server> Server::StartHTTP() { return std::unique_ptr<Server>(new Server(ListenTCP(false))); }

std::unique_ptr<Server> Server::StartHTTPS() { return std::unique_ptr<Server>(new Server(ListenTCP(true))); }

Server::Server(const UnixSocket& listen) : impl_(ListenUnix(listen.path)) {}

std::unique_ptr<Server> Server::StartUnix(const std::string& socket_path) {
  return std::unique_ptr<Server>(new Server(UnixSocket{socket_path}));
}

std::string Server::BaseURL() const {
  if (!impl_->socket_path.empty()) return "http://agent";
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

uint16_t Server::Port() const { return impl_->port; }
const std::string& Server::CAFile() const { return impl_->ca_file; }
const std::string& Server::SocketPath() const { return impl_->socket_path; }

void Server::On(std::string path, Reply reply) { OnSequence(std::move(path), {std::move(reply)}); }

void Server::On(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->programs[std::move(path)] = Impl::Program{std::move(handler), {}, 0};
}

void Server::OnSequence(std::string path, std::vector<Reply> replies) {
  if (replies.empty()) Throw("OnSequence needs at least one reply");
  std::lock_guard lock(impl_->mu);
  impl_->programs[std::move(path)] = Impl::Program{nullptr, std::move(replies), 0};
}

void Server::Forget(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->programs.erase(path);
}

std::vector<Received> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->received.begin(), impl_->received.end()};
}

std::vector<Received> Server::Requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Received> out;
  for (const auto& r : impl_->received) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void Server::KeepRequests(size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->keep = n;
  while (impl_->received.size() > n) impl_->received.pop_front();
}

size_t Server::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->total;
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->total >= n; });
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
  impl_->total = 0;
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void Server::Stop() { impl_->Stop(); }

}  // namespace zanthera::fakecontrol
