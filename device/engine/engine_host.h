#pragma once
// Engine: runs the compiled engine configuration inside the daemon's
// process. Equal configurations (byte for byte, as serialised) are no-ops
// (one equal to the last one asked for is settled by comparing fields);
// a changed one is built first and replaces the running instance only once
// it built (the old instance closes before the new one starts).
//
//   clientengine::Engine eng(preflight);    // the TUN safety check, or {}
//   ZA_RETURN_IF_ERROR(eng.Apply(cfg));     // "engine: build: outbounds[1]: ..."
//   eng.Running();                          // true
//   eng.Stop();
//
// RunEngineChildIO serves the hidden "__run-engine" child: one configuration
// framed on its input, "OK" once it runs, until the input ends.
//
// Thread-safety: Apply, Running and Stop serialise on one mutex (Apply holds
// it for the whole build and start).

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/err.h"
#include "device/networkpolicy/router_config.h"

namespace zanthera::engine {
class Instance;
class Registry;
}  // namespace zanthera::engine

namespace zanthera::clientengine {

// A check that may refuse a configuration with a TUN before it starts.
using Preflight = std::function<core::Result<void>(const networkpolicy::RouterConfig&)>;

class Engine {
 public:
  // `extra_types` may add or replace engine types after the client's own
  // (tests put stand-ins there).
  explicit Engine(Preflight preflight = {}, std::function<void(engine::Registry&)> extra_types = {});
  ~Engine();  // Stop()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Makes the running engine match `cfg`. Failures: the preflight's error
  // unchanged; "engine: the compiled config is not valid engine input: ...",
  // "engine: build: ..." (the running instance keeps running); "engine:
  // start: ..." (nothing runs then).
  [[nodiscard]] core::Result<void> Apply(const networkpolicy::RouterConfig& cfg);
  bool Running() const;
  // Closes the running instance, if any; keeps the latched choice to run
  // without auto_redirect.
  void Stop();

 private:
  void StopLocked();

  Preflight preflight_;
  std::unique_ptr<engine::Registry> registry_;
  mutable std::mutex mu_;
  std::unique_ptr<engine::Instance> inst_;
  std::string applied_;                        // the running instance's input
  networkpolicy::RouterConfig applied_given_;  // the configuration that was asked for it
  bool no_auto_redirect_ = false;
  bool applied_tun_ = false;
};

// Decodes `json` as engine options under `registry` and creates an instance
// (not started): "engine: the compiled config is not valid engine input:
// ..." or "engine: build: ...".
[[nodiscard]] core::Result<std::unique_ptr<engine::Instance>> BuildEngine(const engine::Registry& registry,
                                                                          std::string_view json);

// The largest configuration frame the child accepts.
constexpr uint32_t kMaxChildFrame = 16u << 20;

// The "__run-engine" child: reads a 4-byte big-endian length and that many
// bytes of JSON, builds and starts the engine, writes "OK", runs until the
// input ends and returns 0; a failure writes one "ERR: ..." line and
// returns 1.
int RunEngineChildIO(std::istream& in, std::ostream& out);

}  // namespace zanthera::clientengine
