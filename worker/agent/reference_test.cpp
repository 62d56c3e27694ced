/*
 * Pins the text, order and availability rules of the reference tables and their JSON form. The
 * tests feed Capabilities records with no flag, a few flags or a single flag set into
 * CapabilityReference, NewCapabilityReport and ScenarioReference, then check the rows and the
 * ToJSON output. Protobuf reflection ties the report keys to the record's field names, so a field
 * added there without a matching report flag fails here. The command table needs no record and is
 * checked for size, unique names and its two ends.
 */
#include "worker/agent/reference.h"

#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::agent {
namespace {

// A default-built record has its flags off, so this covers each branch that picks a reason and
// advice in CapabilityReference.
TEST(CapabilityReference, AbsentRecordMakesEveryRowUnavailable) {
  const v1::Capabilities absent;
  auto rows = CapabilityReference(absent);
  // Fatal on mismatch, because the loop below uses the row index on `keys` as well.
  ASSERT_EQ(rows.size(), 13u);
  const std::vector<std::string> keys = {
      "ssh",         "private_network", "managed_services", "managed_cron", "private_web", "public_web_domains",
      "public_web",  "secrets",         "snapshots",        "root",         "sudo",        "docker",
      "public_ports"};
  struct Want {
    std::string reason, action;
  };
  const Want boundary{"workspace_boundary",
                      "Use the supported unprivileged Worker interfaces; do not bypass this boundary."};
  const Want undelivered{"not_delivered", "This capability is not available yet."};
  const Want plan{"not_enabled", "Check the current Worker plan and rollout state."};
  // Looked up by key, so a row whose key is missing here makes at() throw and the test fail.
  const std::map<std::string, Want> want = {
      {"ssh", plan},
      {"private_network", plan},
      {"managed_services", plan},
      {"managed_cron", plan},
      {"private_web", undelivered},
      {"public_web_domains",
       {"not_enabled",
        "Run za web domain status to check rollout availability; keep using the platform website address."}},
      {"public_web", {"not_enabled", "Public Web must be enabled for this Worker before publishing."}},
      {"secrets", plan},
      {"snapshots", undelivered},
      {"root", boundary},
      {"sudo", boundary},
      {"docker", boundary},
      {"public_ports", boundary},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(rows[i].key, keys[i]);
    EXPECT_FALSE(rows[i].available);
    EXPECT_EQ(rows[i].state, "unavailable");
    EXPECT_EQ(rows[i].reason, want.at(keys[i]).reason);
    EXPECT_EQ(rows[i].user_action, want.at(keys[i]).action);
    EXPECT_EQ(ToJSON(rows[i])["user_action"], want.at(keys[i]).action);
  }

  // Reports are checked apart from the rows, since the flags are copied by separate code in
  // NewCapabilityReport.
  auto report = ToJSON(NewCapabilityReport(absent));
  for (const auto& [key, value] : report.items()) {
    if (key != "details") {
      EXPECT_EQ(value, false) << key;
    }
  }
  EXPECT_EQ(report["details"].size(), 13u);

  auto scenarios = ScenarioReference(absent);
  ASSERT_EQ(scenarios.size(), 7u);
  // The first five scenarios depend on flags; the two after them leave availability empty.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(scenarios[i].Availability, "unavailable") << scenarios[i].Goal;
  EXPECT_EQ(scenarios[5].Availability, "");
  EXPECT_EQ(scenarios[6].Availability, "");
}

// The two flags come from different branches: managed_services would otherwise get plan advice and
// public_ports the boundary advice. Both must read "included" when on, and the other rows must
// stay off.
TEST(CapabilityReference, FlagsDecideRowsAndScenarios) {
  v1::Capabilities caps;
  caps.set_managed_services(true);
  caps.set_public_ports(true);
  auto rows = CapabilityReference(caps);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    const bool on = row.key == "managed_services" || row.key == "public_ports";
    EXPECT_EQ(row.available, on);
    if (on) {
      EXPECT_EQ(row.state, "available");
      EXPECT_EQ(row.reason, "included");
      auto j = ToJSON(row);
      EXPECT_FALSE(j.contains("user_action")) << j.dump();
      std::vector<std::string> order;
      for (const auto& [key, value] : j.items()) order.push_back(key);
      // Checks the order of the keys as well as their presence, with user_action left out for an
      // available row.
      EXPECT_EQ(order, (std::vector<std::string>{"key", "label", "available", "state", "reason"}));
    }
  }

  // With managed_services alone, row 1 stays unavailable because it also needs public_web, while
  // row 2 is already available; setting public_web below flips row 1.
  auto scenarios = ScenarioReference(caps);
  EXPECT_EQ(scenarios[1].Goal, "Build and publish a website");
  EXPECT_EQ(scenarios[1].Availability, "unavailable");
  EXPECT_EQ(scenarios[2].Goal, "Keep an app or agent running");
  EXPECT_EQ(scenarios[2].Availability, "available");
  caps.set_public_web(true);
  EXPECT_EQ(ScenarioReference(caps)[1].Availability, "available");

  // Each report flag follows the Capabilities field of the same name.
  const auto* desc = v1::Capabilities::descriptor();
  // SetBool accepts singular bool fields alone, so adding a field of another type to Capabilities
  // would stop this loop with a fatal error.
  const auto* refl = v1::Capabilities::GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    v1::Capabilities one;
    refl->SetBool(&one, desc->field(i), true);
    auto j = ToJSON(NewCapabilityReport(one));
    SCOPED_TRACE(desc->field(i)->name());
    // Counting guards against a flag that is wired to two report keys, or to none: one field set
    // must turn on exactly one key, with the expected name.
    int set = 0;
    for (const auto& [key, value] : j.items()) {
      if (key == "details") continue;
      if (value == true) {
        ++set;
        EXPECT_EQ(key, desc->field(i)->camelcase_name());
      }
    }
    EXPECT_EQ(set, 1);
  }
}

TEST(CapabilityReport, KeysInLowerCamelCaseInOrder) {
  std::vector<std::string> order;
  // Held: a range over a temporary's items() would outlive the temporary.
  const auto report = ToJSON(NewCapabilityReport(v1::Capabilities()));
  for (const auto& [key, value] : report.items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"root", "sudo", "docker", "publicPorts", "ssh", "privateNetwork",
                                             "managedServices", "managedCron", "privateWeb", "secrets", "snapshots",
                                             "publicWeb", "publicWebDomains", "details"}));
}

TEST(CommandReference, EighteenTopLevelRows) {
  auto rows = CommandReference();
  ASSERT_EQ(rows.size(), 18u);
  std::set<std::string> names;
  for (const auto& r : rows) {
    EXPECT_FALSE(r.Short.empty()) << r.Use;
    // Cuts `Use` at the first space to get the bare name; without a space, find gives npos and the
    // whole text is kept. A duplicate name would leave the set smaller than 18.
    names.insert(r.Use.substr(0, r.Use.find(' ')));
  }
  EXPECT_EQ(names.size(), 18u);
  EXPECT_EQ(rows.front().Use, "home");
  EXPECT_EQ(rows.back().Use, "secrets");
}

}  // namespace
}  // namespace zanthera::agent
