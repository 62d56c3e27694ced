// The field numbers on the wire, read back by protoc's own raw decoder.

#include <chrono>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/process.h"
#include "protocol/protojson/populate_for_test.h"
#include "zanthera/agent/v1/local.pb.h"
#include "zanthera/v1/network.pb.h"
#include "zanthera/v1/worker.pb.h"

namespace {

// The field numbers of the outermost message in `protoc --decode_raw` output:
// lines without indentation read "N: value" or "N {".
std::set<int> TopLevelNumbers(const std::string& decoded) {
  std::set<int> numbers;
  std::istringstream in(decoded);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ' ' || line[0] == '}') continue;
    size_t end = line.find_first_not_of("0123456789");
    if (end == 0 || end == std::string::npos) continue;
    numbers.insert(std::stoi(line.substr(0, end)));
  }
  return numbers;
}

std::string DecodeRaw(const std::string& wire) {
  auto [ctx, cancel] = zanthera::core::WithTimeout(zanthera::core::Background(), std::chrono::seconds(30));
  auto out = zanthera::core::RunCombinedOutput(
      ctx, zanthera::core::Command{.argv = {ZANTHERA_PROTOC, "--decode_raw"}, .stdin_data = wire});
  cancel();
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

std::set<int> Range(int from, int to) {
  std::set<int> s;
  for (int i = from; i <= to; ++i) s.insert(i);
  return s;
}

std::set<int> Plus(std::set<int> a, std::initializer_list<int> more) {
  a.insert(more);
  return a;
}

TEST(WireNumbers, FullyPopulatedMessagesCarryTheSchemaNumbers) {
  zanthera::v1::GetNetworkConfigRequest request;
  zanthera::v1::GetNetworkConfigResponse response;
  zanthera::v1::Worker worker;
  zanthera::agent::v1::GetStatusResponse status;
  struct Case {
    google::protobuf::Message* msg;
    std::set<int> numbers;  // as the API documents give them
  };
  const Case cases[] = {
      // 14, 15, 16 and 18 are reserved.
      {&request, Plus(Range(1, 13), {17, 19, 20})},
      // 10 to 13 are reserved; the two Internet-exit authorities are 14 and 15.
      {&response, Plus(Range(1, 9), {14, 15, 16})},
      {&worker, Range(1, 18)},
      // 11, 12 and 13 are reserved.
      {&status, Plus(Range(1, 10), {14, 15, 16})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg->GetDescriptor()->full_name());
    zanthera::protojson::testsupport::Populate(c.msg);
    std::string decoded = DecodeRaw(c.msg->SerializeAsString());
    EXPECT_EQ(TopLevelNumbers(decoded), c.numbers) << decoded;
  }
}

TEST(WireNumbers, NestedNumbersOfTheDeviceLink) {
  // DeviceLink 4 of the request, its PathTelemetry 5, and the oneof member
  // worker (8) of the Internet-exit authority.
  zanthera::v1::GetNetworkConfigRequest request;
  auto* link = request.mutable_link();
  link->set_endpoint_port(443);
  link->mutable_path_telemetry()->set_last_transition_unix(77);
  zanthera::v1::InternetExitAuthority grant;
  grant.mutable_worker()->set_expires_unix(5);
  grant.set_generation(3);

  EXPECT_EQ(DecodeRaw(request.SerializeAsString()), "4 {\n  2: 443\n  5 {\n    4: 77\n  }\n}\n");
  EXPECT_EQ(DecodeRaw(grant.SerializeAsString()), "5: 3\n8 {\n  4: 5\n}\n");
}

}  // namespace
