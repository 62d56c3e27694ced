#pragma once
// Bearer: the account's access token on a control-plane request.
//
//   connect::Request<v1::ListDevicesRequest> req;
//   auto res = devices.ListDevices(ctx, clientcontrol::Bearer(req, session.AccessToken));
//
// Used for the account, device and Worker procedures that act for the
// signed-in user. Node-authenticated network calls carry the device's node
// token instead, and sign-in, refresh and logout carry none.
//
// Not thread-safe for one request: it changes the request it is given.

#include <string>
#include <string_view>

#include "protocol/connect/unary.h"

namespace zanthera::clientcontrol {

// Sets "Authorization: Bearer <token>", replacing every earlier value, and
// returns the same request.
template <class M>
connect::Request<M>& Bearer(connect::Request<M>& request, std::string_view token) {
  request.headers.Set("Authorization", "Bearer " + std::string(token));
  return request;
}

}  // namespace zanthera::clientcontrol
