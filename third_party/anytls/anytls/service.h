#pragma once
// Service: the server front. Its caller terminates TLS and hands each
// connection to NewConnection, which checks the client's authentication
// preface against the users, serves one session on it and gives every
// stream, with the destination the client wrote first, to the handler. A
// connection that fails the check goes to the fallback handler with every
// byte read so far, so the port can serve something else to anybody without
// the password.
//
//   auto svc = anytls::NewService({.PaddingScheme = std::string(padding::DefaultPaddingScheme),
//                                  .Users = {{"ann", "pw"}}, .Handler = on_stream, .Logger = log});
//   co_await (*svc)->NewConnection(ctx, std::move(tls), source, nullptr);
//
// The whole preface must arrive in the first read of the connection.
// Thread-safe: the user table is replaced whole.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/net/stream.h"
#include "third_party/anytls/anytls/address.h"
#include "third_party/anytls/padding/padding.h"
#include "third_party/anytls/session/stream.h"
#include "third_party/anytls/util/errors.h"

namespace zanthera::anytls {

struct User {
  std::string Name;
  std::string Password;
};

// What a handler learns about a connection beside the connection itself.
struct ConnMetadata {
  std::string User;                 // the authenticated user's name; "" for a fallback
  std::string Source;               // the connection's source address
  anytls::Destination Destination;  // empty for a fallback
};

using CloseCallback = std::function<void(std::optional<core::Err>)>;
// Receives an authenticated stream; owns it from then on. May report the
// outcome of its outbound connection with HandshakeSuccess/Failure.
using StreamHandler = std::function<void(std::shared_ptr<session::Stream>, ConnMetadata, CloseCallback)>;
// Receives a connection that failed authentication, replayed from its first
// byte; owns it from then on.
using ConnHandler = std::function<void(std::unique_ptr<net::Stream>, ConnMetadata, CloseCallback)>;

struct ServiceConfig {
  std::string PaddingScheme;
  std::vector<User> Users;
  StreamHandler Handler;                  // required
  ConnHandler FallbackHandler;            // optional
  util::Logger Logger;                    // required: its Error level at least
  boost::asio::any_io_executor Executor;  // unset: the process's runtime
};

class Service {
 public:
  explicit Service(ServiceConfig cfg, std::shared_ptr<const padding::PaddingFactory> scheme);

  // Replaces the user table as a whole.
  void UpdateUsers(const std::vector<User>& users);

  // Serves `conn` until its session ends. Failures: the first read's error;
  // without a fallback, the check's cause followed by ": fallback disabled"
  // ("unknown user password: fallback disabled", "EOF: fallback disabled"),
  // the connection then left to the caller (closed when dropped).
  boost::asio::awaitable<core::Result<void>> NewConnection(core::Context ctx, std::unique_ptr<net::Stream> conn,
                                                           std::string source, CloseCallback onClose);

 private:
  boost::asio::awaitable<core::Result<void>> fallback(std::shared_ptr<class ReplayStream> conn, std::string source,
                                                      CloseCallback onClose, core::Err cause);
  static boost::asio::awaitable<void> ServeStream(std::shared_ptr<session::Stream> s, ConnMetadata meta,
                                                  StreamHandler handler, util::Logger logger, CloseCallback onClose);

  std::mutex mu_;
  std::shared_ptr<const std::map<std::array<uint8_t, 32>, std::string>> users_;  // guarded by mu_
  std::shared_ptr<padding::Holder> padding_;
  StreamHandler handler_;
  ConnHandler fallbackHandler_;
  util::Logger logger_;
  boost::asio::any_io_executor ex_;
};

// Failures: "invalid argument" without a handler or a logger; "incorrect
// padding scheme format" when the scheme does not parse.
core::Result<std::unique_ptr<Service>> NewService(ServiceConfig cfg);

}  // namespace zanthera::anytls
