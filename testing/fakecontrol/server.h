#pragma once
// A fake Connect server for tests: the control plane over HTTP or HTTPS on
// 127.0.0.1, or (through testing/fakeagent) the local agent on a unix socket.
//
// A test programs what each procedure path answers and reads back what was
// sent. The server speaks real HTTP/1.1 (keep-alive, TLS with a certificate
// from a CA made for the test), so clients are exercised end to end.
//
//   auto cp = fakecontrol::Server::StartHTTPS();
//   cp->On("/zanthera.v1.NodeAuthService/GetChallenge", Reply::Message(challenge));
//   cp->On("/zanthera.v1.NetworkService/GetNetworkConfig",
//          Reply::Error(connect::Code::kPermissionDenied, "token expired", "node-auth-rejected"));
//   cp->On("/healthz", Reply::Raw(200, "text/plain", "ok"));
//   auto doer = http::NewCurlDoer({.ca_file = cp->CAFile()});
//   ... run the code under test against cp->BaseURL() ...
//   auto sent = cp->Requests("/zanthera.v1.NetworkService/GetNetworkConfig");
//   EXPECT_EQ(sent.at(0).headers.Get("Authorization"), "Bearer tok");
//   auto req = sent.at(0).Decode<v1::GetNetworkConfigRequest>();
//
// A path nobody programmed answers the Connect error unimplemented (HTTP 501).
// Handlers run on the server's own thread, one request at a time per
// connection; they must not block (use Reply::After for a slow answer, which
// delays only that reply). Programming and reading are thread-safe and may
// happen while requests are served. Destroying the server (or Stop) closes the
// listener and every connection and waits for its thread.
//
// Test-only: setup failures throw std::runtime_error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundations/http/headers.h"
#include "protocol/connect/code.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace zanthera::fakecontrol {

// One request as the server received it.
struct Received {
  std::string method;  // "POST", "GET", ...
  std::string path;    // the request target without a query
  http::Headers headers;
  std::string body;  // the raw body: for Connect calls the binary request

  // The body decoded as M (an empty M when it does not parse; check
  // DecodeOK for that).
  template <class M>
  M Decode() const {
    M m;
    (void)m.ParseFromString(body);
    return m;
  }
  bool DecodeOK(google::protobuf::MessageLite& m) const;
};

// The answer to one request.
struct Reply {
  int status = 200;
  http::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};

  // 200, "Content-Type: application/proto", the message's binary encoding.
  static Reply Message(const google::protobuf::MessageLite& message);

  // A Connect error: the HTTP status of `code`, "Content-Type:
  // application/json" and {"code": ..., "message": ...}; a non-empty `reason`
  // goes into the "Zanthera-Reason" header.
  static Reply Error(connect::Code code, std::string message = {}, std::string reason = {});

  // Any status with any body, e.g. a proxy's 503 HTML page.
  static Reply Raw(int status, std::string content_type, std::string body);

  // Adds a reply header (name spelled as given, e.g. "zanthera-reason").
  Reply& WithHeader(std::string name, std::string value);

  // Waits this long before answering.
  Reply& After(std::chrono::milliseconds delay);
};

using Handler = std::function<Reply(const Received&)>;

// Where an HTTPS server listens and which names its certificate carries.
struct TLSListen {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 address to bind
  uint16_t port = 0;                  // 0: a free port
  // Certificate names besides the loopback ones (IP addresses or DNS names).
  std::vector<std::string> names;
};

class Server {
 public:
  // Plain HTTP on 127.0.0.1 and a free port.
  static std::unique_ptr<Server> StartHTTP();
  // HTTPS on 127.0.0.1 and a free port, with a fresh test CA (CAFile()).
  static std::unique_ptr<Server> StartHTTPS();
  // HTTPS on `listen.address` and `listen.port`, with a fresh test CA whose
  // server certificate also names `listen.names`.
  static std::unique_ptr<Server> StartHTTPS(const TLSListen& listen);
  // Plain HTTP/1.1 on a unix-domain socket at `socket_path` (which must not
  // exist, or be a socket that is replaced).
  static std::unique_ptr<Server> StartUnix(const std::string& socket_path);

  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>" or "https://<address>:<port>" (an IPv6
  // address in brackets); for a unix socket "http://agent" (the host is not
  // used to connect).
  std::string BaseURL() const;
  uint16_t Port() const;              // 0 for a unix socket
  const std::string& CAFile() const;  // PEM of the CA that signed the server's certificate; empty without TLS
  const std::string& SocketPath() const;

  // Every request for `path` gets `reply` (replacing earlier programming).
  void On(std::string path, Reply reply);
  // Every request for `path` is answered by `handler`.
  void On(std::string path, Handler handler);
  // Requests for `path` get the replies in order; the last one repeats.
  void OnSequence(std::string path, std::vector<Reply> replies);
  // Forgets the programming of `path` (it answers unimplemented again).
  void Forget(const std::string& path);

  // What was received, in arrival order; with a path, only those for it. Only
  // the most recent KeepRequests() requests are kept (10,000 by default).
  std::vector<Received> Requests() const;
  std::vector<Received> Requests(std::string_view path) const;
  // Keeps at most `n` received requests (0: record none, e.g. for benchmarks).
  void KeepRequests(size_t n);
  // Requests received since the start (or ClearRequests), kept or not.
  size_t RequestCount() const;
  // Blocks until RequestCount() >= n or `timeout` passed; true when it is.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // Accepted connections so far (keep-alive reuse shows as fewer of these).
  size_t ConnectionCount() const;

  // Closes the listener and all connections; idempotent.
  void Stop();

  struct Impl;

 protected:
  // Serves on a unix socket, as StartUnix; for servers built on this one.
  struct UnixSocket {
    std::string path;
  };
  explicit Server(const UnixSocket& listen);

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zanthera::fakecontrol
