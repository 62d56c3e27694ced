// A test program: the detached runner of one transfer job, an upload from
// the store beneath HOME into the Worker that TARGET (the JSON form of a
// Worker SSH target) names.
//
//   clientfiles_job_run JOBS_DIR JOB_ID TARGET_JSON HOME

#include <csignal>
#include <cstdio>
#include <string>

#include "core/context.h"
#include "device/files/client.h"
#include "device/files/jobs.h"
#include "device/ssh/target.h"
#include "worker/files/store.h"

int main(int argc, char** argv) {
  using namespace zanthera;
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s JOBS_DIR JOB_ID TARGET_JSON HOME\n", argv[0]);
    return 2;
  }
  auto fail = [](const core::Err& e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  };
  auto target = clientssh::DecodeTarget(argv[3]);
  if (!target) return fail(target.error());
  const std::string home = argv[4];
  auto store = workerfiles::Store::Open(home, home + "/.zanthera/files");
  if (!store) return fail(store.error());
  auto jobs = clientfiles::OpenJobs(argv[1]);
  if (!jobs) return fail(jobs.error());
  auto local = clientfiles::Local(core::Background(), **store);
  auto remote = clientfiles::Remote(core::Background(), *target);
  if (!remote) return fail(remote.error());
  auto r = (*jobs)->Run(core::Background(), argv[2], target->WorkerID, *local, **remote);
  (*remote)->Close();
  local->Close();
  if (!r) return fail(r.error());
  return 0;
}
