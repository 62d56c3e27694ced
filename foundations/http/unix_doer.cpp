/*
 * Runs one HTTP/1.1 exchange over a fresh non-blocking unix socket. The doer builds a Waiter for
 * the call; Exchange validates the request, connects, sends head and body, then hands the socket
 * to a Reader that parses the reply. Waiting for the socket goes through Waiter::Await, so
 * cancellation and the deadline can end a wait at each stage. Reader and Waiter borrow what they
 * work on and must not outlive the call.
 */
#include "foundations/http/unix_doer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "core/unique_fd.h"

namespace zanthera::http {

namespace {

// 64 * 1048576 = 67108864 bytes. It bounds the declared length, the decoded chunks and the raw
// buffer, so the memory for one reply stays limited.
constexpr size_t kMaxReply = 64 << 20;

// The wait of one exchange: its Context, and its own deadline on the
// steady clock.
class Waiter {
 public:
  Waiter(const core::Context& ctx, std::chrono::nanoseconds timeout) : ctx_(ctx) {
    if (timeout > std::chrono::nanoseconds::zero()) deadline_ = std::chrono::steady_clock::now() + timeout;
    int p[2];
    // Poll cannot watch a Context, so cancellation is turned into a byte in this pipe. Without a
    // pipe the exchange still works: Await wakes at least once a second and asks the Context.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_r_ = core::UniqueFd(p[0]);
      wake_w_ = core::UniqueFd(p[1]);
      reg_ = ctx_.OnDone([fd = wake_w_.fd] { (void)!::write(fd, "x", 1); });
    }
  }
  std::optional<core::Err> Ended() const {
    if (auto done = ctx_.Err()) return done;
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return core::DeadlineExceeded();
    return std::nullopt;
  }
  // Until `fd` is ready for `events`; the failure when the exchange ended.
  core::Result<void> Await(int fd, short events) const {
    while (true) {
      if (auto e = Ended()) return core::Fail(*e);
      int wait_ms = 1000;
      if (deadline_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        // The cast drops fractions, so 0.4 ms left would become 0 and the loop would spin; adding
        // 1 makes it sleep 1 ms. 2500 ms left is capped at 1000, and the lower bound matters
        // because a negative value makes poll wait forever.
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
      }
      pollfd fds[2] = {{fd, events, 0}, {wake_r_.fd, POLLIN, 0}};
      int n = ::poll(fds, wake_r_.fd >= 0 ? 2 : 1, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(core::ErrnoErr(errno, "poll"));
      // Errors and hang-ups count as ready too, for poll reports them unasked; the caller's next
      // socket call then shows which it was.
      if (fds[0].revents != 0) return core::Ok();
    }
  }

 private:
  const core::Context& ctx_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  core::UniqueFd wake_r_, wake_w_;
  // Declared after the pipe ends so that it is destroyed before them: its callback holds the raw
  // write descriptor, which must stay open while the callback can run.
  core::CancelRegistration reg_;
};

struct Url {
  std::string host, target;
};

// After the scheme, agent/a/b gives host agent and target /a/b; a bare agent gives target /, since
// the request line needs a non-empty one.
core::Result<Url> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return core::Fail("unsupported protocol scheme");
  std::string_view rest = url.substr(kScheme.size());
  auto slash = rest.find('/');
  Url u{std::string(rest.substr(0, slash)), slash == std::string_view::npos ? "/" : std::string(rest.substr(slash))};
  if (u.host.empty()) return core::Fail("no host in request URL");
  return u;
}

bool ValidHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The reply as it arrives: the head, then the body by its framing.
class Reader {
 public:
  Reader(int fd, const Waiter& wait) : fd_(fd), wait_(wait) {}

  core::Result<HttpResponse> Read() {
    HttpResponse reply;
    ZA_ASSIGN_OR_RETURN(std::string status_line, Line());
    // "HTTP/1.1 200 OK"
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
      return core::Fail("malformed HTTP response " + core::Quote(status_line));
    }
    // Bytes 0 to 7 hold the version and byte 8 the space, so the code is at 9 to 11; the minimum
    // length of 12 keeps substr in range.
    auto code = core::ParseDecimal<int>(std::string_view(status_line).substr(9, 3));
    if (!code) return core::Fail("malformed HTTP status code " + core::Quote(status_line.substr(9, 3)));
    reply.status = *code;
    while (true) {
      ZA_ASSIGN_OR_RETURN(std::string line, Line());
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) return core::Fail("malformed MIME header line: " + line);
      reply.headers.Add(line.substr(0, colon), std::string(core::TrimSpace(std::string_view(line).substr(colon + 1))));
    }
    // Chunked wins over Content-Length when both are present, as HTTP requires. With neither, the
    // body runs until the server closes.
    if (core::ToLowerASCII(reply.headers.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
      ZA_ASSIGN_OR_RETURN(reply.body, Chunked());
    } else if (reply.headers.Has("Content-Length")) {
      auto n = core::ParseDecimal<uint64_t>(core::TrimSpace(reply.headers.Get("Content-Length")));
      if (!n) return core::Fail("bad Content-Length " + core::Quote(reply.headers.Get("Content-Length")));
      if (*n > kMaxReply) return core::Fail("reply body is larger than 64 MiB");
      ZA_ASSIGN_OR_RETURN(reply.body, Exactly(static_cast<size_t>(*n)));
    } else {
      ZA_ASSIGN_OR_RETURN(reply.body, ToEnd());
    }
    return reply;
  }

 private:
  // More bytes into the buffer; false at the end of the stream.
  core::Result<bool> Fill() {
    // Consumed bytes stay in buf_, so this limit counts head and chunk framing as well as body. It
    // is tested before reading, so the buffer may pass it by at most one 16384-byte read.
    if (buf_.size() > kMaxReply) return core::Fail("reply is larger than 64 MiB");
    ZA_RETURN_IF_ERROR(wait_.Await(fd_, POLLIN));
    char chunk[16384];
    while (true) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // True with nothing added: callers loop, find their data still short and come back to Await.
      if (n < 0 && errno == EAGAIN) return true;
      if (n < 0) return core::Fail(core::ErrnoErr(errno, "read unix", ""));
      if (n == 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }
  core::Result<std::string> Line() {
    while (true) {
      auto end = buf_.find("\r\n", pos_);
      if (end != std::string::npos) {
        std::string line = buf_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return line;
      }
      ZA_ASSIGN_OR_RETURN(bool more, Fill());
      if (!more) return core::Fail("unexpected EOF");
    }
  }
  core::Result<std::string> Exactly(size_t n) {
    while (buf_.size() - pos_ < n) {
      ZA_ASSIGN_OR_RETURN(bool more, Fill());
      if (!more) return core::Fail("unexpected EOF");
    }
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  core::Result<std::string> ToEnd() {
    while (true) {
      ZA_ASSIGN_OR_RETURN(bool more, Fill());
      if (!more) break;
    }
    std::string out = buf_.substr(pos_);
    pos_ = buf_.size();
    return out;
  }
  core::Result<std::string> Chunked() {
    std::string body;
    while (true) {
      ZA_ASSIGN_OR_RETURN(std::string size_line, Line());
      // Chunk extensions after ';' are cut off: "1a;x=y" reads as hex 1a, 26 bytes. from_chars
      // must use up the whole text, so "1g" is refused.
      std::string_view hex = core::TrimSpace(std::string_view(size_line).substr(0, size_line.find(';')));
      size_t size = 0;
      auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
      if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) {
        return core::Fail("malformed chunked encoding");
      }
      // The size is tested alone first so that the sum cannot overflow on a huge value.
      if (size > kMaxReply || body.size() + size > kMaxReply) return core::Fail("reply body is larger than 64 MiB");
      if (size == 0) {
        while (true) {  // trailers, then the blank line
          ZA_ASSIGN_OR_RETURN(std::string trailer, Line());
          if (trailer.empty()) return body;
        }
      }
      ZA_ASSIGN_OR_RETURN(std::string data, Exactly(size));
      body += data;
      ZA_ASSIGN_OR_RETURN(std::string crlf, Exactly(2));
      if (crlf != "\r\n") return core::Fail("malformed chunked encoding");
    }
  }

  int fd_;
  const Waiter& wait_;
  std::string buf_;
  size_t pos_ = 0;
};

core::Result<HttpResponse> Exchange(const std::string& socket, const Waiter& wait, const HttpRequest& req) {
  ZA_ASSIGN_OR_RETURN(Url url, ParseUrl(req.url));
  for (const auto& [name, value] : req.headers) {
    bool bad_name = name.empty() || name.find_first_of(": \t") != std::string::npos;
    if (bad_name || !ValidHeaderText(name) || !ValidHeaderText(value)) {
      return core::Fail("invalid header field " + core::Quote(name));
    }
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating NUL that the copy includes.
  if (socket.size() >= sizeof addr.sun_path) return core::Fail(core::ErrnoErr(ENAMETOOLONG, "dial unix", socket));
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) return core::Fail(core::ErrnoErr(errno, "dial unix", socket));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) return core::Fail(core::ErrnoErr(errno, "dial unix", socket));
    ZA_RETURN_IF_ERROR(wait.Await(fd.fd, POLLOUT));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return core::Fail(core::ErrnoErr(so_error, "dial unix", socket));
  }

  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, url.target, url.host);
  for (const auto& [name, value] : req.headers) {
    std::string lower = core::ToLowerASCII(name);
    // These three are written by this function, so the caller's copies are dropped, in any letter
    // case, to keep them from appearing twice.
    if (lower == "host" || lower == "content-length" || lower == "connection") continue;
    head += name + ": " + value + "\r\n";
  }
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", req.body.size());
  std::string out = head + req.body;
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // kills the process. A send may take only part: if 60000 of 100000 bytes go, the next starts
    // at offset 60000.
    ssize_t n = ::send(fd.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      ZA_RETURN_IF_ERROR(wait.Await(fd.fd, POLLOUT));
      continue;
    }
    if (n < 0) return core::Fail(core::ErrnoErr(errno, "write unix", socket));
    sent += static_cast<size_t>(n);
  }
  Reader reader(fd.fd, wait);
  return reader.Read();
}

}  // namespace

HttpDoer NewUnixSocketDoer(std::string socket, std::chrono::nanoseconds timeout) {
  return [socket = std::move(socket), timeout](const core::Context& ctx,
                                               const HttpRequest& req) -> core::Result<HttpResponse> {
    // The deadline starts here, per call, and covers connect, send and read together.
    Waiter wait(ctx, timeout);
    auto reply = Exchange(socket, wait, req);
    if (reply) return reply;
    std::string prefix = fmt::format("{} {}", core::ToLowerASCII(req.method), req.url);
    return core::Fail(core::WrapAs(reply.error(), prefix + ": " + reply.error().Message()));
  };
}

}  // namespace zanthera::http
