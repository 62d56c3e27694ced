/*
 * Tries one destination through the engine's proxy and puts the outcome into words. A coroutine on
 * the process runtime dials the proxy, sends CONNECT and then attempts a TLS handshake, while the
 * calling thread waits for the result. One buffered reader serves both the proxy's reply and the
 * handshake. The outcome is a class string that the verdict and text functions compare literally,
 * so a class added in one place must be added in the others; an unknown one reads as "not probed".
 */
#include "cmd/zanthera/commands/device/routing_probe.h"

#include <cerrno>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/format.h"
#include "core/os_error.h"
#include "device/doctor/egress_probe.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/stream.h"
#include "platform/net/tls.h"

namespace zanthera::cmd {

namespace {

namespace asio = boost::asio;
using core::Result;

// A view, not a copy: the text must live until the write that uses it has finished.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The proxy connection as the TLS client sees it: reads come through the
// buffered reader (so bytes the proxy sent right after its 200 are not
// lost) and are counted, so that after a failed handshake the count tells
// whether the destination sent anything at all.
class countingConn final : public net::ForwardingStream {
 public:
  // Both references point into the frame of Probe, which outlives the handshake and reads the
  // count after this object is gone.
  countingConn(clientdoctor::bufferedConn& reader, uint64_t& count) : reader_(reader), count_(count) {}
  net::Stream* Upstream() override { return &reader_; }
  // No socket is offered, since bytes read straight from it would bypass both the buffer and the
  // count.
  net::Stream* KernelSocket() override { return nullptr; }
  asio::awaitable<Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    auto n = co_await reader_.ReadSome(buf);
    if (n) count_ += *n;
    co_return n;
  }

 private:
  clientdoctor::bufferedConn& reader_;
  uint64_t& count_;
};

// A TLS client handshake with `server_name` (none for an address literal)
// and no certificate check: any TLS answer proves the path.
asio::awaitable<Result<void>> tlsProbeHandshake(core::Context ctx, std::unique_ptr<net::Stream> conn,
                                                std::string server_name) {
  net::TLSConfig config;
  // An address literal is not a valid server name in TLS, so the name is set only for domains.
  if (!core::IPAddr::Parse(server_name)) config.ServerName = server_name;
  config.InsecureSkipVerify = true;
  auto tls = co_await net::TLSClient(ctx, std::move(conn), std::move(config));
  if (!tls) co_return core::Fail(tls.error());
  (*tls)->Close();
  co_return core::Ok();
}

// A colon can only come from an IPv6 literal, which needs brackets to keep the port apart: ::1
// with 443 becomes [::1]:443.
std::string Target(const std::string& destination, uint16_t port) {
  if (destination.find(':') != std::string::npos) return fmt::format("[{}]:{}", destination, port);
  return fmt::format("{}:{}", destination, port);
}

// The arguments are taken by value because a coroutine can outlast the caller's temporaries.
asio::awaitable<routeProbeResult> Probe(core::Context ctx, std::string proxy, std::string destination, uint16_t port) {
  const core::MonoTime started = core::MonoNow();
  routeProbeResult p{.via = proxy};
  auto finish = [&](std::string cls, bool ok, std::string detail) {
    p.probe_class = std::move(cls);
    p.ok = ok;
    p.detail = std::move(detail);
    p.millis = std::chrono::duration_cast<std::chrono::milliseconds>(core::MonoNow() - started).count();
    return p;
  };
  // Counts from before the dial, so a slow connection to the proxy uses up part of the window for
  // "refused".
  auto quick = [&] { return core::MonoNow() - started < kProbeRefusedWithin; };

  net::Dialer dialer(co_await asio::this_coro::executor);
  auto [dial_ctx, dial_cancel] = core::WithTimeout(ctx, kProbeConnectTimeout);
  auto conn = co_await dialer.DialContext(dial_ctx, "tcp", proxy);
  dial_cancel();
  if (!conn) co_return finish("engine-unreachable", false, conn.error().Message());

  // One deadline for the whole exchange, on core's clock: when it passes
  // (or the command is interrupted) the connection closes under whatever
  // is waiting.
  auto [run_ctx, run_cancel] = core::WithTimeout(ctx, kProbeDeadline);
  net::Stream* raw = conn->get();
  auto closer = run_ctx.OnDone([raw] { raw->Close(); });
  // A failure caused by that close reads as what closed it.
  auto cause = [&, run_ctx = run_ctx](const core::Err& e) -> core::Err {
    if (!run_ctx.Done()) return e;
    if (ctx.Done()) return ctx.Err().value_or(e);
    if (isTimeout(e)) return e;
    return net::Timeout();
  };

  clientdoctor::bufferedConn reader(*raw, core::Later(core::MonoNow(), kProbeDeadline), /*pass_close=*/false);
  const std::string target = Target(destination, port);
  routeProbeResult out;
  if (auto w = co_await reader.Write(Bytes(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target))); !w) {
    out = finish("inconclusive", false, cause(w.error()).Message());
  } else {
    std::string status_line;
    auto code = co_await clientdoctor::ReadResponseStatus(reader, &status_line);
    if (!code) {
      core::Err e = cause(code.error());
      // Silence until the deadline is no-answer; a connection that breaks earlier says nothing
      // about the destination.
      out = finish(isTimeout(e) ? "no-answer" : "inconclusive", false, e.Message());
    } else if (*code != 200) {
      // The proxy's status does not say why it failed, so time decides: a 502 within the window is
      // refused, a later one is no-answer.
      out = finish(quick() ? "refused" : "no-answer", false, std::string(core::TrimSpace(status_line)));
    } else {
      uint64_t read = 0;
      auto hs = co_await tlsProbeHandshake(run_ctx, std::make_unique<countingConn>(reader, read), destination);
      if (hs) {
        out = finish("ok", true, "");
      } else {
        core::Err e = cause(hs.error());
        // A failed handshake still counts as reached if any byte arrived, for example a TLS alert;
        // the error is kept as detail.
        if (read > 0) {
          out = finish("ok", true, e.Message());
        } else {
          out = finish(!isTimeout(e) && quick() ? "refused" : "no-answer", false, e.Message());
        }
      }
    }
  }
  // The close callback is dropped before run_cancel, because cancelling would otherwise trigger
  // it. The connection is then closed here.
  closer = core::CancelRegistration();
  run_cancel();
  raw->Close();
  co_return out;
}

}  // namespace

nlohmann::ordered_json ToJSON(const routeProbeResult& p) {
  nlohmann::ordered_json j;
  j["via"] = p.via;
  j["ok"] = p.ok;
  j["class"] = p.probe_class;
  j["millis"] = p.millis;
  if (!p.detail.empty()) j["detail"] = p.detail;
  return j;
}

routeProbeResult unsupportedProbe(std::string via, std::string why) {
  return routeProbeResult{.via = std::move(via), .ok = false, .probe_class = "unsupported", .detail = std::move(why)};
}

// Blocks until the probe ends, so it must not be called from a runtime thread that the coroutine
// may need.
routeProbeResult probeThroughEngine(const core::Context& ctx, const std::string& proxy, const std::string& destination,
                                    uint16_t port) {
  return asio::co_spawn(net::Runtime::Process().Executor(), Probe(ctx, proxy, destination, port), asio::use_future)
      .get();
}

// A timeout can come from the network layer, a context or the kernel, and each has its own error.
bool isTimeout(const core::Err& err) {
  return err.Is(net::Timeout()) || err.Is(core::DeadlineExceeded()) || core::IsErrno(err, ETIMEDOUT);
}

// The direct flag changes the path's name and, for no-answer, the conclusion: there the routing
// choice itself is blamed.
std::string routeProbeVerdict(const routeProbeResult& p, bool direct) {
  const std::string path = direct ? "direct egress" : "the path this verdict selects";
  if (p.probe_class == "ok") return "reachable over " + path;
  if (p.probe_class == "refused")
    return "refused, but answered — " + path + " reaches it, so the verdict is not what is failing";
  if (p.probe_class == "no-answer") {
    if (direct) {
      return "no answer over direct egress. This destination is routed direct — Zanthera is not in the path for it — "
             "and direct cannot reach it on this network: the verdict is the failure, not the destination";
    }
    return "no answer over " + path;
  }
  if (p.probe_class == "inconclusive") {
    return "the engine dropped the probe without answering; this says nothing about the destination";
  }
  if (p.probe_class == "engine-unreachable") {
    return "could not reach the engine at " + p.via + "; this says nothing about the destination";
  }
  return "not probed";
}

// Skipped probes are handled first, as their ok is false and they would otherwise print as
// failures. 1234 ms is shown as 1.2s.
std::string writeProbeLines(const routeProbeResult& p, std::string_view verdict) {
  std::string out;
  const double seconds = static_cast<double>(p.millis) / 1000.0;
  if (p.probe_class == "unsupported") {
    out = "  probe: skipped — " + p.detail + "\n";
  } else if (p.ok) {
    out = fmt::format("  probe: reached it via {} in {:.1f}s\n", p.via, seconds);
  } else {
    out = fmt::format("  probe: failed via {} after {:.1f}s{}\n", p.via, seconds,
                      p.detail.empty() ? "" : " — " + p.detail);
  }
  out += fmt::format("  → {}\n", verdict);
  return out;
}

}  // namespace zanthera::cmd
