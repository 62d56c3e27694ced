#pragma once
// A plain HTTP/1.1 doer for a server on a unix socket, without libcurl: the
// Worker's local agent answers every command of `za`, and a command that
// loads libcurl and its thirty libraries for one local exchange spends more
// on that than on the exchange.
//
//   HttpDoer doer = NewUnixSocketDoer("/run/zanthera/agent.sock", std::chrono::seconds(10));
//   auto reply = doer(ctx, HttpRequest{.url = "http://agent/zanthera.agent.v1.LocalService/GetInfo", .body = b});
//
// One connection per exchange ("Connection: close"); the URL's host goes
// into the Host header only. Replies with a Content-Length, chunked bodies
// and bodies ended by the close are read whole, up to 64 MiB. Fulfils the
// obligations of http.h; failures read "<method> <url>: <cause>", the dial
// as "dial unix <socket>: <errno text>". Thread-safe.

#include <chrono>
#include <string>

#include "foundations/http/http.h"

namespace zanthera::http {

// `timeout` bounds each exchange as a whole (zero: only the Context does).
HttpDoer NewUnixSocketDoer(std::string socket, std::chrono::nanoseconds timeout);

}  // namespace zanthera::http
