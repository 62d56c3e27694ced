/*
 * Runs one candidate from plan check to counters. The carrier, stream or datagram, is opened and
 * reduced to three closures, so one paced loop serves both kinds. Opening also starts the
 * receiving task, which shares an enhancedReceiver with the loop: the loop marks what it sends,
 * the task adds what arrives. At the end the result is computed first, then the carrier is closed,
 * and only then is the receiving task joined.
 */
#include "device/tunnel/diagnostic/enhanced_run.h"

#include <algorithm>
#include <functional>
#include <semaphore>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "core/clock.h"
#include "core/os_error.h"
#include "device/tunnel/carriers/anytls_carrier.h"
#include "device/tunnel/carriers/carrier_internal.h"
#include "device/tunnel/carriers/naive_carrier.h"
#include "device/tunnel/carriers/quic_carrier.h"
#include "device/tunnel/carriers/stream_bind.h"
#include "device/tunnel/carriers/tls_carrier.h"
#include "platform/net/stream.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::zantheraclient {

namespace {

using carrierprofile::Transport;
using namespace std::chrono_literals;

// Equal to kEnhancedMaxPacketBytes, so the largest packet a plan allows fits; raise both together.
constexpr size_t kReceiveBuffer = 2048;
// A stalled stream fails its write after this, as the tunnel's binds do.
constexpr auto kStreamWriteLimit = 10s;
// The receiving task ends promptly once its carrier is closed; this only
// bounds a wait that would otherwise hang the command.
constexpr auto kReceiverJoinLimit = 5s;

// An open carrier as the schedule sees it: send one packet, close (from any
// thread, any number of times), wait for the receiving task to end.
struct openCarrier {
  std::function<core::Result<void>(std::span<const uint8_t>)> send;
  std::function<void()> close;
  // Call once, after close: the receiving task ends only when its read fails.
  std::function<void()> join;
};

bool RunInRange(const EnhancedCandidateRun& r) {
  return r.Duration >= 1ns && r.Duration <= kEnhancedMaxDuration && r.PacketBytes >= kEnhancedMinPacketBytes &&
         r.PacketBytes <= kEnhancedMaxPacketBytes && r.PacketsPerSecond >= 1 &&
         r.PacketsPerSecond <= kEnhancedMaxPacketsPerSecond && r.LogicalFlows >= 1 &&
         r.LogicalFlows <= kEnhancedMaxFlows;
}

// Sequence numbers the schedule can reach: one per tick of the duration.
uint32_t ScheduleCapacity(const EnhancedCandidateRun& r) {
  // 1 s at 50 per second gives 51. The product needs RunInRange first: the longest plan reaches
  // about 1.1e15, well within 64 bits, while a negative duration would wrap.
  const auto ticks = static_cast<uint64_t>(r.Duration.count()) * r.PacketsPerSecond / 1'000'000'000ull + 1;
  return static_cast<uint32_t>(std::min<uint64_t>(ticks, UINT32_MAX));
}

// Holds the stream and the receiver by shared pointer, because the coroutine may outlive the call
// that spawned it. Empty frames are skipped; the first read error, such as the one closing brings,
// ends it.
asio::awaitable<void> ReadEnhancedFrames(std::shared_ptr<net::Stream> stream, std::shared_ptr<enhancedReceiver> rx) {
  WGFrameReader reader(*stream);
  std::vector<uint8_t> buf(kReceiveBuffer);
  for (;;) {
    auto n = co_await ReadWGFrame(reader, buf);
    if (!n) co_return;
    if (*n > 0) rx->Add(std::span(buf).first(*n), core::MonoNow());
  }
}

// The profile alone picks the handshake; an ID not named here goes to dialWGTLS. The arguments are
// taken by value so that they last across suspensions.
asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialEnhancedStream(core::Context ctx, WGTLSConfig cfg) {
  if (cfg.ProfileID == carrierprofile::kAnyTLSV2) co_return co_await DialAnyTLS(std::move(ctx), std::move(cfg));
  if (cfg.ProfileID == carrierprofile::kNaiveH2V1) co_return co_await DialNaive(std::move(ctx), std::move(cfg));
  co_return co_await dialWGTLS(std::move(ctx), std::move(cfg));
}

// The stream carrier of `r`, or the failure stage.
std::variant<openCarrier, std::string> OpenStreamCarrier(const core::Context& dial_ctx, const EnhancedCandidateRun& r,
                                                         const std::shared_ptr<enhancedReceiver>& rx) {
  WGTLSConfig cfg{.ProfileID = r.ProfileID,
                  .Server = r.Server,
                  .ServerName = r.ServerName,
                  .CarrierPassword = r.CarrierPassword,
                  .RouteTicket = r.RouteTicket,
                  .TLSConfig = enhancedTLSConfig(r.TLSConfig),
                  .StrictMode = r.StrictMode,
                  .Dialer = r.Dialer};
  const auto ex = CarrierRuntime().Executor();
  auto dialed = detail::Block(ex, DialEnhancedStream(dial_ctx, std::move(cfg)));
  if (!dialed) return std::string("dial");
  std::shared_ptr<net::Stream> stream(std::move(*dialed));
  stream->SetWriteTimeout(kStreamWriteLimit);
  auto ended = std::make_shared<std::binary_semaphore>(0);
  // The completion handler runs even when the coroutine ends by an exception, so join is always
  // signalled. The semaphore is shared because a join that timed out may be gone by then.
  asio::co_spawn(ex, ReadEnhancedFrames(stream, rx), [ended](std::exception_ptr) { ended->release(); });
  return openCarrier{
      .send = [stream, ex](std::span<const uint8_t> p) { return detail::Block(ex, WriteWGFrame(*stream, p)); },
      .close = [stream] { stream->Close(); },
      .join = [ended] { (void)ended->try_acquire_for(kReceiverJoinLimit); }};
}

// The datagram carrier of `r`, or the failure stage.
std::variant<openCarrier, std::string> OpenDatagramCarrier(const core::Context& dial_ctx, const EnhancedCandidateRun& r,
                                                           const std::shared_ptr<enhancedReceiver>& rx) {
  // The stage tells how far set-up came: "plan" for a refused configuration, "open" for a bind
  // without a receive function, "dial" for a failed preparation. Once the bind exists, each
  // failure closes it before returning.
  auto made = NewWGQUICBind({.ProfileID = r.ProfileID,
                             .Server = r.Server,
                             .ServerName = r.ServerName,
                             .CarrierPassword = r.CarrierPassword,
                             .SalamanderPassword = r.SalamanderPassword,
                             .RouteTicket = r.RouteTicket,
                             .TLSConfig = r.QUICTLSConfig,
                             .Dialer = r.Dialer});
  if (!made) return std::string("plan");
  std::shared_ptr<WGQUICBind> bind = *made;
  auto opened = bind->Open(0);
  if (!opened || opened->receivers.empty()) {
    (void)bind->Close();
    return std::string("open");
  }
  if (auto ready = bind->Prepare(dial_ctx); !ready) {
    (void)bind->Close();
    return std::string("dial");
  }
  // Started last, so the failure returns above have no thread to stop. A jthread also joins when
  // destroyed, so the bind must be closed before the last copy of this pointer goes.
  auto receiving = std::make_shared<std::jthread>(
      [receive = opened->receivers.front(), rx] { receiveEnhancedPackets(receive, *rx); });
  return openCarrier{.send =
                         [bind](std::span<const uint8_t> p) {
                           const std::span<const uint8_t> one[] = {p};
                           return bind->Send(one, nullptr);
                         },
                     .close = [bind] { (void)bind->Close(); },
                     .join = [receiving] { receiving->join(); }};
}

}  // namespace

net::TLSConfig enhancedTLSConfig(const std::optional<net::TLSConfig>& base) {
  net::TLSConfig out = base.value_or(net::TLSConfig{});
  // Zero stands for unset; an explicit TLS 1.2 is kept.
  if (out.MinVersion == 0) out.MinVersion = net::kVersionTLS13;
  return out;
}

std::string enhancedTransportName(Transport t) {
  // The cast relies on both Transport enums using the same numbers.
  const int v = static_cast<int>(t);
  if (v1::Transport_IsValid(v)) return v1::Transport_Name(static_cast<v1::Transport>(v));
  return std::to_string(v);
}

void receiveEnhancedPackets(const platform::wireguard::ReceiveFunc& receive, enhancedReceiver& rx) {
  std::vector<uint8_t> buf(kReceiveBuffer);
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1] = {0};
  platform::wireguard::EndpointPtr eps[1];
  for (;;) {
    // Reset each round, so that a size left from the previous packet is not taken for a new one.
    sizes[0] = 0;
    auto n = receive(bufs, sizes, eps);
    if (!n) return;
    if (*n == 0 || sizes[0] == 0) continue;
    // The reported size is capped at the buffer: 3000 would be read as 2048.
    rx.Add(std::span(buf).first(std::min(sizes[0], buf.size())), core::MonoNow());
  }
}

EnhancedDiagnosticResult RunEnhancedDiagnosticCandidate(const core::Context& ctx, const EnhancedCandidateRun& r) {
  const core::MonoTime start = core::MonoNow();
  EnhancedDiagnosticResult result{.profile_id = r.ProfileID, .transport = enhancedTransportName(r.Transport)};
  if (!RunInRange(r) || (r.Transport != Transport::kWGTLS && r.Transport != Transport::kWGQUIC)) {
    result.failure_stage = "plan";
    return result;
  }

  // Created before the carrier, since the receiving task may use it before opening returns.
  auto rx = std::make_shared<enhancedReceiver>(ScheduleCapacity(r), r.LogicalFlows);
  auto [dial_ctx, release_dial] = core::WithTimeout(ctx, kEnhancedDialLimit);
  auto opened =
      r.Transport == Transport::kWGTLS ? OpenStreamCarrier(dial_ctx, r, rx) : OpenDatagramCarrier(dial_ctx, r, rx);
  release_dial();
  if (auto* stage = std::get_if<std::string>(&opened)) {
    result.failure_stage = *stage;
    return result;
  }
  openCarrier carrier = std::get<openCarrier>(std::move(opened));

  // The plan's end closes the carrier, so that a send stuck on a stalled
  // stream ends with it.
  auto unblock = ctx.OnDone([close = carrier.close] { close(); });
  // 50 per second gives 20 ms. The first packet leaves one interval after sched_start, so 1 s at
  // that rate has ticks from 20 to 980 ms, 49 in all; the one at 1000 ms is no longer before the
  // end.
  const auto interval = std::max<std::chrono::nanoseconds>(1ns, std::chrono::nanoseconds(1s) / r.PacketsPerSecond);
  const core::MonoTime sched_start = core::MonoNow();
  const core::MonoTime sched_end = core::Later(sched_start, r.Duration);
  // A ticker on the grid sched_start + k × interval that keeps one tick
  // while the sender is busy and drops the others.
  core::MonoTime grid = core::Later(sched_start, interval);
  bool queued = false;
  uint32_t sent = 0;
  for (;;) {
    const core::MonoTime due = queued ? core::MonoNow() : grid;
    const bool tick = due < sched_end;
    if (core::Wait(ctx, tick ? due : sched_end) == core::Woke::kDone) {
      result.failure_stage = "cancelled";
      break;
    }
    // The schedule is over, so a context that ends during the wait for late echoes does not make
    // the run "cancelled".
    if (!tick) {
      (void)ctx.SleepFor(kEnhancedLateWait);
      break;
    }
    // For a queued tick the grid was already moved on when it was queued; moving it again would
    // lose a tick.
    if (!queued) grid = core::Later(grid, interval);
    queued = false;
    // Marked before the send: the echo may be back before the send returns.
    rx->MarkSent(sent + 1);
    // Numbers start at 0 and flows rotate: with 4 flows, packets 0 to 5 use flows 0, 1, 2, 3, 0,
    // 1.
    auto sent_ok = carrier.send(makeEnhancedDiagnosticPacket(r.PacketBytes, sent, sent % r.LogicalFlows, start));
    if (!sent_ok) {
      // Takes back the mark for the packet that failed to go out.
      rx->MarkSent(sent);
      // Asked first, because the end of the context closes the carrier and the send would then
      // look like "closed" or "write".
      if (ctx.Done()) {
        result.failure_stage = "cancelled";
      } else {
        result.failure_stage = sent_ok.error().Is(core::NetClosed()) ? "closed" : "write";
      }
      break;
    }
    ++sent;
    // With 20 ms ticks, a next tick at 40 ms and a send that returns at 95 ms, one tick is queued,
    // those at 60 and 80 ms are dropped, and the grid moves 3 intervals to 100 ms.
    if (const core::MonoTime now = core::MonoNow(); now >= grid) {
      queued = true;
      grid = core::Later(grid, interval * ((now - grid) / interval + 1));
    }
  }
  // Taken before the teardown, so the time spent closing and joining stays out of the result.
  finishEnhancedResult(*rx, sent, start, result);
  unblock = {};
  carrier.close();
  carrier.join();
  return result;
}

}  // namespace zanthera::zantheraclient
