#pragma once
// The fake control plane's answers to a device that authenticates and
// fetches its configuration, for the tests of `connect` and of the daemon's
// start: any challenge is accepted and the configuration request gets
// `answer` at the time of the call.

#include <functional>
#include <string>

#include "protocol/zantherav1connect/auth.connect.h"
#include "protocol/zantherav1connect/network.connect.h"
#include "testing/fakecontrol/server.h"
#include "zanthera/v1/auth.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd::testfx {

inline void ServeDeviceConfig(fakecontrol::Server& cp, fakecontrol::Handler answer) {
  cp.On(std::string(zantherav1connect::kNodeAuthServiceGetChallengeProcedure), [](const fakecontrol::Received&) {
    v1::GetChallengeResponse res;
    res.set_nonce(std::string(32, 'n'));
    res.set_expires_unix(1);
    return fakecontrol::Reply::Message(res);
  });
  cp.On(std::string(zantherav1connect::kNodeAuthServiceAuthenticateProcedure), [](const fakecontrol::Received&) {
    v1::AuthenticateResponse res;
    res.set_access_token("tok");
    res.set_expires_unix(4102444800);  // 2100
    return fakecontrol::Reply::Message(res);
  });
  cp.On(std::string(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure), std::move(answer));
}

}  // namespace zanthera::cmd::testfx
