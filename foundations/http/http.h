#pragma once
// HttpDoer: one HTTP exchange, as Connect calls, probes and downloads make it.
//
// A doer takes one request and gives back the reply's status, headers and
// whole body, or a failure when no reply arrived (refused connection, TLS
// failure, time-out). Any HTTP status, 200 or not, is a reply, not a failure.
// The caller decides what a status means (a redirect included: see
// CurlOptions::max_redirects).
//
//   HttpDoer doer = NewCurlDoer({.timeout = std::chrono::seconds(30)});
//   auto reply = doer(ctx, HttpRequest{.method = "GET", .url = base + "/healthz"});
//
// Obligations of every doer:
//   - it returns within the Context's deadline (plus scheduling noise) and soon
//     after the Context is cancelled, with a failure for which
//     err.Is(core::DeadlineExceeded()) or err.Is(core::Canceled()) holds;
//   - a refused or missing endpoint keeps the OS error reachable
//     (core::IsErrno(err, ECONNREFUSED) / ENOENT);
//   - it may be called from several threads at once.
// Tests substitute a lambda for it.

#include <functional>
#include <string>

#include "core/context.h"
#include "core/err.h"
#include "foundations/http/headers.h"

namespace zanthera::http {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

using HttpDoer = std::function<core::Result<HttpResponse>(const core::Context&, const HttpRequest&)>;

}  // namespace zanthera::http
