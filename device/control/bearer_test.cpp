/*
 * Checks that Bearer leaves a single Authorization value, both on the request object and in what a
 * fake control plane receives, whether or not the request carried one before.
 */
#include "device/control/bearer.h"

#include <gtest/gtest.h>

#include "device/control/transport.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "testing/fakecontrol/server.h"

namespace zanthera::clientcontrol {
namespace {

TEST(Bearer, LeavesExactlyOneAuthorization) {
  auto cp = fakecontrol::Server::StartHTTP();
  cp->On(std::string(zantherav1connect::kDeviceServiceListDevicesProcedure),
         fakecontrol::Reply::Message(v1::ListDevicesResponse()));
  auto devices = zantherav1connect::NewDeviceServiceClient(CommandLineTransport().Client(), cp->BaseURL());

  connect::Request<v1::ListDevicesRequest> req;
  // Two old values under differently cased names: header names ignore case, so Set has to clear
  // both. An Add would have left three values.
  req.headers.Add("Authorization", "Bearer stale");
  req.headers.Add("authorization", "Basic b2xkOg==");
  connect::Request<v1::ListDevicesRequest>& same = Bearer(req, "tok-1");
  // The result is the argument itself, not a copy, which is what lets the call be nested inside
  // ListDevices further down.
  EXPECT_EQ(&same, &req);
  EXPECT_EQ(req.headers.Values("Authorization"), (std::vector<std::string>{"Bearer tok-1"}));
  ASSERT_TRUE(devices.ListDevices(core::Background(), req));

  connect::Request<v1::ListDevicesRequest> fresh;
  ASSERT_TRUE(devices.ListDevices(core::Background(), Bearer(fresh, "tok-2")));

  auto sent = cp->Requests(zantherav1connect::kDeviceServiceListDevicesProcedure);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers.Values("Authorization"), (std::vector<std::string>{"Bearer tok-1"}));
  EXPECT_EQ(sent[1].headers.Values("Authorization"), (std::vector<std::string>{"Bearer tok-2"}));
}

}  // namespace
}  // namespace zanthera::clientcontrol
