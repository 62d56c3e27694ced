/*
 * Pins the JSON form of the device status: which keys are written for a default record, which
 * appear once set, and in what order. The tests build a record, pass it through ToJSON and compare
 * key lists, values or encoded text, so renaming, moving or newly omitting a tested key fails
 * here. The last test covers the words for Worker states, including numbers outside the enum.
 */
#include "device/status/device_status.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zanthera/v1/worker.pb.h"

namespace zanthera::devicestatus {
namespace {

// Iteration over an ordered_json object follows insertion order, so comparing this list checks the
// order of the keys as well as their presence.
std::vector<std::string> Keys(const core::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

// The default record writes only the keys a reader always gets, in field
// order; every other key stays out until it carries something.
TEST(DeviceStatusJSON, DefaultRecordWritesTheAlwaysKeys) {
  const auto j = ToJSON(deviceStatus{});
  EXPECT_EQ(Keys(j),
            (std::vector<std::string>{"logged_in", "registered", "tunnel_running", "tunnel_stray", "tunnel_starting",
                                      "lifecycle_state", "peers", "last_handshake_age_seconds", "connection_state",
                                      "last_link_success_age_seconds", "last_data_success_age_seconds",
                                      "egress_observed_age_seconds", "network", "capture_ok", "routing", "rules",
                                      "workers", "version", "state_dir"}));
  EXPECT_EQ(j["lifecycle_state"], "stopped");
  EXPECT_EQ(j["connection_state"], "disconnected");
  EXPECT_EQ(j["last_handshake_age_seconds"], -1);
  // Tells an empty array from null, which a default-constructed JSON value would give.
  EXPECT_EQ(j["workers"], core::ordered_json::array());
}

// A key left out when empty appears, in its field's place, once its value is
// not its type's empty one; false, 0 and "" all count as empty.
TEST(DeviceStatusJSON, OmittedKeysAppearWhenSet) {
  // Each row sets a single field. The setters capture nothing, so the lambdas convert to plain
  // function pointers. The intent_connected row sets false and still wants the key, because an
  // engaged optional counts as set.
  struct Case {
    const char* key;
    void (*set)(deviceStatus&);
    core::ordered_json want;
  } cases[] = {
      {"account", [](deviceStatus& s) { s.account = "ann@example.com"; }, "ann@example.com"},
      {"session_expired", [](deviceStatus& s) { s.session_expired = true; }, true},
      {"tunnel_rx_bytes", [](deviceStatus& s) { s.tunnel_rx_bytes = 1; }, 1},
      {"recovery_episode", [](deviceStatus& s) { s.recovery_episode = 7; }, 7},
      {"intent_connected", [](deviceStatus& s) { s.intent_connected = false; }, false},
      {"capture_residue", [](deviceStatus& s) { s.capture_residue = {"gnome"}; }, core::ordered_json::array({"gnome"})},
      {"workers_unavailable", [](deviceStatus& s) { s.workers_unavailable = true; }, true},
      {"smart_policy_revision", [](deviceStatus& s) { s.smart_policy_revision = 3; }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    deviceStatus st;
    EXPECT_FALSE(ToJSON(st).contains(c.key));
    c.set(st);
    const auto j = ToJSON(st);
    // Has to stop the test, not just record a failure: j is const, and indexing a const object
    // with a missing key is undefined.
    ASSERT_TRUE(j.contains(c.key));
    EXPECT_EQ(j[c.key], c.want);
    // Setting one field may add its own key and no other: the default record has 19 keys, so each
    // row must give 20.
    EXPECT_EQ(j.size(), ToJSON(deviceStatus{}).size() + 1);
  }
  deviceStatus st;
  st.account = "ann@example.com";
  st.device_id = "dev-1";
  st.overlay_ip = "100.64.0.2";
  // "registered" was not set but is written regardless, so it appears between "account" and
  // "device_id", as in the struct.
  const auto keys = Keys(ToJSON(st));
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"logged_in", "account", "registered", "device_id", "overlay_ip"}));
}

TEST(DeviceStatusJSON, WorkersAndConditionsKeepTheirOrder) {
  deviceStatus st;
  // w2 stands before w1 to show that nothing sorts the list. The second Worker sets no address and
  // must still come out with an empty "overlay_ip".
  st.workers = {{.id = "w2", .state = "ready", .overlay_ip = "100.64.0.9"}, {.id = "w1", .state = "unknown"}};
  const auto j = ToJSON(st);
  EXPECT_EQ(j["workers"].dump(),
            R"([{"id":"w2","state":"ready","overlay_ip":"100.64.0.9"},{"id":"w1","state":"unknown","overlay_ip":""}])");
  EXPECT_FALSE(j.contains("conditions"));
}

// The record carries texts from the machine (a host name, an error's text):
// the encoder writes bytes that are no UTF-8 as U+FFFD instead of failing.
TEST(DeviceStatusJSON, EncodesTextsThatAreNoValidUTF8) {
  deviceStatus st;
  // The byte 0xFF cannot occur in valid UTF-8.
  st.last_start_error = "bind \xff failed";
  const std::string text = core::EncodeJSONCompact(ToJSON(st));
  // The replacement bytes sit in an ordinary literal between two raw ones, because escapes are not
  // processed in a raw string.
  EXPECT_NE(text.find(R"("last_start_error":"bind )"
                      "\xef\xbf\xbd"
                      R"( failed")"),
            std::string::npos)
      << text;
}

TEST(WorkerStateName, Words) {
  // The state is a plain int so that the table can hold 999 and -1, which name no enumerator.
  struct Case {
    int state;
    std::string want;
  } cases[] = {{v1::WORKER_STATE_READY, "ready"},
               {v1::WORKER_STATE_PROVISIONING, "provisioning"},
               {v1::WORKER_STATE_UNSPECIFIED, "unspecified"},
               {999, "unknown"},
               {-1, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(workerStateName(static_cast<v1::WorkerState>(c.state)), c.want);
  }
}

}  // namespace
}  // namespace zanthera::devicestatus
