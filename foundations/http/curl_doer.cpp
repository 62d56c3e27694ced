#include "foundations/http/curl_doer.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"

namespace zanthera::http {

namespace {

constexpr size_t kMaxIdleHandles = 8;
constexpr long kStreamBufferBytes = 256 * 1024;
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
// Upper bound of one wait in the transfer loop; the Context's end wakes it
// sooner, this only bounds the damage of a missed wake-up.
constexpr int kMaxPollMs = 1000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One multi handle with its one easy handle. The multi handle owns the
// connection cache, so keeping the pair keeps the connections.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What a streamed transfer hands out and what it saw.
struct Streaming {
  const HeadHandler* on_head = nullptr;
  uint64_t cap = UINT64_MAX;
  BodySink sink;
  bool head_done = false;
  bool skipped = false;
  bool cut = false;
  uint64_t delivered = 0;
  std::optional<core::Err> sink_err;
  StreamHead head;
};

// What the callbacks fill in while one transfer runs.
struct Transfer {
  HttpResponse response;
  size_t max_body = 0;
  bool keep_prefix = false;  // a longer body is cut at max_body instead of failing
  size_t header_bytes = 0;
  bool body_too_large = false;
  bool body_cut = false;
  bool headers_too_large = false;
  CURL* easy = nullptr;
  Streaming* stream = nullptr;  // null: the body is collected in `response`

  // The phase limits and where the transfer is.
  std::chrono::nanoseconds connect_limit{0}, tls_limit{0}, header_limit{0}, read_gap{0};
  curl_off_t body_seen = 0;                       // body bytes at the last gap check
  std::chrono::steady_clock::time_point body_at;  // when body_seen last grew (or the headers ended)
  bool tls = false;
  std::chrono::steady_clock::time_point started;
  std::optional<std::chrono::steady_clock::time_point> ready;  // connection usable, request about to go
  bool headers_done = false;                                   // a final (non-1xx) header block ended
  int block_status = 0;                                        // status of the header block being read
  std::optional<core::Err> phase_err;
};

StreamHead HeadOf(Transfer& t) {
  StreamHead head;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<int>(status);
  head.headers = t.response.headers;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.content_length = static_cast<uint64_t>(length);
  }
  return head;
}

// Asks the head handler for the sink, once.
void StartBody(Transfer& t) {
  Streaming& s = *t.stream;
  if (s.head_done) return;
  s.head_done = true;
  s.head = HeadOf(t);
  if (s.on_head && *s.on_head) s.sink = (*s.on_head)(s.head);
  if (!s.sink) s.skipped = true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx reply).
    t->response.headers = Headers();
    t->block_status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos && sp + 4 <= line.size()) {
      std::string_view code = line.substr(sp + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        t->block_status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return n;
  }
  if (core::TrimSpace(line).empty() && t->block_status >= 200) {
    t->headers_done = true;
    t->body_at = std::chrono::steady_clock::now();
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous field.
    if (!t->response.headers.empty()) {
      auto fields = t->response.headers.Fields();
      std::string& value = fields.back().second;
      value.push_back(' ');
      value.append(core::TrimSpace(line));
      Headers rebuilt;
      for (auto& [name, value] : fields) rebuilt.Add(std::move(name), std::move(value));
      t->response.headers = std::move(rebuilt);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line ending the block
  t->response.headers.Add(std::string(core::TrimSpace(line.substr(0, colon))),
                          std::string(core::TrimSpace(line.substr(colon + 1))));
  return n;
}

size_t OnStreamBody(Transfer& t, const char* data, size_t n) {
  StartBody(t);
  Streaming& s = *t.stream;
  if (!s.sink) return 0;  // declined: the transfer ends here
  const uint64_t room = s.cap - s.delivered;
  const size_t take = room < n ? static_cast<size_t>(room) : n;
  if (take > 0) {
    if (auto r = s.sink(std::string_view(data, take)); !r) {
      s.sink_err = r.error();
      return 0;
    }
    s.delivered += take;
  }
  if (take < n) {
    s.cut = true;
    return 0;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->stream) return OnStreamBody(*t, data, n);
  if (t->response.body.size() + n > t->max_body) {
    if (t->keep_prefix) {
      t->response.body.append(data, t->max_body - t->response.body.size());
      t->body_cut = true;
    } else {
      t->body_too_large = true;
    }
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// The connection is set up (TLS included) and the request is about to go;
// on a reused connection this comes at once.
int OnReady(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->ready) t->ready = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

core::Err PhaseExceeded(std::string_view what, std::chrono::nanoseconds limit) {
  return core::WrapAs(core::DeadlineExceeded(), fmt::format("{} exceeded {}", what, core::FormatDuration(limit)));
}

// Curl calls this at least once a second while the transfer runs; a phase
// that overran its limit ends the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (t->headers_done) {
    if (t->read_gap <= std::chrono::nanoseconds::zero()) return 0;
    if (dlnow != t->body_seen) {
      t->body_seen = dlnow;
      t->body_at = now;
    } else if (now - t->body_at > t->read_gap) {
      t->phase_err = PhaseExceeded("body read gap", t->read_gap);
      return 1;
    }
    return 0;
  }
  if (t->ready) {
    if (t->header_limit > std::chrono::nanoseconds::zero() && now - *t->ready > t->header_limit) {
      t->phase_err = PhaseExceeded("response headers", t->header_limit);
      return 1;
    }
    return 0;
  }
  curl_off_t connected_us = 0;
  curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connected_us);
  if (connected_us == 0) {
    if (t->connect_limit > std::chrono::nanoseconds::zero() && now - t->started > t->connect_limit) {
      t->phase_err = PhaseExceeded("connection set-up", t->connect_limit);
      return 1;
    }
    return 0;
  }
  const auto connected = t->started + std::chrono::microseconds(connected_us);
  if (t->tls && t->tls_limit > std::chrono::nanoseconds::zero() && now - connected > t->tls_limit) {
    t->phase_err = PhaseExceeded("TLS handshake", t->tls_limit);
    return 1;
  }
  return 0;
}

bool ValidHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "host:port" of a URL for dial errors, as the connection would name it.
std::string DialTarget(const std::string& url) {
  CURLU* u = curl_url();
  std::string out = url;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = fmt::format("{}:{}", host, port);
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

class CurlDoer {
 public:
  explicit CurlDoer(CurlOptions options) : options_(std::move(options)) { GlobalInit(); }

  core::Result<HttpResponse> Do(const core::Context& ctx, const HttpRequest& req) {
    Transfer t;
    t.max_body = options_.max_response_bytes;
    t.keep_prefix = options_.keep_body_prefix;
    return Perform(ctx, req, t);
  }

  core::Result<StreamResult> Stream(const core::Context& ctx, const StreamRequest& sreq, const HeadHandler& on_head) {
    HttpRequest req{.method = "GET", .url = sreq.url, .headers = sreq.headers};
    if (sreq.range_first) {
      std::string range = fmt::format("bytes={}-", *sreq.range_first);
      if (sreq.range_last) range += std::to_string(*sreq.range_last);
      req.headers.Set("Range", std::move(range));
    }
    Streaming s;
    s.on_head = &on_head;
    s.cap = sreq.max_body_bytes;
    Transfer t;
    t.stream = &s;
    auto reply = Perform(ctx, req, t);
    if (!reply) return core::Fail(reply.error());
    StreamResult out;
    out.head = std::move(s.head);
    if (out.head.status == 0) out.head.status = reply->status;
    out.body_bytes = s.delivered;
    out.body_cut = s.cut;
    out.body_skipped = s.skipped;
    return out;
  }

 private:
  core::Result<HttpResponse> Perform(const core::Context& ctx, const HttpRequest& req, Transfer& t) {
    // The doer's own time-out is a deadline of this call alone; it is checked
    // in the wait loop below rather than through a derived Context, which
    // would hold its state until the time-out passed even after the call.
    std::optional<core::SteadyTime> own_deadline;
    if (options_.timeout > std::chrono::nanoseconds::zero())
      own_deadline = std::chrono::steady_clock::now() + options_.timeout;
    auto ended = [&]() -> std::optional<core::Err> {
      if (auto done = ctx.Err()) return done;
      if (own_deadline && std::chrono::steady_clock::now() >= *own_deadline) return core::DeadlineExceeded();
      return std::nullopt;
    };

    const std::string prefix = fmt::format("{} {}", core::ToLowerASCII(req.method), req.url);
    auto fail = [&](const core::Err& cause) {
      return core::Fail(core::WrapAs(cause, prefix + ": " + cause.Message()));
    };

    if (auto done = ended()) return fail(*done);
    for (const auto& [name, value] : req.headers) {
      bool bad_name = name.empty() || name.find_first_of(": \t") != std::string::npos;
      if (bad_name || !ValidHeaderText(name) || !ValidHeaderText(value)) {
        return fail(core::Err("invalid header field " + core::Quote(name)));
      }
    }
    std::string proxy;
    if (options_.proxy) {
      auto chosen = options_.proxy(req);
      if (!chosen) return fail(core::Wrap(chosen.error(), "proxy"));
      if (*chosen) proxy = **chosen;
    }

    std::unique_ptr<Handle> h = Acquire();
    if (!h->multi || !h->easy) return fail(core::Err("curl: cannot create a handle"));
    CURL* easy = h->easy;
    curl_easy_reset(easy);

    t.easy = easy;
    t.connect_limit = options_.connect_timeout;
    t.tls_limit = options_.tls_timeout;
    t.header_limit = options_.header_timeout;
    t.read_gap = options_.read_gap;
    t.tls = EqualFold(std::string_view(req.url).substr(0, 8), "https://");
    t.started = std::chrono::steady_clock::now();
    char errbuf[CURL_ERROR_SIZE] = {};

    Slist headers;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    for (const auto& [name, value] : req.headers) {
      // "Name;" sends a field with an empty value; "Name:" would remove it.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip, and no header the caller did not ask for.
    if (!req.headers.Has("Expect")) append("Expect:");
    if (!req.headers.Has("Accept")) append("Accept:");

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options_.https_only ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    // No proxy from the environment either, whatever this libcurl reads.
    if (proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // Streamed bodies are often large: fewer, larger pieces cost less.
    if (t.stream) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kStreamBufferBytes);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    if (t.connect_limit.count() > 0 || t.tls_limit.count() > 0 || t.header_limit.count() > 0 ||
        t.read_gap.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options_.ca_file.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (!options_.unix_socket.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
    if (options_.max_redirects > 0 && (req.method == "GET" || req.method == "HEAD")) {
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
      bool secure = EqualFold(std::string_view(req.url).substr(0, 8), "https://");
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure || options_.https_only ? "https" : "http,https");
    }
    if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (req.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      }
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }

    if (curl_multi_add_handle(h->multi, easy) != CURLM_OK) return fail(core::Err("curl: cannot start the transfer"));

    CURLcode result = CURLE_OK;
    bool finished = false;
    std::optional<core::Err> aborted;
    {
      // Wakes the wait below as soon as the Context ends (cancel or deadline).
      CURLM* multi = h->multi;
      core::CancelRegistration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
      while (!finished) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(h->multi, &running);
        if (mc != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
          break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(h->multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            result = msg->data.result;
            finished = true;
          }
        }
        if (finished) break;
        if ((aborted = ended())) break;
        int wait_ms = kMaxPollMs;
        // The context's deadline is on core's clock, which a test may fake:
        // compare through Remaining, not with steady_clock.
        std::optional<std::chrono::nanoseconds> own_left;
        if (own_deadline) own_left = *own_deadline - std::chrono::steady_clock::now();
        for (auto left : {ctx.Remaining(), own_left}) {
          if (!left) continue;
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
          wait_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, wait_ms));
        }
        curl_multi_poll(h->multi, nullptr, 0, wait_ms, nullptr);
      }
    }
    curl_multi_remove_handle(h->multi, easy);
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A reply without a body still gets its head handled.
    if (t.stream && finished && result == CURLE_OK) StartBody(t);
    // The handle keeps pointers to this call's buffers until reset.
    curl_easy_reset(easy);

    if (aborted) {
      // The connection was left mid-exchange; drop it with the handle.
      return fail(*aborted);
    }
    if (!finished) return fail(core::Err(errbuf));

    if (t.phase_err && result == CURLE_ABORTED_BY_CALLBACK) return fail(*t.phase_err);
    if (t.stream && result == CURLE_WRITE_ERROR) {
      if (t.stream->sink_err) return fail(*t.stream->sink_err);
      if (t.stream->cut || t.stream->skipped) {
        // The rest of the body stays unread, so the connection goes with the handle.
        t.response.status = static_cast<int>(status);
        return std::move(t.response);
      }
    }
    if (result == CURLE_WRITE_ERROR && t.body_cut) {
      // The rest of the body is left unread; the connection goes with the
      // handle instead of back to the pool.
      t.response.status = static_cast<int>(status);
      return std::move(t.response);
    }
    if (result != CURLE_OK) {
      core::Err cause = TransferError(result, errbuf, os_errno, req, proxy, t);
      Release(std::move(h));
      return fail(cause);
    }
    Release(std::move(h));
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

 private:
  core::Err TransferError(CURLcode result, const char* errbuf, long os_errno, const HttpRequest& req,
                          const std::string& proxy, const Transfer& t) const {
    if (t.body_too_large) return core::Err(fmt::format("read reply: body exceeds {} bytes", t.max_body));
    if (t.headers_too_large) return core::Err(fmt::format("read reply: headers exceed {} bytes", kMaxHeaderBytes));
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_COULDNT_CONNECT && os_errno != 0) {
      if (!options_.unix_socket.empty())
        return core::ErrnoErr(static_cast<int>(os_errno), "dial unix", options_.unix_socket);
      std::string target = DialTarget(proxy.empty() ? req.url : proxy);
      return core::ErrnoErr(static_cast<int>(os_errno), proxy.empty() ? "dial tcp" : "proxyconnect tcp", target);
    }
    return core::Err(std::move(text));
  }

  std::unique_ptr<Handle> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return std::make_unique<Handle>();
  }

  void Release(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

  const CurlOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

}  // namespace

HttpDoer NewCurlDoer(CurlOptions options) {
  auto doer = std::make_shared<CurlDoer>(std::move(options));
  return [doer](const core::Context& ctx, const HttpRequest& req) { return doer->Do(ctx, req); };
}

StreamGet NewCurlStreamGet(CurlOptions options) {
  auto doer = std::make_shared<CurlDoer>(std::move(options));
  return [doer](const core::Context& ctx, const StreamRequest& req, const HeadHandler& on_head) {
    return doer->Stream(ctx, req, on_head);
  };
}

}  // namespace zanthera::http
