#pragma once
// The node-authentication exchange of the fake control plane as the daemon
// benchmarks need it: any challenge is answered, and the token lasts until
// 2100, so no benchmark window ever sees it expire.

#include <string>

#include "protocol/zantherav1connect/auth.connect.h"
#include "testing/fakecontrol/server.h"
#include "zanthera/v1/auth.pb.h"

namespace zanthera::benchsupport {

inline void ServeNodeAuth(fakecontrol::Server& cp) {
  v1::GetChallengeResponse challenge;
  challenge.set_nonce(std::string(32, 'n'));
  cp.On(std::string(zantherav1connect::kNodeAuthServiceGetChallengeProcedure), fakecontrol::Reply::Message(challenge));
  v1::AuthenticateResponse token;
  token.set_access_token("tok");
  token.set_expires_unix(4102444800);
  cp.On(std::string(zantherav1connect::kNodeAuthServiceAuthenticateProcedure), fakecontrol::Reply::Message(token));
}

}  // namespace zanthera::benchsupport
