#include "platform/httpserver/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "core/format.h"
#include "core/log.h"
#include "core/os_error.h"
#include "platform/httpserver/content.h"
#include "platform/httpserver/http2.h"
#include "platform/net/acceptor.h"
#include "platform/net/errors.h"
#include "platform/net/tls.h"

namespace zanthera::httpserver {

namespace {

namespace http = boost::beast::http;
using core::Result;

constexpr size_t kReadChunk = 32 << 10;
// A body's reader that wants more than a piece gets up to this much from one
// read of the connection: a few calls per MiB instead of one per 32 KiB.
// The buffer is kept from request to request while the next one is already
// buffered (pipelined uploads), and given back when the connection waits.
constexpr size_t kBodyReadChunk = 256 << 10;
constexpr size_t kSmallReply = 4096;        // replies up to this size get a Content-Length
constexpr int64_t kDrainLimit = 256 << 10;  // unread body the next request may wait behind
constexpr auto kLinger = std::chrono::milliseconds(500);
// Memory is given back to the system each time a server that had at least
// this many connections at once is down to half of them.
constexpr size_t kTrimAfterPeak = 256;
// Descriptors the connection cap leaves to the rest of the process.
constexpr size_t kSpareFiles = 64;

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool CleanField(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Closes the stream when a phase (waiting for a request, reading its head)
// outlasts its limit. Arm and Disarm from the connection's coroutine; the
// timer's handler may run on any thread of the executor.
struct Watchdog {
  explicit Watchdog(asio::any_io_executor ex, net::Stream* s) : timer(ex), stream(s) {}
  asio::steady_timer timer;
  std::mutex mu;
  net::Stream* stream;  // guarded by mu; null once the connection is done
  uint64_t generation = 0;

  static void Arm(const std::shared_ptr<Watchdog>& w, std::chrono::nanoseconds d) {
    uint64_t gen;
    {
      std::lock_guard lock(w->mu);
      gen = ++w->generation;
    }
    if (d.count() <= 0) return;
    w->timer.expires_after(d);
    w->timer.async_wait([w, gen](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(w->mu);
      if (w->stream != nullptr && w->generation == gen) w->stream->Close();
    });
  }
  void Disarm() {
    std::lock_guard lock(mu);
    ++generation;
  }
  void Done() {
    std::lock_guard lock(mu);
    stream = nullptr;
    ++generation;
    timer.cancel();
  }
};

// What the kernel socket `k` has waiting (a piece at most), appended to
// `buf` without waiting: the count, 0 at the peer's end, EAGAIN when
// nothing is there.
Result<size_t> ReadWaiting(net::Stream& k, std::string& buf) {
  std::array<std::byte, kReadChunk> piece;
  auto n = k.ReadNow(piece);
  if (n && *n > 0) buf.append(reinterpret_cast<const char*>(piece.data()), *n);
  return n;
}

// The bytes read from the connection and not yet parsed.
struct Input {
  net::Stream& s;
  std::string buf;
  size_t pos = 0;

  size_t Avail() const { return buf.size() - pos; }
  const char* Data() const { return buf.data() + pos; }
  void Consume(size_t n) {
    pos += n;
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
  }
  // Gives the buffer back (nothing may be buffered): a connection that
  // waits for its next request holds none.
  void Release() { std::string().swap(buf); }
  // Reads more, up to `want` (within a piece and kBodyReadChunk); 0 at the
  // peer's end. With nothing buffered, a kernel socket is first waited on,
  // so that no buffer is held before bytes come.
  asio::awaitable<Result<size_t>> Fill(size_t want = kReadChunk) {
    if (Avail() == 0 && buf.capacity() < kReadChunk) {  // given back (or never taken)
      if (net::Stream* k = s.KernelSocket()) {
        // What comes first is read through the thread's stack and kept at
        // its size: a short request, or the peer's end, takes no piece. The
        // socket is tried before it is waited on: a wait for readability
        // that follows one which already saw the peer's end never ends.
        for (;;) {
          auto got = ReadWaiting(*k, buf);
          if (got || !core::IsErrno(got.error(), EAGAIN)) co_return got;
          auto ready = co_await k->WaitReadable();
          if (!ready) co_return core::Fail(ready.error());
        }
      }
    }
    if (pos > 0 && pos > buf.size() / 2) {
      buf.erase(0, pos);
      pos = 0;
    }
    const size_t chunk = std::clamp(want, kReadChunk, kBodyReadChunk);
    size_t old = buf.size();
    buf.resize(old + chunk);
    auto n = co_await s.ReadSome(std::as_writable_bytes(std::span(buf.data() + old, chunk)));
    buf.resize(old + (n ? *n : 0));
    co_return n;
  }
};

// On a kernel socket the bytes go out on the caller's thread while the
// socket takes them, and only a full socket waits (each wait within the
// write timeout): a Write would hop to the socket's strand and back for
// every piece even when the socket has room. The connection writes one
// piece at a time, so nothing overlaps the moves.
asio::awaitable<Result<void>> WriteAll(net::Stream& s, std::string_view data) {
  net::Stream* k = s.KernelSocket();
  if (k == nullptr) co_return co_await s.Write(std::as_bytes(std::span(data.data(), data.size())));
  while (!data.empty()) {
    auto n = k->TryWrite(std::as_bytes(std::span(data.data(), data.size())));
    if (!n) co_return core::Fail(n.error());
    data.remove_prefix(*n);
    if (*n == 0) {
      auto ready = co_await k->WaitWritable();
      if (!ready) co_return ready;
    }
  }
  co_return core::Ok();
}

class Body final : public RequestBody {
 public:
  Body(Input& in, http::request_parser<http::buffer_body>& p, int64_t declared, bool expect_continue,
       std::chrono::nanoseconds read_timeout, size_t max_line)
      : in_(in),
        p_(p),
        declared_(declared),
        expect_continue_(expect_continue),
        read_timeout_(read_timeout),
        max_line_(max_line) {}

  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    if (failed_) co_return core::Fail(*failed_);
    if (p_.is_done()) co_return size_t{0};
    if (buf.empty()) co_return core::Fail("read: empty buffer");
    if (limit_ >= 0 && declared_ > limit_) co_return Failed(BodyTooLarge(), true);
    size_t want = buf.size();
    if (limit_ >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), limit_ - read_ + 1));
    if (expect_continue_ && continue_ != nullptr) {
      expect_continue_ = false;
      if (!*continue_) {
        auto w = co_await WriteAll(in_.s, "HTTP/1.1 100 Continue\r\n\r\n");
        if (!w) co_return Failed(w.error(), false);
      }
    }
    size_t n = 0;
    for (;;) {
      if (in_.Avail() > 0) {
        p_.get().body().data = buf.data();
        p_.get().body().size = want;
        p_.get().body().more = true;
        boost::beast::error_code ec;
        size_t used = p_.put(asio::buffer(in_.Data(), in_.Avail()), ec);
        in_.Consume(used);
        n = want - p_.get().body().size;
        if (ec == http::error::need_buffer) ec = {};
        if (ec && ec != http::error::need_more) co_return Failed(core::Err("malformed request body"), true);
        if (n > 0 || p_.is_done()) break;
        if (used > 0 && !ec) continue;
        // The parser waits for the end of a chunk line or of the trailers:
        // those are bounded like a head, not buffered for as long as they come.
        if (in_.Avail() > max_line_ + kReadChunk) co_return Failed(core::Err("malformed request body"), true);
      }
      if (deadline_) {
        const auto left = *deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) co_return Failed(net::Timeout(), true);
        in_.s.SetReadTimeout(read_timeout_.count() > 0 ? std::min<std::chrono::nanoseconds>(left, read_timeout_)
                                                       : left);
      }
      auto r = co_await in_.Fill(want);
      if (deadline_) in_.s.SetReadTimeout(read_timeout_);
      if (!r) co_return Failed(r.error(), true);
      if (*r == 0) co_return Failed(net::UnexpectedEndOfStream(), true);
    }
    read_ += static_cast<int64_t>(n);
    if (limit_ >= 0 && read_ > limit_) co_return Failed(BodyTooLarge(), true);
    co_return n;
  }

  void SetLimit(int64_t max) override { limit_ = read_ + std::max<int64_t>(max, 0); }
  void SetDeadline(std::chrono::steady_clock::time_point deadline) override { deadline_ = deadline; }

  bool Broken() const { return failed_.has_value(); }
  void SetContinueSent(const bool* sent) { continue_ = sent; }

 private:
  core::Result<size_t> Failed(const core::Err& e, bool keep) {
    if (keep) failed_ = e;
    return core::Fail(e);
  }

  Input& in_;
  http::request_parser<http::buffer_body>& p_;
  int64_t declared_;
  bool expect_continue_;
  const bool* continue_ = nullptr;  // the reply's head already went out
  int64_t read_ = 0;
  int64_t limit_ = -1;
  std::chrono::nanoseconds read_timeout_;  // the server's, restored after a bounded read
  size_t max_line_;                        // unparsed bytes the body may hold: the head limit
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<core::Err> failed_;
};

class Writer final : public ResponseWriter {
 public:
  Writer(net::Stream& s, const Request& r) : s_(s), head_only_(r.method == "HEAD"), version_(r.version) {}

  Header& Head() override { return head_; }
  void WriteHeader(int status) override {
    if (status_ == 0 && !sent_) status_ = status;
  }
  asio::awaitable<Result<void>> Write(std::span<const char> data) override {
    if (failed_) co_return core::Fail(*failed_);
    if (!sent_) {
      if (pending_.size() + data.size() <= kSmallReply && !head_.Has("Content-Length")) {
        pending_.append(data.data(), data.size());
        co_return core::Ok();
      }
      auto h = co_await SendHead(false);
      if (!h) co_return h;
    }
    co_return co_await SendBody(data);
  }
  asio::awaitable<Result<void>> Flush() override {
    if (sent_) co_return core::Ok();
    co_return co_await SendHead(false);
  }
  // A body of declared length over a plain kernel socket goes from the
  // file to the socket in the kernel; anything else is read and written.
  asio::awaitable<Result<void>> WriteFile(int fd, int64_t offset, int64_t n, std::span<char> scratch) override {
    if (failed_) co_return core::Fail(*failed_);
    if (!sent_) {
      auto h = co_await SendHead(false);
      if (!h) co_return h;
    }
    net::Stream* k = s_.KernelSocket();
    if (k == nullptr || chunked_ || declared_ < 0 || !BodyAllowed() || head_only_ || n <= 0) {
      co_return co_await ResponseWriter::WriteFile(fd, offset, n, scratch);
    }
    if (written_ + n > declared_) {
      close_ = true;
      co_return core::Fail("http: wrote more than the declared Content-Length");
    }
    auto w = co_await k->SendFile(fd, offset, static_cast<size_t>(n));
    if (!w) co_return Broke(w.error());
    written_ += n;
    co_return core::Ok();
  }
  bool Sent() const override { return sent_; }
  void CloseAfter() override { close_ = true; }
  void Abort() override {
    aborted_ = true;
    close_ = true;
  }

  // Ends the reply: the head when none went out, the buffered body, the
  // last chunk. An aborted reply gets none of them.
  asio::awaitable<Result<void>> Finish() {
    if (failed_) co_return core::Fail(*failed_);
    if (aborted_) co_return core::Ok();
    if (!sent_) co_return co_await SendHead(true);
    if (chunked_ && !head_only_) {
      auto w = co_await WriteAll(s_, "0\r\n\r\n");
      if (!w) co_return Broke(w.error());
    }
    if (declared_ >= 0 && written_ < declared_ && BodyAllowed() && !head_only_) close_ = true;
    co_return core::Ok();
  }

  bool Close() const { return close_; }
  const bool* SentFlag() const { return &sent_; }

 private:
  bool BodyAllowed() const {
    int st = status_ == 0 ? 200 : status_;
    return !(st < 200 || st == 204 || st == 304);
  }

  asio::awaitable<Result<void>> SendHead(bool final) {
    if (status_ == 0) status_ = 200;
    sent_ = true;
    const bool body = BodyAllowed();
    std::string cl = head_.Get("Content-Length");
    if (!body) {
      if (status_ != 304) head_.Del("Content-Length");
      head_.Del("Transfer-Encoding");
    } else if (!cl.empty()) {
      int64_t v = -1;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec != std::errc() || p != cl.data() + cl.size() || v < 0) {
        head_.Del("Content-Length");
      } else {
        declared_ = v;
      }
    }
    if (body && declared_ < 0) {
      if (final) {
        if (!head_only_ || !pending_.empty()) head_.Set("Content-Length", std::to_string(pending_.size()));
        declared_ = static_cast<int64_t>(pending_.size());
      } else if (version_ >= 11) {
        chunked_ = true;
        head_.Set("Transfer-Encoding", "chunked");
      } else {
        close_ = true;  // the body runs to the end of the connection
      }
    }
    if (close_) head_.Set("Connection", "close");
    if (!head_.Has("Date")) head_.Set("Date", FormatHTTPDate(std::time(nullptr)));
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& [k, v] : head_.Fields()) {
      if (k.empty() || !CleanField(k) || !CleanField(v)) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    if (!pending_.empty()) {
      if (body && !head_only_) {
        if (chunked_) {
          out += fmt::format("{:x}\r\n", pending_.size());
          out += pending_;
          out += "\r\n";
        } else {
          out += pending_;
        }
        written_ += static_cast<int64_t>(pending_.size());
      }
      pending_.clear();
    }
    auto w = co_await WriteAll(s_, out);
    if (!w) co_return Broke(w.error());
    co_return core::Ok();
  }

  asio::awaitable<Result<void>> SendBody(std::span<const char> data) {
    if (!BodyAllowed() || head_only_ || data.empty()) co_return core::Ok();
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      close_ = true;
      co_return core::Fail("http: wrote more than the declared Content-Length");
    }
    Result<void> w;
    if (chunked_) {
      std::string size = fmt::format("{:x}\r\n", data.size());
      w = co_await WriteAll(s_, size);
      if (w) w = co_await WriteAll(s_, std::string_view(data.data(), data.size()));
      if (w) w = co_await WriteAll(s_, "\r\n");
    } else {
      w = co_await WriteAll(s_, std::string_view(data.data(), data.size()));
    }
    if (!w) co_return Broke(w.error());
    written_ += static_cast<int64_t>(data.size());
    co_return core::Ok();
  }

  Result<void> Broke(const core::Err& e) {
    failed_ = e;
    close_ = true;
    return core::Fail(e);
  }

  net::Stream& s_;
  Header head_;
  int status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool aborted_ = false;
  bool head_only_;
  int version_;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  std::optional<core::Err> failed_;
};

void SplitTarget(const std::string& target, std::string& path, std::string& query) {
  std::string_view t = target;
  if (!t.starts_with("/")) {
    // Absolute form: the path starts after the authority.
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  size_t q = t.find('?');
  path = std::string(t.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
}

// Whether a request's head may be served as it stands (0), else the status
// that refuses it. A request whose body length the server and a proxy in
// front might read differently is refused, never guessed at: a
// Transfer-Encoding on HTTP/1.0, one whose last coding is not chunked (its
// body would otherwise be read as empty and run as the next request), a
// coding we do not decode (501); and, as RFC 9112 asks, an HTTP/1.1
// request without exactly one Host field. `folded`: the head had a line
// continued on the next (obs-fold).
int HeadVerdict(const Request& req, bool folded) {
  if (folded) return 400;
  std::vector<std::string> codings;
  bool has_te = false;
  for (const auto& v : req.header.Values("Transfer-Encoding")) {
    has_te = true;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view c = core::TrimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (c.empty()) continue;
      std::string lower(c);
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      codings.push_back(std::move(lower));
    }
  }
  if (has_te) {
    if (req.version < 11 || codings.empty()) return 400;
    for (const auto& c : codings) {
      if (c != "chunked" && c != "gzip" && c != "x-gzip" && c != "deflate" && c != "compress" && c != "x-compress") {
        return 501;
      }
    }
    if (codings.back() != "chunked") return 400;
    if (codings.size() > 1) return std::count(codings.begin(), codings.end(), "chunked") > 1 ? 400 : 501;
  }
  if (req.version >= 11 && req.header.Values("Host").size() != 1) return 400;
  return 0;
}

// The authority of an absolute-form target ("http://a.example:8080/x"
// gives "a.example:8080"); nothing for any other form.
std::optional<std::string> TargetAuthority(std::string_view t) {
  if (t.starts_with("/")) return std::nullopt;
  size_t scheme = t.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = t.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// True when the head bytes `data` (following `prev`, the last byte before
// them) hold a field line that continues on the next line.
bool HasObsFold(char prev, std::string_view data) {
  for (char c : data) {
    if (prev == '\n' && (c == ' ' || c == '\t')) return true;
    prev = c;
  }
  return false;
}

asio::awaitable<void> Reject(net::Stream& s, int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      text, text.size(), text);
  (void)co_await WriteAll(s, out);  // the connection closes either way
}

// Waits until a kernel socket has bytes (or its end), within `limit`
// (zero: none) and while `ctx` lasts; false when it will never have any. A
// connection that has sent nothing waits here, in a frame far smaller than
// ServeConn's, which starts once there is something to parse.
asio::awaitable<bool> FirstBytes(const core::Context& ctx, net::Stream& s, std::chrono::nanoseconds limit) {
  net::Stream* k = s.KernelSocket();
  if (k == nullptr) co_return true;
  auto on_done = ctx.OnDone([&s] { s.Close(); });
  // The limit is a watchdog's, as for the head.
  auto watchdog = std::make_shared<Watchdog>(co_await asio::this_coro::executor, &s);
  Watchdog::Arm(watchdog, limit);
  auto ready = co_await k->WaitReadable();
  watchdog->Done();
  co_return ready.has_value();
}

// Reads the rest of `body` away; false when that failed. A coroutine of
// its own: its buffer is in the connection's frame only while it runs.
asio::awaitable<bool> Drain(RequestBody& body) {
  std::array<char, 8192> scratch;
  for (;;) {
    auto n = co_await body.Read(scratch);
    if (!n) co_return false;
    if (*n == 0) co_return true;
  }
}

// After the last reply: our writing ends, and what the peer still sends is
// read (briefly) so that a close does not reset the reply away.
asio::awaitable<void> Linger(net::Stream& s) {
  if (!co_await s.CloseWrite()) co_return;
  auto until = std::chrono::steady_clock::now() + kLinger;
  std::array<std::byte, 4096> scratch;
  int64_t left = kDrainLimit;
  while (left > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    s.SetReadTimeout(until - now);
    auto n = co_await s.ReadSome(scratch);
    if (!n || *n == 0) break;
    left -= static_cast<int64_t>(*n);
  }
}

}  // namespace

asio::awaitable<Result<void>> ServeConn(core::Context ctx, net::Stream& stream, Handler handler, Options options,
                                        std::atomic<bool>* idle) {
  auto ex = co_await asio::this_coro::executor;
  auto watchdog = std::make_shared<Watchdog>(ex, &stream);
  auto on_done = ctx.OnDone([&stream] { stream.Close(); });
  Input in{stream};
  Result<void> result = core::Ok();
  bool first = true;
  for (;;) {
    http::request_parser<http::buffer_body> p;
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Waiting for the next request, then for the rest of its head.
    Watchdog::Arm(watchdog, first ? options.read_header_timeout : options.idle_timeout);
    bool started = in.Avail() > 0;
    if (started) Watchdog::Arm(watchdog, options.read_header_timeout);
    if (!started) {
      in.Release();
      if (idle != nullptr) idle->store(true);
    }
    bool ended = false, bad = false, too_big = false, folded = false;
    char prev = 0;  // the head's last byte parsed
    for (;;) {
      if (in.Avail() > 0) {
        boost::beast::error_code ec;
        size_t used = p.put(asio::buffer(in.Data(), in.Avail()), ec);
        if (used > 0) {
          // The request line starts the head: a space after its line end
          // can only be a folded field.
          if (HasObsFold(prev, std::string_view(in.Data(), used))) folded = true;
          prev = in.Data()[used - 1];
        }
        in.Consume(used);
        if (!ec && p.is_header_done()) break;
        if (ec == http::error::header_limit) {
          too_big = true;
          break;
        }
        if (ec && ec != http::error::need_more) {
          bad = true;
          break;
        }
        if (in.Avail() > options.max_header_bytes + kReadChunk) {
          too_big = true;
          break;
        }
      }
      auto n = co_await in.Fill();
      if (!n) {
        ended = true;
        if (!n.error().Is(core::NetClosed()) && started) result = core::Fail(n.error());
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      if (!started) {
        started = true;
        if (idle != nullptr) idle->store(false);
        Watchdog::Arm(watchdog, options.read_header_timeout);
      }
    }
    watchdog->Disarm();
    first = false;
    if (ended) break;
    if (bad || too_big) {
      co_await Reject(stream, too_big ? 431 : 400);
      co_await Linger(stream);
      break;
    }

    auto& msg = p.get();
    Request req;
    req.method = std::string(View(msg.method_string()));
    req.target = std::string(View(msg.target()));
    req.version = static_cast<int>(msg.version());
    for (const auto& f : msg) req.header.Add(View(f.name_string()), View(f.value()));
    SplitTarget(req.target, req.path, req.query);
    // The host of an absolute-form target is the request's, whatever its
    // Host field says.
    const auto authority = TargetAuthority(req.target);
    if (int verdict = HeadVerdict(req, folded); verdict != 0 || (authority && authority->empty())) {
      co_await Reject(stream, verdict != 0 ? verdict : 400);
      co_await Linger(stream);
      break;
    }
    if (authority) req.header.Set("Host", *authority);
    if (p.chunked()) {
      req.content_length = -1;
    } else if (auto cl = p.content_length()) {
      req.content_length = static_cast<int64_t>(std::min<std::uint64_t>(*cl, INT64_MAX));
    }
    req.remote_addr = stream.RemoteAddr();
    req.tls = dynamic_cast<const net::TLSStream*>(&stream) != nullptr;
    req.executor = ex;
    auto [rctx, rcancel] = core::WithCancel(ctx);
    req.ctx = rctx;
    const bool expect = EqualFold(req.header.Get("Expect"), "100-continue") && req.version >= 11;
    Body body(in, p, p.chunked() ? -1 : req.content_length, expect, options.read_timeout, options.max_header_bytes);
    req.body = &body;
    Writer w(stream, req);
    body.SetContinueSent(w.SentFlag());
    if (options.read_timeout.count() > 0) stream.SetReadTimeout(options.read_timeout);
    if (options.write_timeout.count() > 0) stream.SetWriteTimeout(options.write_timeout);
    if (!p.keep_alive()) w.CloseAfter();

    co_await handler(req, w);
    auto fin = co_await w.Finish();
    rcancel();
    if (!fin) break;
    bool close = w.Close() || body.Broken();
    if (!close && !p.is_done()) {
      // The handler left part of the body: read it away when it is short.
      body.SetLimit(kDrainLimit);
      // The peer may stop in mid-body: it gets the idle time to finish it.
      if (options.idle_timeout.count() > 0) {
        body.SetDeadline(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.idle_timeout));
      }
      if (!co_await Drain(body)) close = true;
    }
    stream.SetReadTimeout(std::chrono::nanoseconds(0));
    if (close) {
      co_await Linger(stream);
      break;
    }
  }
  watchdog->Done();
  co_return result;
}

// One connection as the server sees it: whether it waits for a request
// (and may be closed to make room) and how to end it.
struct ServedConn {
  std::atomic<bool> idle{true};
  std::function<void()> cancel;  // ends the connection's context, which closes its stream
};

struct Server::Impl {
  Impl(asio::any_io_executor ex, std::unique_ptr<net::Listener> l, Handler h, Options o)
      : acceptor(ex, std::move(l), [this](std::unique_ptr<net::Stream> s) { return Serve(std::move(s)); }),
        handler(std::move(h)),
        options(o) {
    std::tie(ctx, cancel) = core::WithCancel(core::Background());
    // Past the open-file limit accepts fail before the cap is reached, and
    // no room is made: the cap stays below it.
    if (rlimit lim{};
        options.max_connections > 0 && ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      const size_t most = lim.rlim_cur > kSpareFiles * 2 ? lim.rlim_cur - kSpareFiles : lim.rlim_cur / 2;
      options.max_connections = std::min(options.max_connections, most);
    }
    if (options.tls) {
      // One context for every connection: the certificate and key are
      // parsed and checked here, not per handshake.
      net::TLSServerConfig cfg = *options.tls;
      if (cfg.NextProtos.empty()) cfg.NextProtos = {"h2", "http/1.1"};
      auto made = net::TLSServerContext::New(cfg);
      if (made) {
        tls = std::move(*made);
      } else {
        tls_error = made.error();
        core::Logf("level=error https server on {}: {}", acceptor.Addr().String(), made.error().Message());
      }
    }
  }

  // Registers a new connection; false when it must be closed at once (the
  // server is full and no connection waits for a request). At the cap the
  // connection that has waited longest for its next request is closed.
  bool Admit(uint64_t& id, const std::shared_ptr<ServedConn>& c) {
    std::function<void()> evict;
    {
      std::lock_guard lock(mu);
      if (options.max_connections > 0 && conns.size() >= options.max_connections) {
        for (auto it = conns.begin(); it != conns.end(); ++it) {
          if (!it->second->idle.load()) continue;
          evict = it->second->cancel;
          conns.erase(it);
          break;
        }
        if (!evict) return false;
      }
      id = next_id++;
      conns.emplace(id, c);
      peak = std::max(peak, conns.size());
    }
    if (evict) evict();
    return true;
  }

  // Forgets a connection. After a burst (many connections, most of them
  // gone) the allocator's free memory goes back to the system: without
  // this, what thousands of connections held stays in the process.
  void Leave(uint64_t id) {
    bool trim = false;
    {
      std::lock_guard lock(mu);
      conns.erase(id);
      if (peak >= kTrimAfterPeak && conns.size() <= peak / 2) {
        trim = true;
        peak = conns.size();
      }
    }
    if (trim) ::malloc_trim(0);
  }

  asio::awaitable<void> Serve(std::unique_ptr<net::Stream> s) {
    auto conn = std::make_shared<ServedConn>();
    auto [cctx, ccancel] = core::WithCancel(ctx);
    conn->cancel = ccancel;
    uint64_t id = 0;
    if (!Admit(id, conn)) {
      s->Close();
      co_return;
    }
    if (!options.tls) {
      if (!co_await FirstBytes(cctx, *s, options.read_header_timeout)) {
        s->Close();
        Leave(id);
        co_return;
      }
      (void)co_await ServeConn(cctx, *s, handler, options, &conn->idle);  // a connection's failure concerns it alone
      s->Close();
      Leave(id);
      co_return;
    }
    if (!tls) {
      s->Close();  // the settings were refused (logged at the start)
      Leave(id);
      co_return;
    }
    auto limit = options.read_header_timeout.count() > 0 ? options.read_header_timeout
                                                         : std::chrono::nanoseconds(std::chrono::seconds(10));
    auto [hctx, hcancel] = core::WithTimeout(cctx, limit);
    auto stream = co_await net::TLSServer(hctx, std::move(s), tls);
    hcancel();
    if (stream) {
      conn->idle.store(false);
      if ((*stream)->NegotiatedProtocol() == "h2") {
        (void)co_await ServeH2(cctx, **stream, handler, options, &conn->idle);
      } else {
        (void)co_await ServeConn(cctx, **stream, handler, options, &conn->idle);
      }
      (*stream)->Close();
    }
    Leave(id);  // a failed handshake closed the connection
  }

  net::Acceptor acceptor;
  Handler handler;
  Options options;
  core::Context ctx;
  std::function<void()> cancel;
  std::shared_ptr<const net::TLSServerContext> tls;  // null without TLS or when its settings were refused
  std::optional<core::Err> tls_error;

  std::mutex mu;                                          // guards the fields below
  std::map<uint64_t, std::shared_ptr<ServedConn>> conns;  // in the order they came
  uint64_t next_id = 1;
  size_t peak = 0;  // the most connections at once since memory was last given back
};

Server::Server(asio::any_io_executor executor, std::unique_ptr<net::Listener> listener, Handler handler,
               Options options)
    : impl_(std::make_unique<Impl>(executor, std::move(listener), std::move(handler), options)) {}

Server::~Server() { Stop(); }

void Server::Start() { impl_->acceptor.Start(); }

void Server::Stop() {
  impl_->cancel();
  impl_->acceptor.Stop();
}

net::AddrPort Server::Addr() const { return impl_->acceptor.Addr(); }

}  // namespace zanthera::httpserver
