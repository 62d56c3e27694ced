/*
 * Keeps at most one engine instance in step with the configuration last asked for. Apply
 * serialises the configuration, runs the preflight if a TUN newly appears, builds the successor,
 * and only then closes the old instance and starts the new one. The applied_ fields describe the
 * instance in inst_ and are set and cleared together with it under mu_. A failed start with
 * auto_redirect gets a second attempt without it. RunEngineChildIO takes the same decode, build
 * and start steps over a pair of streams, without the preflight or the retry.
 */
#include "device/engine/engine_host.h"

#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "core/log.h"
#include "device/engine/engine_types.h"
#include "platform/engine/engine.h"

namespace zanthera::clientengine {

using core::Result;

namespace {

bool HasTUN(const networkpolicy::RouterConfig& cfg) {
  for (const auto& in : cfg.Inbounds) {
    if (in.Type == "tun") return true;
  }
  return false;
}

bool HasAutoRedirect(const networkpolicy::RouterConfig& cfg) {
  for (const auto& in : cfg.Inbounds) {
    if (in.AutoRedirect) return true;
  }
  return false;
}

// A copy whose inbounds all run without auto_redirect.
networkpolicy::RouterConfig WithoutAutoRedirect(const networkpolicy::RouterConfig& cfg) {
  networkpolicy::RouterConfig out = cfg;
  for (auto& in : out.Inbounds) in.AutoRedirect = false;
  return out;
}

}  // namespace

Result<std::unique_ptr<engine::Instance>> BuildEngine(const engine::Registry& registry, std::string_view json) {
  auto opts = engine::DecodeOptions(json, registry);
  if (!opts) return core::Fail(core::Wrap(opts.error(), "engine: the compiled config is not valid engine input"));
  auto inst = engine::Instance::New(std::move(*opts), registry);
  if (!inst) return core::Fail(core::Wrap(inst.error(), "engine: build"));
  return std::move(*inst);
}

Engine::Engine(Preflight preflight, std::function<void(engine::Registry&)> extra_types)
    : preflight_(std::move(preflight)), registry_(std::make_unique<engine::Registry>(EngineRegistry())) {
  if (extra_types) extra_types(*registry_);
}

Engine::~Engine() { Stop(); }

Result<void> Engine::Apply(const networkpolicy::RouterConfig& given) {
  std::lock_guard lock(mu_);
  // Equal fields serialise to equal bytes, so the running instance's own
  // input settles most passes without serialising anything.
  if (inst_ && given == applied_given_) return core::Ok();
  // Once the latch is set, auto_redirect is stripped before serialising, so the comparison below
  // is between configurations as they would really run.
  const networkpolicy::RouterConfig cfg =
      no_auto_redirect_ && HasAutoRedirect(given) ? WithoutAutoRedirect(given) : given;
  ZA_ASSIGN_OR_RETURN(std::string bytes, cfg.JSON());
  // Different requests can still compile to the same bytes: with the latch set, turning
  // auto_redirect off in the request changes nothing that runs. Only the remembered request is
  // updated.
  if (inst_ && bytes == applied_) {
    applied_given_ = given;
    return core::Ok();
  }
  bool tun = HasTUN(cfg);
  // The preflight runs before anything is built or closed, so a refusal leaves the running
  // instance alone. It is skipped while the running instance already has a TUN.
  if (tun && !(inst_ && applied_tun_) && preflight_) ZA_RETURN_IF_ERROR(preflight_(cfg));
  ZA_ASSIGN_OR_RETURN(auto next, BuildEngine(*registry_, bytes));
  // The old instance must let go of its listen port before the new one starts, as both usually
  // name the same one. From here on a failure leaves nothing running.
  StopLocked();
  auto started = next->Start();
  if (started) {
    inst_ = std::move(next);
    applied_ = std::move(bytes);
    applied_given_ = given;
    applied_tun_ = tun;
    return core::Ok();
  }
  // Kept for the final return: if the retry fails too, the caller still sees the first error.
  const core::Err first = started.error();
  next->Close();
  next.reset();
  if (HasAutoRedirect(cfg)) {
    networkpolicy::RouterConfig plain = WithoutAutoRedirect(cfg);
    auto plain_bytes = plain.JSON();
    if (plain_bytes) {
      auto retry = BuildEngine(*registry_, *plain_bytes);
      if (retry) {
        if (auto r = (*retry)->Start(); r) {
          core::Log(
              fmt::format("engine: start with auto_redirect failed ({}); running without it — this kernel lacks "
                          "nftables, so inbound connections from other hosts will not work while TUN is on",
                          first.Message()));
          // Latched only after the plain configuration has started, so a failure that hits both
          // attempts does not turn auto_redirect off for later calls.
          no_auto_redirect_ = true;
          inst_ = std::move(*retry);
          applied_ = std::move(*plain_bytes);
          // Stores the request as given, auto_redirect included, so that repeating it matches at
          // the first comparison in Apply.
          applied_given_ = given;
          applied_tun_ = HasTUN(plain);
          return core::Ok();
        }
        (*retry)->Close();
      }
    }
  }
  return core::Fail(core::Wrap(first, "engine: start"));
}

bool Engine::Running() const {
  std::lock_guard lock(mu_);
  return inst_ != nullptr;
}

void Engine::Stop() {
  std::lock_guard lock(mu_);
  StopLocked();
}

// The caller holds mu_. Clearing applied_tun_ makes the next Apply with a TUN go through the
// preflight again.
void Engine::StopLocked() {
  if (inst_) inst_->Close();  // the engine logs what it could not close
  inst_.reset();
  applied_.clear();
  applied_given_ = {};
  applied_tun_ = false;
}

int RunEngineChildIO(std::istream& in, std::ostream& out) {
  auto fail = [&](std::string_view line) {
    out << "ERR: " << line << "\n" << std::flush;
    return 1;
  };
  unsigned char len[4];
  in.read(reinterpret_cast<char*>(len), 4);
  if (in.gcount() != 4) return fail(in.gcount() == 0 ? "read config: EOF" : "read config: unexpected EOF");
  // Each byte is widened before the shift, as a plain int could overflow at 24 bits. The bytes 00
  // 00 01 00 give 256.
  uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | uint32_t{len[3]};
  // Checked before the buffer is allocated, so the length alone cannot ask for more than the
  // limit.
  if (n > kMaxChildFrame) {
    return fail(fmt::format("read config: frame of {} bytes exceeds the limit of {} bytes", n, kMaxChildFrame));
  }
  std::string json(n, '\0');
  in.read(json.data(), n);
  if (static_cast<uint32_t>(in.gcount()) != n)
    return fail(in.gcount() == 0 ? "read config: EOF" : "read config: unexpected EOF");

  const engine::Registry registry = EngineRegistry();
  auto opts = engine::DecodeOptions(json, registry);
  if (!opts) return fail("the compiled config is not valid engine input: " + opts.error().Message());
  auto inst = engine::Instance::New(std::move(*opts), registry);
  if (!inst) return fail("build: " + inst.error().Message());
  if (auto r = (*inst)->Start(); !r) {
    (*inst)->Close();
    return fail("start: " + r.error().Message());
  }
  out << "OK\n" << std::flush;
  char sink[4096];
  // A short last read fails but leaves a count above zero, so the loop goes round once more; the
  // next read yields zero and ends it. The bytes are dropped, as only the end of the input
  // matters.
  while (in.read(sink, sizeof sink) || in.gcount() > 0) {
  }
  (*inst)->Close();
  return 0;
}

}  // namespace zanthera::clientengine
