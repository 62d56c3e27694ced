#pragma once
// NewCurlDoer: the HttpDoer the program uses, on libcurl.
//
// It speaks HTTP/1.1 (or HTTP/2 where a TLS server offers it) to http:// and
// https:// URLs, or, with `unix_socket` set, plain HTTP over that unix-domain
// socket whatever host the URL names. Server certificates are always verified
// (against `ca_file` alone when it is set, else the system's store). Proxies
// are the caller's choice, made per request by `proxy`; without it no proxy is
// used and the environment's proxy variables are never read.
//
//   // the control plane
//   auto doer = NewCurlDoer({.timeout = std::chrono::seconds(30), .proxy = transport.ProxyFunc()});
//   // the local agent
//   auto agent = NewCurlDoer({.timeout = std::chrono::seconds(10), .unix_socket = "/run/zanthera/agent.sock"});
//
// Each doer keeps a few idle curl handles and reuses their connections, so a
// loop of calls does not open a new connection (or descriptor) per call.
//
// Failures (see http.h for the obligations), all prefixed "<method> <url>: ":
//   - "dial tcp 127.0.0.1:8443: connection refused" / "dial unix <path>: no
//     such file or directory", with the OSError payload (core::IsErrno);
//   - the Context's end: "context deadline exceeded" / "context canceled",
//     with the Context's sentinel reachable; `timeout` ends a call the same way;
//   - "read reply: body exceeds N bytes", TLS and protocol failures in curl's
//     words; a header value holding CR, LF or NUL is refused before sending.
//
// Thread-safety: the returned doer may be called from any number of threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/err.h"
#include "foundations/http/http.h"

namespace zanthera::http {

// Chooses the proxy for one request: a proxy URL, nothing for a direct
// connection, or a failure that fails the request.
using ProxyFunc = std::function<core::Result<std::optional<std::string>>(const HttpRequest&)>;

struct CurlOptions {
  // Bounds every call as a whole (connect, send, whole reply); zero: only the
  // Context bounds it.
  std::chrono::nanoseconds timeout{0};
  // PEM file of the certificate authorities to trust instead of the system's.
  std::string ca_file;
  // When set, every connection is a stream connection to this socket.
  std::string unix_socket;
  // Null: never a proxy.
  ProxyFunc proxy;
  // Redirects followed per call, for GET and HEAD only and never from https
  // to http. 0: a 3xx reply is returned as it came, which is what Connect
  // calls need (a followed POST would resend its body, tokens included, to
  // wherever the Location points).
  int max_redirects = 0;
  // Larger reply bodies fail the call instead of being read whole.
  size_t max_response_bytes = size_t{64} << 20;
  // With this set, a longer body is cut at max_response_bytes and the reply
  // returned (for callers that look only at the start of a page).
  bool keep_body_prefix = false;
  // Phase limits, each zero for none: the TCP connection's set-up, the TLS
  // handshake after it, and the wait for the response headers once the
  // request could be sent. A phase that overruns fails the call with
  // "connection set-up exceeded 8s", "TLS handshake exceeded 10s" or
  // "response headers exceeded 20s" (and core::DeadlineExceeded reachable).
  std::chrono::nanoseconds connect_timeout{0};
  std::chrono::nanoseconds tls_timeout{0};
  std::chrono::nanoseconds header_timeout{0};
  // Once the headers are in, the longest wait between two pieces of the
  // body; zero for none. Overrunning it fails the call with "body read gap
  // exceeded 30s" (core::DeadlineExceeded reachable).
  std::chrono::nanoseconds read_gap{0};
  // Only https:// URLs, also for redirects; an http:// URL fails the call.
  bool https_only = false;
};

HttpDoer NewCurlDoer(CurlOptions options = {});

// ---- Streaming GET -------------------------------------------------------
//
// A GET whose body is handed to the caller as it arrives instead of being
// held whole, for downloads of any size:
//
//   auto get = NewCurlStreamGet({.connect_timeout = 8s, .tls_timeout = 10s, .header_timeout = 20s});
//   auto r = get(ctx, {.url = url, .range_first = offset, .max_body_bytes = room},
//                [&](const StreamHead& head) -> BodySink {
//                  if (head.status != 200 && head.status != 206) return nullptr;   // body left unread
//                  return [&](std::string_view chunk) { return file.Write(chunk); };
//                });
//
// The head handler runs once, when the status and headers are in (before the
// first body byte, or at the end when there is no body); the sink it returns
// receives the body in order, at most max_body_bytes of it. A body that goes
// on past that bound ends the transfer with `body_cut` set, and a null sink
// ends it without reading the body; both are replies, not failures.
// max_response_bytes and keep_body_prefix of the options do not apply; the
// overall `timeout` and the phase limits do. Failures are the doer's (see
// above), and a failing sink ends the call with the sink's error, prefixed
// like the others.

// The status line and headers of a streamed reply.
struct StreamHead {
  int status = 0;
  Headers headers;
  // The declared Content-Length, none when the reply has none.
  std::optional<uint64_t> content_length;
};

// Receives one piece of the body; a failure ends the transfer.
using BodySink = std::function<core::Result<void>(std::string_view chunk)>;
// Chooses the sink for the body once the head is known; null: do not read it.
using HeadHandler = std::function<BodySink(const StreamHead& head)>;

struct StreamRequest {
  std::string url;
  Headers headers;
  // Sends "Range: bytes=<first>-" (or "bytes=<first>-<last>") when set.
  std::optional<uint64_t> range_first;
  std::optional<uint64_t> range_last;
  // The most body bytes the sink receives.
  uint64_t max_body_bytes = UINT64_MAX;
};

struct StreamResult {
  StreamHead head;
  uint64_t body_bytes = 0;    // handed to the sink
  bool body_cut = false;      // the body went on past max_body_bytes
  bool body_skipped = false;  // the head handler declined the body
};

using StreamGet =
    std::function<core::Result<StreamResult>(const core::Context&, const StreamRequest&, const HeadHandler&)>;

// The streaming GET on libcurl, with the doer's options (certificates, proxy
// choice, redirects, limits). Thread-safe like the doer.
StreamGet NewCurlStreamGet(CurlOptions options = {});

}  // namespace zanthera::http
