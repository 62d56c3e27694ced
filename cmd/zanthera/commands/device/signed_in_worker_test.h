#pragma once
// Test helpers: a device state directory signed in to a fake control plane
// that lists one ready Worker, as the SSH and file commands resolve it.
//
//   cp_ = fakecontrol::Server::StartHTTP();
//   testutil::ListOneWorker(*cp_, "wkr_01…", workersshd::kWorkerIP, sshd->Pin());
//   testutil::WriteSignedInSession(state_dir, cp_->BaseURL());

#include <sys/stat.h>

#include <string>

#include "core/clock.h"
#include "device/session/session.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd::testutil {

// ListWorkers answers one ready Worker with this overlay address and host key.
inline void ListOneWorker(fakecontrol::Server& cp, const std::string& id, const std::string& ip,
                          const std::string& host_key) {
  v1::ListWorkersResponse list;
  auto* worker = list.add_workers();
  worker->set_id(id);
  worker->set_state(v1::WORKER_STATE_READY);
  worker->set_overlay_ip(ip);
  worker->set_ssh_host_public_key(host_key);
  cp.On(std::string(zantherav1connect::kWorkerServiceListWorkersProcedure), fakecontrol::Reply::Message(list));
}

// session.json (0600) of an account signed in to `control_url` for an hour.
inline void WriteSignedInSession(const std::string& state_dir, const std::string& control_url) {
  clientsession::Session s{.ControlURL = control_url,
                           .Email = "ann@example.com",
                           .AccountID = "acct_1",
                           .AccessToken = "access-1",
                           .RefreshToken = "refresh-1",
                           .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600};
  testsupport::WriteAll(state_dir + "/session.json", clientsession::EncodeSession(s));
  ::chmod((state_dir + "/session.json").c_str(), 0600);
}

}  // namespace zanthera::cmd::testutil
