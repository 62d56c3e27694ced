#pragma once
// Client: the private file API of a file store, whichever side it is on.
//
//   ZA_ASSIGN_OR_RETURN(auto worker, clientfiles::Remote(ctx, target));   // over SSH: "za files transport"
//   auto home = clientfiles::Local(ctx, *store);                          // in process
//   ZA_ASSIGN_OR_RETURN(workerfiles::Listing l, worker->List(ctx, "projects", /*hidden=*/true));
//   ZA_ASSIGN_OR_RETURN(auto file, home->Read(ctx, "a.txt", version, 0));  // file->Read(buf) ...
//   worker->Close();
//
// Every HTTP connection of a Remote client is one SSH session running
// "za files transport" on one SSH connection; of a Local client, a socket
// pair whose far end ServeStdio serves with the store's PrivateHandler.
// One connection at a time: requests from several threads take turns.
// Limits: a Remote reply's head within 180 s of the request; a JSON
// exchange within 300 s; a streamed body (Request, Read) within 300 s of
// its last progress, so files that take longer than that to move still
// move.
//
// Failures of replies with status 400 and above carry the server's "error"
// text (or the status line's code and reason) and an HTTPStatus payload.
//
// Thread-safety: all methods are thread-safe; Close once the caller is done
// with every reply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/err.h"
#include "core/json.h"
#include "core/seam.h"
#include "device/ssh/target.h"
#include "platform/httpclient/client.h"
#include "platform/ssh/client.h"
#include "worker/files/api.h"
#include "worker/files/store.h"

namespace zanthera::clientfiles {

inline constexpr auto kHeaderTimeout = std::chrono::seconds(180);
inline constexpr auto kExchangeTimeout = std::chrono::seconds(300);
inline constexpr auto kProgressTimeout = std::chrono::seconds(300);
inline constexpr size_t kMaxErrorBody = 65536;
inline constexpr size_t kMaxJSONReply = 8 << 20;
inline constexpr char kTransportCommand[] = "za files transport";

// The status of a reply that failed (400 and above).
struct HTTPStatus {
  int code = 0;
};
// The status carried by `err`, or 0.
int StatusOf(const core::Err& err);

// "server did not honor resume offset"
const core::Err& ResumeIgnored();

// A request the connection ended before answering, given how the command
// that served it ended: 127 "the Worker has no `za` command ..." (the
// failure kept as its cause), another status N "\"za files transport\" on
// the Worker exited N: <failure>"; nullopt for 0 or no status (-1).
std::optional<core::Err> TransportExit(int status, const core::Err& failure);

// A request body: `length` bytes from `read` (-1: unknown, sent chunked).
struct Body {
  httpclient::BodySource read;
  int64_t length = -1;
};

using Reply = httpclient::Response;

// Requests written ahead of their replies on a client's one connection
// (HTTP/1.1 pipelining), which hold it until Close: each Receive gives the
// reply to the oldest request not answered yet. Failures are those of
// httpclient::Pipeline, and replies of 400 and above fail as for Request.
//
// Thread-safety: one owner; a reply is closed before the next call.
class Pipeline {
 public:
  // Writes a request as Request would, without waiting for its reply.
  [[nodiscard]] core::Result<void> Send(const std::string& method, const std::string& path, std::optional<Body> body,
                                        const std::map<std::string, std::string>& header);
  // The oldest outstanding request's reply, its body open (the caller
  // closes it).
  [[nodiscard]] core::Result<std::unique_ptr<Reply>> Receive();
  // Gives the connection back: dropped when a request was left unanswered
  // or a reply unread. Idempotent; the destructor closes too.
  void Close();

  explicit Pipeline(std::unique_ptr<httpclient::Pipeline> p) : p_(std::move(p)) {}

 private:
  std::unique_ptr<httpclient::Pipeline> p_;
};

class Client {
 public:
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the idle connection and runs the close action (Remote: the SSH
  // connection, once however often it is asked). Idempotent.
  void Close();

  // Sends `method` to "http://worker" + `path` (which carries its query)
  // with each header set as its only value (names in canonical form). A
  // status below 400 gives the reply with its body open (the caller closes
  // it); one of 400 and above fails as the header says.
  [[nodiscard]] core::Result<std::unique_ptr<Reply>> Request(const core::Context& ctx, const std::string& method,
                                                             const std::string& path, std::optional<Body> body,
                                                             const std::map<std::string, std::string>& header);

  // `in` (when given) as compact JSON, "Content-Type: application/json";
  // the reply decoded into `out` from at most 8 MiB, or read and dropped.
  [[nodiscard]] core::Result<void> JSON(const core::Context& ctx, const std::string& method, const std::string& path,
                                        const core::ordered_json* in, core::ordered_json* out);

  // Takes the connection (waiting for the exchange before) for requests
  // sent ahead of their replies, each with Request's limits.
  [[nodiscard]] core::Result<std::unique_ptr<Pipeline>> Pipelined(const core::Context& ctx);

  [[nodiscard]] core::Result<workerfiles::Listing> List(const core::Context& ctx, const std::string& path, bool hidden);

  // The file's bytes from `offset` (a ranged request for offset > 0, which
  // must be answered 206, else ResumeIgnored()).
  [[nodiscard]] core::Result<std::unique_ptr<Reply>> Read(const core::Context& ctx, const std::string& path,
                                                          const std::string& version, int64_t offset);

  struct Parts;
  explicit Client(std::unique_ptr<Parts> parts);

 private:
  [[nodiscard]] core::Result<std::unique_ptr<Reply>> Send(const core::Context& ctx, const std::string& method,
                                                          const std::string& path, std::optional<Body> body,
                                                          const std::map<std::string, std::string>& header,
                                                          bool streamed);
  std::unique_ptr<Parts> parts_;
};

// The user's Worker over SSH (DialPinned; its failure is returned as it
// is). The client ends with `ctx` too.
[[nodiscard]] core::Result<std::unique_ptr<Client>> Remote(const core::Context& ctx, const clientssh::Target& target);

// `store` (which must outlive the client) in process; its serving tasks end
// with their connections or with `ctx`.
std::unique_ptr<Client> Local(const core::Context& ctx, workerfiles::Store& store);

// A client over connections `dial` opens, with Local's limits: for tests
// that put a stream of their own in between.
std::unique_ptr<Client> OverDialer(httpclient::Dialer dial, bool remote_limits);

// Records as the API writes them; members the record lacks are ignored.
[[nodiscard]] core::Result<workerfiles::Listing> DecodeListing(const core::ordered_json& j);
[[nodiscard]] core::Result<workerfiles::Upload> DecodeUpload(const core::ordered_json& j);

// One JSON request from `read`: at most 65537 bytes; one object whose
// members each match a key of `dest` without regard to case (the decoder's
// error otherwise: malformed, cut short, "json: unknown field ..."); then
// only white space, else "unexpected request data".
[[nodiscard]] core::Result<void> DecodeRequest(const httpclient::BodySource& read, workerfiles::RequestRecord& dest);

// Whether `endpoint` may be relayed to the API: at most 8192 bytes, no CR,
// LF or NUL, an absolute path without scheme, whose decoded path is the
// list, mkdir, rename, shares, publish or uploads route, an upload (48
// bytes) alone, or a share (48 bytes) with nothing, "/revoke" or "/pin"
// after it.
bool ValidEndpoint(std::string_view endpoint);

// The query component escape ("a b/c" → "a+b%2Fc").
std::string QueryEscape(std::string_view s);
// "content-type" → "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

namespace detail {
// Closes a Remote client's SSH connection (tests count the calls).
extern core::Seam<void(ssh::Client&)> CloseSSH;
}  // namespace detail

}  // namespace zanthera::clientfiles
