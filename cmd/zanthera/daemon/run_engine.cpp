/*
 * Sends log lines to `err` while the engine child runs, then puts the previous sink back.
 */
#include "cmd/zanthera/daemon/run_engine.h"

#include <mutex>
#include <ostream>

#include "core/log.h"
#include "device/engine/engine_host.h"

namespace zanthera::cmd {

int RunEngineMain(std::istream& in, std::ostream& out, std::ostream& err) {
  std::mutex mu;
  auto prev = core::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    err << line << '\n' << std::flush;
  });
  int status = clientengine::RunEngineChildIO(in, out);
  // The sink captures `mu` and `err` by reference, so it must be gone before this function
  // returns.
  core::SetLogSink(prev);
  return status;
}

}  // namespace zanthera::cmd
