/*
 * Feeds remoteErr failures of each kind it tells apart and reads the result back through the
 * domain and connect helpers. Connect errors come from a real client calling a fake control plane
 * over HTTP, so they have the shape a command would meet. The refused connection comes from a
 * server stopped before the call, and the remaining cases are built in place.
 */
#include "cmd/zanthera/commands/device/remote_err.h"

#include <gtest/gtest.h>

#include "foundations/http/curl_doer.h"
#include "protocol/connect/error.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "testing/fakecontrol/server.h"

namespace zanthera::cmd {
namespace {

using connect::Code;
using fakecontrol::Reply;

// The failure a real call through the Connect client gets for `reply`.
core::Err CallFailure(Reply reply) {
  auto cp = fakecontrol::Server::StartHTTP();
  cp->On(std::string(zantherav1connect::kDeviceServiceListDevicesProcedure), std::move(reply));
  auto devices = zantherav1connect::NewDeviceServiceClient(http::NewCurlDoer(), cp->BaseURL());
  auto r = devices.ListDevices(core::Background(), {});
  EXPECT_FALSE(r);
  // EXPECT_FALSE records an unexpected success but does not stop, so a substitute error is
  // returned instead of reading error() from a successful result.
  return r ? core::Err("unexpected success") : r.error();
}

TEST(RemoteErr, ConnectCodes) {
  // Four codes have a number of their own; the other five rows all land on 5.
  struct Case {
    Code code;
    int want;
  } cases[] = {
      {Code::kInvalidArgument, 2},    {Code::kPermissionDenied, 3}, {Code::kResourceExhausted, 4},
      {Code::kFailedPrecondition, 6}, {Code::kUnauthenticated, 5},  {Code::kNotFound, 5},
      {Code::kUnavailable, 5},        {Code::kInternal, 5},         {Code::kAlreadyExists, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(connect::CodeName(c.code));
    core::Err e = remoteErr(CallFailure(Reply::Error(c.code, "the device limit is reached")));
    const domain::Error* got = domain::Find(e);
    // This must be an ASSERT, because the next lines dereference got.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Code, c.want);
    EXPECT_EQ(got->Msg, "the device limit is reached");
    EXPECT_EQ(got->Reason, "");
    EXPECT_EQ(connect::CodeOf(e), c.code);  // the call's own error stays reachable
  }
}

TEST(RemoteErr, ReasonIsKept) {
  core::Err e = remoteErr(CallFailure(Reply::Error(Code::kResourceExhausted, "quota", "device-quota")));
  EXPECT_EQ(domain::CodeOf(e), 4);
  EXPECT_EQ(domain::ReasonOf(e), "device-quota");
  EXPECT_EQ(domain::Find(e)->Msg, "quota");
}

TEST(RemoteErr, RefusedConnection) {
  auto cp = fakecontrol::Server::StartHTTP();
  // The URL is read while the server still runs; after Stop nothing listens there.
  std::string base = cp->BaseURL();
  cp->Stop();
  auto devices = zantherav1connect::NewDeviceServiceClient(http::NewCurlDoer(), base);
  auto r = devices.ListDevices(core::Background(), {});
  ASSERT_FALSE(r);
  // A refused connection carries the same kUnavailable as a row of the table above, where the
  // server's message is kept. The fixed text expected below therefore cannot be chosen by code
  // alone.
  ASSERT_EQ(connect::CodeOf(r.error()), Code::kUnavailable);
  core::Err e = remoteErr(r.error());
  const domain::Error* got = domain::Find(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Code, 5);
  EXPECT_EQ(got->Msg, "cannot reach the control plane");
  EXPECT_EQ(got->Hint, "check the --control URL and your network");
}

TEST(RemoteErr, OtherFailures) {
  domain::Error held = domain::New(6, "too old").WithReason("client-outdated");
  core::Err wrapped = core::Wrap(held, "zantheraclient: fetch config");
  core::Err same = remoteErr(wrapped);
  // The wrapping prefix must survive, and the 6 must not become the general 5.
  EXPECT_EQ(same.Message(), wrapped.Message());
  EXPECT_EQ(domain::CodeOf(same), 6);

  core::Err plain = remoteErr(core::Err("zantheraclient: cannot authenticate before bootstrap"));
  EXPECT_EQ(domain::CodeOf(plain), 5);
  EXPECT_EQ(domain::Find(plain)->Msg, "zantheraclient: cannot authenticate before bootstrap");

  EXPECT_FALSE(remoteErr(std::optional<core::Err>()).has_value());
  EXPECT_EQ(domain::CodeOf(*remoteErr(std::optional<core::Err>(core::Err("x")))), 5);
}

}  // namespace
}  // namespace zanthera::cmd
