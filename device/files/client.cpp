/*
 * Carries file requests to the Worker's HTTP service over connections that a dialer supplies:
 * Remote runs a command in an SSH session for each connection, Local joins a socket pair to a
 * server in the same process. Client requests pass through Send, where Checked turns a status of
 * 400 or more into an error; Pipeline builds and checks its requests the same way. JSON reads the
 * reply through before it returns, while Request and Read hand it on as a stream for the caller.
 * Close shuts idle connections first and the transport under them after.
 */
#include "device/files/client.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "core/format.h"
#include "core/json_fold.h"
#include "core/json_record.h"
#include "core/os_error.h"
#include "device/ssh/pinned.h"
#include "platform/net/stream.h"
#include "worker/files/share_page.h"
#include "worker/files/stdio.h"

namespace zanthera::clientfiles {

namespace {

using core::ordered_json;
using core::Result;

constexpr int kSocketBytes = 4 << 20;  // a Local connection's send buffer, as far as the system allows

// Reads at most `limit` bytes of a reply's body.
Result<std::string> ReadUpTo(Reply& r, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // Each read asks for no more than what is left: with a limit of 20000, a full first read of
    // 16384 leaves 3616 for the next. At the limit the loop just stops, so a longer body is cut
    // without an error.
    auto n = r.Read(std::span(buf, std::min(sizeof buf, limit - out.size())));
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

httpclient::Request NewRequest(const std::string& method, const std::string& path, std::optional<Body> body,
                               const std::map<std::string, std::string>& header) {
  httpclient::Request req{.method = method, .target = path};
  // Names are put in one canonical spelling, so a caller may write them in any case.
  for (const auto& [k, v] : header) req.header.Set(CanonicalHeaderKey(k), v);
  if (body) {
    req.body = std::move(body->read);
    req.content_length = body->length;
  }
  return req;
}

// A reply below 400 as it is; one of 400 and above as its failure, with the
// server's own text, else the status line.
Result<std::unique_ptr<Reply>> Checked(std::unique_ptr<Reply> res) {
  if (res->status < 400) return res;
  std::string msg;
  // A body that can't be read, is not a JSON object or has no text under "error" leaves msg empty,
  // and the status line stands in, such as "404 Not Found".
  if (auto text = ReadUpTo(*res, kMaxErrorBody)) {
    if (auto j = core::ParseJSON(*text); j && j->is_object()) {
      constexpr std::string_view kKeys[] = {"error"};
      if (auto f = core::FoldKeys(*j, kKeys, core::UnknownKeys::kIgnore)) {
        auto it = f->find("error");
        if (it != f->end() && it->is_string()) msg = it->get<std::string>();
      }
    }
  }
  if (msg.empty()) msg = fmt::format("{} {}", res->status, res->reason);
  int code = res->status;
  res->Close();
  // The status travels as the error's payload, which is where StatusOf looks for it.
  return core::Fail(core::Err::WithPayload(msg, HTTPStatus{code}));
}

}  // namespace

namespace detail {
core::Seam<void(ssh::Client&)> CloseSSH{[](ssh::Client& c) { c.Close(); }};
}  // namespace detail

// Gives 0 for an error that carries no HTTP status, such as a failed dial.
int StatusOf(const core::Err& err) {
  const HTTPStatus* s = err.Find<HTTPStatus>();
  return s ? s->code : 0;
}

// Explains a failed request by the exit status of the transport command. A shell exits 127 when it
// finds no such command, so that gets its own text; another positive status, say 2, is added to
// the failure. Zero and negative values give nullopt, and the caller keeps the original failure.
std::optional<core::Err> TransportExit(int status, const core::Err& failure) {
  if (status == 127) {
    return core::WrapAs(failure, std::string("the Worker has no `za` command (\"") + kTransportCommand +
                                     "\" exited 127, command not found)");
  }
  if (status > 0) return core::Wrap(failure, fmt::format("\"{}\" on the Worker exited {}", kTransportCommand, status));
  return std::nullopt;
}

const core::Err& ResumeIgnored() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const core::Err& e = *new core::Err("server did not honor resume offset");
  return e;
}

struct Client::Parts {
  std::unique_ptr<httpclient::Client> http;
  // json bounds the whole exchange; streamed bounds the time without progress instead, because a
  // file's transfer may rightly take any length of time.
  httpclient::Timeouts json, streamed;
  std::function<void()> close;  // after the idle connection is closed
  // Close may be called by the owner and is called again by the destructor; the flag makes the
  // second call do nothing.
  std::once_flag closed;
  // Given a request that failed, what the far end said instead (Remote: the
  // exit of the command that was to serve it), or nullopt.
  std::function<std::optional<core::Err>(const core::Context&, const core::Err&)> explain;
};

Client::Client(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Client::~Client() { Close(); }

void Client::Close() {
  std::call_once(parts_->closed, [this] {
    // Must come before the close callback: Local's callback waits for serving tasks that end only
    // once the near ends of their connections are closed.
    parts_->http->CloseIdle();
    if (parts_->close) parts_->close();
  });
}

// Raises the first letter and each letter after a hyphen and lowers the others: "content-TYPE"
// becomes "Content-Type". ASCII only; an empty name stays empty.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper) c = core::ToLowerASCII(c);
    upper = c == '-';
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return workerfiles::escapeQuery(s); }

Result<std::unique_ptr<Reply>> Client::Send(const core::Context& ctx, const std::string& method,
                                            const std::string& path, std::optional<Body> body,
                                            const std::map<std::string, std::string>& header, bool streamed) {
  auto res = parts_->http->Do(ctx, NewRequest(method, path, std::move(body), header),
                              streamed ? parts_->streamed : parts_->json);
  // Asked only when no reply came at all. A reply with an error status is the server's own answer
  // and goes to Checked.
  if (!res && parts_->explain) {
    if (auto said = parts_->explain(ctx, res.error())) return core::Fail(*said);
  }
  if (!res) return core::Fail(res.error());
  return Checked(std::move(*res));
}

// Uses the streamed limits, so a long pipeline is bounded by its progress and not by its total
// time.
Result<std::unique_ptr<Pipeline>> Client::Pipelined(const core::Context& ctx) {
  ZA_ASSIGN_OR_RETURN(auto p, parts_->http->Pipelined(ctx, parts_->streamed));
  return std::make_unique<Pipeline>(std::move(p));
}

Result<void> Pipeline::Send(const std::string& method, const std::string& path, std::optional<Body> body,
                            const std::map<std::string, std::string>& header) {
  return p_->Send(NewRequest(method, path, std::move(body), header));
}

Result<std::unique_ptr<Reply>> Pipeline::Receive() {
  ZA_ASSIGN_OR_RETURN(auto res, p_->Receive());
  return Checked(std::move(res));
}

void Pipeline::Close() { p_->Close(); }

Result<std::unique_ptr<Reply>> Client::Request(const core::Context& ctx, const std::string& method,
                                               const std::string& path, std::optional<Body> body,
                                               const std::map<std::string, std::string>& header) {
  return Send(ctx, method, path, std::move(body), header, /*streamed=*/true);
}

Result<void> Client::JSON(const core::Context& ctx, const std::string& method, const std::string& path,
                          const ordered_json* in, ordered_json* out) {
  std::optional<Body> body;
  if (in != nullptr) {
    // The text and the read position are behind shared pointers, so the reader stays valid after
    // this block and copies of it share one position.
    auto text = std::make_shared<std::string>(core::EncodeJSONCompact(*in));
    auto at = std::make_shared<size_t>(0);
    body = Body{.read = [text, at](std::span<char> buf) -> Result<size_t> {
                  // Hands out the next piece of the text; once *at reaches the size, n is 0, which
                  // marks the end of the body.
                  size_t n = std::min(buf.size(), text->size() - *at);
                  std::copy_n(text->data() + *at, n, buf.data());
                  *at += n;
                  return n;
                },
                .length = static_cast<int64_t>(text->size())};
  }
  ZA_ASSIGN_OR_RETURN(auto res, Send(ctx, method, path, std::move(body), {{"Content-Type", "application/json"}},
                                     /*streamed=*/false));
  // Failures from here on are kept in result instead of returned at once, so that the reply is
  // closed on every path.
  Result<void> result = core::Ok();
  if (out != nullptr) {
    auto text = ReadUpTo(*res, kMaxJSONReply);
    if (!text) {
      result = core::Fail(text.error());
    } else if (auto j = core::ParseJSON(*text); !j) {
      result = core::Fail(j.error());
    } else {
      *out = std::move(*j);
    }
  } else {
    // The body is read to its end even though nobody wants it: a failure midway still becomes the
    // result, and an HTTP/1.1 connection can serve another request only after the reply has been
    // read through.
    char buf[16384];
    for (;;) {
      auto n = res->Read(buf);
      if (!n) {
        result = core::Fail(n.error());
        break;
      }
      if (*n == 0) break;
    }
  }
  res->Close();
  return result;
}

Result<workerfiles::Listing> Client::List(const core::Context& ctx, const std::string& path, bool hidden) {
  ordered_json out;
  ZA_RETURN_IF_ERROR(
      JSON(ctx, "GET", "/v1/list?path=" + QueryEscape(path) + "&hidden=" + (hidden ? "true" : "false"), nullptr, &out));
  return DecodeListing(out);
}

Result<std::unique_ptr<Reply>> Client::Read(const core::Context& ctx, const std::string& path,
                                            const std::string& version, int64_t offset) {
  std::map<std::string, std::string> header;
  // An open-ended range: offset 4096 asks for "bytes=4096-". At offset 0 no range is sent, and the
  // status is not checked for 206.
  if (offset > 0) header["Range"] = fmt::format("bytes={}-", offset);
  ZA_ASSIGN_OR_RETURN(auto res,
                      Request(ctx, "GET", "/v1/read?path=" + QueryEscape(path) + "&version=" + QueryEscape(version),
                              std::nullopt, header));
  // A server that ignores the range answers 200 with the file from its start. A caller appending
  // that to what it already has would corrupt the copy, so it gets ResumeIgnored instead.
  if (offset > 0 && res->status != 206) {
    res->Close();
    return core::Fail(ResumeIgnored());
  }
  return res;
}

namespace {
// Shared by the three ways to make a client. remote_limits sets only the wait for the reply's
// header; the exchange and progress limits hold for local connections too.
std::unique_ptr<Client> NewClient(
    httpclient::Dialer dial, bool remote_limits, std::function<void()> close,
    std::function<std::optional<core::Err>(const core::Context&, const core::Err&)> explain = {}) {
  auto parts = std::make_unique<Client::Parts>();
  parts->close = std::move(close);
  parts->explain = std::move(explain);
  parts->http = std::make_unique<httpclient::Client>(std::move(dial));
  std::chrono::nanoseconds header =
      remote_limits ? std::chrono::nanoseconds(kHeaderTimeout) : std::chrono::nanoseconds(0);
  parts->json = {.header_timeout = header, .exchange_timeout = kExchangeTimeout};
  parts->streamed = {.header_timeout = header, .progress_timeout = kProgressTimeout};
  return std::make_unique<Client>(std::move(parts));
}
}  // namespace

// Leaves close and explain empty, so Close only shuts idle connections and a failed request keeps
// its own error.
std::unique_ptr<Client> OverDialer(httpclient::Dialer dial, bool remote_limits) {
  return NewClient(std::move(dial), remote_limits, {});
}

Result<std::unique_ptr<Client>> Remote(const core::Context& ctx, const clientssh::Target& target) {
  ZA_ASSIGN_OR_RETURN(std::shared_ptr<ssh::Client> ssh, clientssh::DialPinned(ctx, target));
  struct Shared {
    std::shared_ptr<ssh::Client> ssh;
    std::once_flag once;
    void Shutdown() {
      // Both Client::Close and the end of ctx come here, possibly from different threads; the flag
      // lets just one of them close the SSH client.
      std::call_once(once, [this] { detail::CloseSSH(*ssh); });
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->ssh = ssh;
  // The watcher: the end of `ctx` shuts the connection down, at most once
  // with Close.
  auto reg = std::make_shared<core::CancelRegistration>();
  // The last session opened, kept so that a request its stream ended
  // before answering can say how the command ended.
  struct Last {
    std::mutex mu;
    std::shared_ptr<ssh::Channel> channel;  // guarded by mu
  };
  auto last = std::make_shared<Last>();
  auto explain = [last](const core::Context& rctx, const core::Err& failure) -> std::optional<core::Err> {
    std::shared_ptr<ssh::Channel> ch;
    {
      std::lock_guard lock(last->mu);
      // Taken out of last, so one session's exit explains at most one failed request.
      ch = std::exchange(last->channel, nullptr);
    }
    // When the caller's own context has ended, that is the reason for the failure, and the exit
    // status is not asked for.
    if (!ch || rctx.Done()) return std::nullopt;
    // A command that ended reports its status at once; one still running
    // is not the reason.
    auto [wctx, cancel] = core::WithTimeout(rctx, std::chrono::seconds(2));
    // Waits two seconds at most. A wait that fails counts as -1, for which TransportExit returns
    // nullopt.
    auto status = ch->Wait(wctx);
    cancel();
    return TransportExit(status ? *status : -1, failure);
  };
  auto client = NewClient(
      [ssh, last](const core::Context& dctx) -> Result<std::unique_ptr<httpclient::Conn>> {
        ZA_ASSIGN_OR_RETURN(std::shared_ptr<ssh::Channel> ch, ssh->Exec(dctx, kTransportCommand));
        {
          std::lock_guard lock(last->mu);
          last->channel = ch;
        }
        int fd = ch->Fd();
        // The descriptor belongs to the channel and is only lent to the connection. The callback
        // holds a reference to the channel, so the descriptor stays open until the connection is
        // closed.
        return httpclient::BorrowedFdConn(fd, [ch]() mutable -> Result<void> {
          // End the command's input first, so the Worker side sees the end
          // of its stream, then the session.
          (void)::shutdown(ch->Fd(), SHUT_WR);
          ch.reset();
          return core::Ok();
        });
      },
      /*remote_limits=*/true,
      [shared, reg, last] {
        *reg = core::CancelRegistration();
        {
          // Drops the reference held for explain, so that it does not keep the channel alive past
          // Close.
          std::lock_guard lock(last->mu);
          last->channel.reset();
        }
        shared->Shutdown();
      },
      std::move(explain));
  *reg = ctx.OnDone([shared] { shared->Shutdown(); });
  return client;
}

std::unique_ptr<Client> Local(const core::Context& ctx, workerfiles::Store& store) {
  // The serving tasks, which Close waits for (they end once their
  // connection's near end is closed).
  struct Tasks {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // guarded by mu
  };
  // Shared with each serving task's completion handler, which may run after the client is gone.
  auto tasks = std::make_shared<Tasks>();
  httpserver::Handler handler = workerfiles::PrivateHandler(store);
  auto dial = [ctx, tasks, handler](const core::Context&) -> Result<std::unique_ptr<httpclient::Conn>> {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return core::Fail(core::ErrnoErr(errno, "socketpair"));
    }
    // What a sender may have in flight: the most the system allows (a
    // larger value is cut to it), not its default of a few hundred KiB,
    // which makes each MiB of a body several turns of both threads.
    for (int fd : sv) {
      int bytes = kSocketBytes;
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    // ServeStdioAsync gets the bare descriptor, for both input and output. The completion
    // handler's reference keeps it open until serving has ended.
    auto far = std::make_shared<core::UniqueFd>(sv[1]);
    {
      std::lock_guard lock(tasks->mu);
      // Counted before the task is spawned; otherwise Close could see zero while a task was
      // starting.
      ++tasks->running;
    }
    boost::asio::co_spawn(workerfiles::StdioExecutor(), workerfiles::ServeStdioAsync(ctx, far->fd, far->fd, handler),
                          [far, tasks](std::exception_ptr, Result<void>) {
                            far->Close();
                            std::lock_guard lock(tasks->mu);
                            --tasks->running;
                            tasks->cv.notify_all();
                          });
    // The connection owns the near end. Closing it gives the serving task the end of its input,
    // which is how the task finishes.
    return httpclient::FdConn(core::UniqueFd(sv[0]));
  };
  return NewClient(std::move(dial), /*remote_limits=*/false, [tasks] {
    std::unique_lock lock(tasks->mu);
    // Waits until no task is running, but five seconds at most, so a stuck task can't hold up
    // Close for good.
    tasks->cv.wait_for(lock, std::chrono::seconds(5), [&] { return tasks->running == 0; });
  });
}

}  // namespace zanthera::clientfiles
