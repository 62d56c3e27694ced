#pragma once
// Runs the command tree of a device (or a Worker) in this process, as the program would with
// `args`, so that a test's seam overrides apply: standard output and
// standard error captured apart, a failure through the program's error exit
// (its status, and with --json the error envelope on standard output).

#include <string>
#include <string_view>
#include <vector>

#include "cmd/zanthera/program/program.h"
#include "core/context.h"
#include "core/seam.h"

namespace zanthera::cmd::testutil {

struct InProcessRun {
  int status = 0;
  std::string out, err;
};

// On a device, or with `worker` on a Worker.
inline InProcessRun RunInProcess(const std::vector<std::string>& args, bool worker = false) {
  core::ScopedOverride side(OnWorker, [worker] { return worker; });
  InProcessRun o;
  auto out = [&o](std::string_view b) {
    o.out.append(b);
    return core::Ok();
  };
  auto err = [&o](std::string_view b) {
    o.err.append(b);
    return core::Ok();
  };
  auto root = newRoot();
  root->SetOut(out);
  root->SetErr(err);
  auto r = root->Execute(core::Context(), args);
  if (!r) o.status = reportFailure(r.error(), jsonRequested(*root), out, err);
  return o;
}

}  // namespace zanthera::cmd::testutil
