/*
 * Spot-checks moves in the Worker, device and edge tables, including final and unknown states.
 */
#include "foundations/domain/lifecycle.h"

#include <gtest/gtest.h>

namespace zanthera::domain {
namespace {

TEST(Lifecycle, Worker) {
  EXPECT_FALSE(WorkerState("ready").CanTransitionTo(WorkerState("provisioning")));
  // Only a degraded Worker may go back to provisioning; the line above shows a ready one may not.
  EXPECT_TRUE(WorkerState("degraded").CanTransitionTo(WorkerState("provisioning")));
  EXPECT_TRUE(WorkerState("destroyed").Valid());
  EXPECT_TRUE(WorkerState("destroyed").Terminal());
  WorkerState unknown("exploded");
  EXPECT_FALSE(unknown.Valid());
  EXPECT_TRUE(unknown.Terminal());
  EXPECT_FALSE(unknown.CanTransitionTo(WorkerState("ready")));
  // Lists every state of the Worker table by hand, so a newly added state must be added here too.
  for (const char* s : {"provisioning", "registering", "ready", "degraded", "suspended", "rebuilding", "destroyed"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(WorkerState(s).CanTransitionTo(WorkerState(s)));
  }
}

TEST(Lifecycle, DeviceAndEdge) {
  EXPECT_TRUE(EdgeState("ready").CanTransitionTo(EdgeState("registering")));
  // An edge has to pass through registering before it is ready.
  EXPECT_FALSE(EdgeState("provisioning").CanTransitionTo(EdgeState("ready")));
  for (const char* s : {"pending", "active", "revoked"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(DeviceState("revoked").CanTransitionTo(DeviceState(s)));
  }
  EXPECT_TRUE(DeviceState("revoked").Terminal());
  EXPECT_FALSE(DeviceState("active").Terminal());
  EXPECT_TRUE(DeviceState("pending").CanTransitionTo(DeviceState("active")));
}

}  // namespace
}  // namespace zanthera::domain
