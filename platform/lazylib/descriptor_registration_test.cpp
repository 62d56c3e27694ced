// A program linked with zanthera_lazy_descriptors: a generated file, its own
// or protobuf's, is unknown to the generated pool until one of its messages
// is used, and then it and the files it imports are there, by name and
// through reflection.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include "zanthera/agent/v1/local.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::lazylib {
namespace {

using google::protobuf::DescriptorPool;

// First: nothing of this program has used its messages yet.
TEST(LazyDescriptors, AFileIsUnknownUntilItsFirstUse) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  EXPECT_EQ(pool->FindFileByName("zanthera/v1/network.proto"), nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName("zanthera.v1.RoutingProfile"), nullptr);

  // A message made and serialised without reflection leaves it so.
  v1::RoutingProfile profile;
  profile.set_mode(v1::ROUTING_MODE_GLOBAL);
  EXPECT_FALSE(profile.SerializeAsString().empty());
  EXPECT_EQ(pool->FindFileByName("zanthera/v1/network.proto"), nullptr);

  ASSERT_NE(v1::RoutingProfile::descriptor(), nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName("zanthera.v1.RoutingProfile"), v1::RoutingProfile::descriptor());
  EXPECT_NE(pool->FindServiceByName("zanthera.v1.NetworkService"), nullptr);
  // Its imports came with it.
  EXPECT_NE(pool->FindFileByName("zanthera/v1/common.proto"), nullptr);
  EXPECT_NE(pool->FindFileByName("zanthera/v1/worker.proto"), nullptr);
}

// protobuf's own files, linked in with it, are registered at the latest
// when the generated pool is first asked for: protobuf registers
// descriptor.proto there itself.
TEST(LazyDescriptors, ProtobufsOwnFilesAreThereForThePool) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  EXPECT_NE(pool->FindFileByName("google/protobuf/descriptor.proto"), nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName("google.protobuf.FileDescriptorProto"),
            google::protobuf::FileDescriptorProto::descriptor());
}

TEST(LazyDescriptors, ReflectionRegistersAndWorks) {
  agent::v1::WorkerFeedbackRequest request;
  const auto* reflection = request.GetReflection();
  const auto* descriptor = request.GetDescriptor();
  ASSERT_NE(reflection, nullptr);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_NE(DescriptorPool::generated_pool()->FindServiceByName("zanthera.agent.v1.LocalService"), nullptr);

  v1::RoutingProfile profile;
  const auto* mode = profile.GetDescriptor()->FindFieldByName("mode");
  ASSERT_NE(mode, nullptr);
  profile.GetReflection()->SetEnumValue(&profile, mode, v1::ROUTING_MODE_DIRECT);
  EXPECT_EQ(profile.mode(), v1::ROUTING_MODE_DIRECT);
  EXPECT_EQ(profile.ShortDebugString(), "mode: ROUTING_MODE_DIRECT");
}

}  // namespace
}  // namespace zanthera::lazylib
