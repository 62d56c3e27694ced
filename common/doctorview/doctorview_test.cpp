#include "common/doctorview/doctorview.h"

#include <string>

#include <gtest/gtest.h>

#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::doctorview {
namespace {

namespace agentv1 = zanthera::agent::v1;

void AddCheck(agentv1::DoctorResponse& r, const std::string& name, int status, const std::string& detail,
              const std::string& hint) {
  auto* c = r.add_checks();
  c->set_name(name);
  c->set_status(static_cast<agentv1::CheckStatus>(status));
  c->set_detail(detail);
  c->set_hint(hint);
  c->set_remedy(agentv1::Remedy(1));
}

TEST(Write, EveryStatusAndHintRule) {
  agentv1::DoctorResponse r;
  AddCheck(r, "agent", agentv1::CHECK_STATUS_OK, "running 1.4.2", "an OK check's hint is not shown");
  AddCheck(r, "control", agentv1::CHECK_STATUS_WARN, "slow answers", "check the uplink");
  AddCheck(r, "overlay", agentv1::CHECK_STATUS_FAIL, "interface down", "restart the agent");
  AddCheck(r, "disk", agentv1::CHECK_STATUS_FAIL, "full", "");
  AddCheck(r, "unset", agentv1::CHECK_STATUS_UNSPECIFIED, "", "");
  AddCheck(r, "future", 9, "from a newer agent", "update");
  AddCheck(r, "a-name-longer-than-sixteen", agentv1::CHECK_STATUS_OK, "kept whole", "");
  r.set_healthy(true);

  std::string got;
  Write(core::StringOutput(&got), &r);
  EXPECT_EQ(got,
            "ok   agent            running 1.4.2\n"
            "warn control          slow answers\n"
            "                      → check the uplink\n"
            "FAIL overlay          interface down\n"
            "                      → restart the agent\n"
            "FAIL disk             full\n"
            "?    unset            \n"
            "?    future           from a newer agent\n"
            "                      → update\n"
            "ok   a-name-longer-than-sixteen kept whole\n");
}

TEST(Write, NothingForAnAbsentOrEmptyResponse) {
  int writes = 0;
  core::Output counting = [&](std::string_view) -> core::Result<void> {
    ++writes;
    return core::Ok();
  };
  Write(counting, nullptr);
  agentv1::DoctorResponse empty;
  empty.set_healthy(false);
  Write(counting, &empty);
  EXPECT_EQ(writes, 0);
}

TEST(Write, AllLinesGoInOneWriteWhoseFailureIsIgnored) {
  agentv1::DoctorResponse r;
  AddCheck(r, "agent", agentv1::CHECK_STATUS_OK, "up", "");
  AddCheck(r, "overlay", agentv1::CHECK_STATUS_FAIL, "down", "restart");
  int writes = 0;
  Write(
      [&](std::string_view) -> core::Result<void> {
        ++writes;
        return core::Fail("write: broken pipe");
      },
      &r);
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace zanthera::doctorview
