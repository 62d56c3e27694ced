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
#include <functional>
#include <optional>
#include <string>

#include "packages/core/err.h"
#include "packages/http/http.h"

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
};

HttpDoer NewCurlDoer(CurlOptions options = {});

}  // namespace zanthera::http
