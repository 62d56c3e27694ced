/*
 * Checks the JSON mapping in both directions through its public functions. Printing tests set
 * fields on generated messages and compare exact text or members of the tree; reading tests pass
 * in JSON and check the resulting fields or the exact error text. A round trip over whole schema
 * files joins the two, with values supplied by Populate. Tests build their own messages and share
 * no state, so their order does not matter. Key lists, default texts and the message count mirror
 * the schemas and must change along with them.
 */
#include "protocol/protojson/protojson.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "protocol/protojson/populate_for_test.h"
#include "zanthera/agent/v1/local.pb.h"
#include "zanthera/v1/account.pb.h"
#include "zanthera/v1/admin.pb.h"
#include "zanthera/v1/auth.pb.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/edge.pb.h"
#include "zanthera/v1/event.pb.h"
#include "zanthera/v1/network.pb.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::protojson {
namespace {

namespace v1 = zanthera::v1;
namespace agentv1 = zanthera::agent::v1;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failure the
// caller gets empty text and goes on. The error is read only when the check fails, since gtest
// evaluates the streamed part only then.
std::string MustMarshal(const google::protobuf::Message& m, Layout layout = Layout::kIndented) {
  auto text = Marshal(m, layout);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

// Returns the top-level keys in tree order, which is also the order in which they are printed. A
// failed conversion is reported and gives an empty list.
std::vector<std::string> Keys(const google::protobuf::Message& m) {
  auto tree = ToJSON(m);
  EXPECT_TRUE(tree.has_value());
  std::vector<std::string> keys;
  if (tree) {
    for (const auto& [k, v] : tree->items()) keys.push_back(k);
  }
  return keys;
}

// Comparing the whole text pins names, order, default values and indentation at once.
TEST(Marshal, EmptyMessageShowsEveryFieldInDeclarationOrder) {
  // 12 supports_path_plan is declared between 9 throughput and 10
  // known_plan_revision; absent messages print null, 64-bit zero as "0".
  EXPECT_EQ(MustMarshal(v1::GetNetworkConfigRequest()), R"({
  "meta": null,
  "workspaceId": "",
  "knownVersion": "0",
  "link": null,
  "supportedTransports": [],
  "clientVersion": "",
  "supportsEdgeRelay": false,
  "smartPolicyCapabilities": [],
  "throughput": [],
  "supportsPathPlan": false,
  "knownPlanRevision": "",
  "deviation": null,
  "supportedProfileIds": [],
  "supportedPublicExitProfileIds": [],
  "supportsPrivateMultilane": false,
  "privateLaneKeys": []
})");

  EXPECT_EQ(MustMarshal(agentv1::CronJob()), R"({
  "name": "",
  "schedule": "",
  "command": "",
  "cwd": "",
  "timezone": "",
  "enabled": false,
  "nextRunRfc3339": "",
  "retryCount": 0,
  "retryBackoffSeconds": 0,
  "environment": [],
  "runtimes": []
})");

  // A message without fields stays on one line even in the indented layout.
  EXPECT_EQ(MustMarshal(agentv1::ListServicesRequest()), "{}");
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the later
  // Worker fields open.
  EXPECT_EQ(MustMarshal(v1::Worker(), Layout::kCompact)
                .rfind(R"({"id":"","workspaceId":"","type":"","region":"","spec":null,"state":)", 0),
            0u);
}

TEST(Marshal, FieldsDeclaredOutOfNumberOrderKeepTheirPlace) {
  struct Case {
    std::unique_ptr<google::protobuf::Message> msg;
    std::vector<std::string> keys;
  };
  // Each list holds all keys an empty message prints, in order. A field added to or moved within
  // one of these messages needs the same change here.
  Case cases[] = {
      {std::make_unique<v1::RouteMatch>(),
       {"domainSuffixes", "domains", "geosites", "cidrs", "geoips", "processes", "protocols", "ports", "domainKeywords",
        "portRanges", "invert"}},
      {std::make_unique<v1::ObservedState>(),
       {"configVersion", "configHash", "healthSummary", "servicesSummary", "resourceUsage", "wgRxBytes", "wgTxBytes",
        "peers", "downlinkPace", "sshHostPublicKey", "wgListenPort", "inUse", "inUseReason"}},
      {std::make_unique<agentv1::GetExitCarriageResponse>(),
       {"perFlowConfigured", "perFlowCapacity", "perFlowActive", "perFlowCapacityRejected", "perFlowRejectionDropped",
        "perFlowAggregateDropped", "devices", "perFlowEgressDials", "egressServing", "egressInspected", "egressPerFlow",
        "egressSharedWireguard", "egressUnattributed"}},
      {std::make_unique<v1::AdminAccount>(),
       {"id", "email", "createdUnix", "workspaceCount", "workerCount", "deviceCount", "defaultWorkspaceId",
        "exitRegions", "lastActiveUnix", "traffic30dUpBytes", "traffic30dDownBytes", "traffic30dConnections",
        "exitQuotaBytes", "exitCredits"}},
  };
  // Taken by reference because the unique_ptr in each case cannot be copied.
  for (auto& c : cases) {
    SCOPED_TRACE(c.msg->GetDescriptor()->full_name());
    EXPECT_EQ(Keys(*c.msg), c.keys);
  }
}

TEST(Marshal, OneofMemberAppearsOnlyWhenSet) {
  v1::InternetExitAuthority grant;
  grant.set_generation(7);
  // With neither oneof member set, the other fields show their defaults, but "worker" and "edge"
  // are missing altogether instead of being null.
  auto keys = Keys(grant);
  EXPECT_EQ(keys, (std::vector<std::string>{"desiredMode", "desiredRegion", "actualMode", "actualRegion", "generation",
                                            "status", "statusMessage"}));

  grant.mutable_worker()->set_worker_id("wkr_1");
  auto tree = ToJSON(grant);
  ASSERT_TRUE(tree.has_value());
  EXPECT_FALSE(tree->contains("edge"));
  EXPECT_EQ((*tree)["worker"]["workerId"], "wkr_1");
  // Inside a member that is set, the usual rule holds again: its own unset list is printed as [].
  EXPECT_EQ((*tree)["worker"]["endpoints"], ordered_json::array());

  grant.mutable_edge();  // switches the oneof; an empty member still shows
  tree = ToJSON(grant);
  ASSERT_TRUE(tree.has_value());
  // Setting one member clears the other in protobuf, so the worker set above has to disappear.
  EXPECT_FALSE(tree->contains("worker"));
  EXPECT_EQ((*tree)["edge"]["edgeNodeId"], "");
}

TEST(Marshal, WithoutUnpopulatedFieldsDefaultsAreLeftOut) {
  // Only the flag differs from the default options; the rest of the mapping stays the same, as the
  // enum names and indentation below show.
  const Options sparse{.EmitUnpopulated = false};
  v1::RoutingProfile profile;
  auto text = Marshal(profile, Layout::kIndented, sparse);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}");

  profile.set_mode(v1::ROUTING_MODE_REGION_SMART);
  auto* rule = profile.add_user_rules();
  rule->mutable_match()->add_domain_suffixes("example.com");
  rule->set_action(v1::ROUTE_ACTION_BLOCK);
  profile.add_user_rules()->mutable_match();  // a set but empty message still shows
  text = Marshal(profile, Layout::kIndented, sparse);
  ASSERT_TRUE(text);
  // The second rule shows both sides of the option: its action has the zero value and is left out,
  // while its match was set and appears as {} although it holds nothing.
  EXPECT_EQ(*text, R"({
  "mode": "ROUTING_MODE_REGION_SMART",
  "userRules": [
    {
      "match": {
        "domainSuffixes": [
          "example.com"
        ]
      },
      "action": "ROUTE_ACTION_BLOCK"
    },
    {
      "match": {}
    }
  ]
})");

  // A oneof member keeps its presence: set to an empty message, it is printed.
  v1::InternetExitAuthority grant;
  grant.mutable_edge();
  auto tree = ToJSON(grant, sparse);
  ASSERT_TRUE(tree);
  // The text has no characters that this encoder would escape, so it can stand in for Marshal
  // here.
  EXPECT_EQ(core::EncodeJSONCompact(*tree), R"({"edge":{}})");
}

TEST(Marshal, ScalarForms) {
  v1::Worker w;
  // The largest uint64 fits neither int64 nor a double exactly, so any detour through another
  // number type would change the text.
  w.set_desired_config_version(std::numeric_limits<uint64_t>::max());
  w.set_last_heartbeat_unix(1'700'000'000);
  // The length is given because the first byte is zero; without it the string would end before its
  // first byte. The bits 00 ff 10 split into the six-bit groups 0, 15, 60 and 16, which base64
  // writes as "AP8Q".
  w.set_ssh_host_public_key(std::string("\x00\xff\x10", 3));
  w.set_state(v1::WORKER_STATE_READY);
  w.mutable_spec()->set_vcpu(2);
  auto tree = ToJSON(w);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ((*tree)["desiredConfigVersion"], "18446744073709551615");
  EXPECT_EQ((*tree)["observedConfigVersion"], "0");
  EXPECT_EQ((*tree)["lastHeartbeatUnix"], "1700000000");
  EXPECT_EQ((*tree)["sshHostPublicKey"], "AP8Q");
  EXPECT_EQ((*tree)["state"], "WORKER_STATE_READY");
  // A 32-bit field is a JSON number, in contrast to the 64-bit fields above, which are strings.
  EXPECT_EQ((*tree)["spec"]["vcpu"], 2);
  EXPECT_EQ((*tree)["productContract"], nullptr);

  agentv1::GetStatusResponse st;
  // Negative values keep the same split: the 64-bit age becomes the string "-1" and the 32-bit
  // peer count the number -3.
  st.set_last_handshake_age_seconds(-1);
  st.set_peers(-3);
  tree = ToJSON(st);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ((*tree)["lastHandshakeAgeSeconds"], "-1");
  EXPECT_EQ((*tree)["peers"], -3);
  EXPECT_EQ((*tree)["resources"], nullptr);
}

TEST(Marshal, EnumNumberTheEnumDoesNotDeclareIsPrintedAsTheNumber) {
  v1::Worker w;
  // The cast puts a value into the message that has no name in the enum, as a peer with a newer
  // schema could send it.
  w.set_state(static_cast<v1::WorkerState>(9));
  agentv1::Check check;
  check.set_status(agentv1::CHECK_STATUS_WARN);
  check.set_remedy(static_cast<agentv1::Remedy>(-2));
  v1::GetNetworkConfigRequest req;
  req.add_supported_transports(v1::TRANSPORT_WG_TLS);
  req.add_supported_transports(static_cast<v1::Transport>(42));

  EXPECT_EQ((*ToJSON(w))["state"], 9);
  EXPECT_EQ((*ToJSON(check))["status"], "CHECK_STATUS_WARN");
  EXPECT_EQ((*ToJSON(check))["remedy"], -2);
  // The fallback works per element, so one list can mix names and numbers.
  EXPECT_EQ((*ToJSON(req))["supportedTransports"], ordered_json::array({"TRANSPORT_WG_TLS", 42}));
}

TEST(Marshal, StringsCarryOnlyTheEscapesJsonRequires) {
  agentv1::Check check;
  check.set_hint("enter the <6-digit> code & press \"go\" \\ now\n\ttab\x01 é →");
  EXPECT_EQ(MustMarshal(check, Layout::kCompact),
            R"({"name":"","status":"CHECK_STATUS_UNSPECIFIED","detail":"",)"
            R"("hint":"enter the <6-digit> code & press \"go\" \\ now\n\ttab\u0001 é →",)"
            R"("remedy":"REMEDY_UNSPECIFIED"})");
}

// Only the quote, the backslash and control characters below 0x20 are
// escaped: DEL and the line and paragraph separators pass as they are, and
// the envelope encoder's escapes of "<", ">" and "&" apply only when a caller
// writes the tree with that encoder.
TEST(Marshal, NoEscapesBeyondWhatJsonRequires) {
  agentv1::Check check;
  check.set_detail("a\x7f b\u2028c\u2029 <&>");
  auto tree = ToJSON(check);
  ASSERT_TRUE(tree.has_value());
  std::string compact = MustMarshal(check, Layout::kCompact);
  EXPECT_NE(compact.find("\"detail\":\"a\x7f b\u2028c\u2029 <&>\""), std::string::npos) << compact;
  // The indented layout has one blank after the colon and the compact one has none, hence the two
  // search texts.
  EXPECT_NE(MustMarshal(check).find("\"detail\": \"a\x7f b\u2028c\u2029 <&>\""), std::string::npos);
  // The same tree goes through the other encoder, which shows that the escapes belong to the
  // writer and are not stored in the tree.
  std::string enveloped = core::EncodeJSONCompact(*tree);
  EXPECT_NE(enveloped.find("\\u003c\\u0026\\u003e"), std::string::npos) << enveloped;
}

TEST(Marshal, InvalidUtf8IsRefusedWithTheFieldPath) {
  agentv1::ListServicesResponse resp;
  // The first service is valid, so the path in the error must name index 1 and not merely the
  // first element.
  resp.add_services()->set_name("ok");
  auto* bad = resp.add_services();
  bad->add_environment()->set_name("A");
  // 0xE9 opens a three-byte UTF-8 sequence, but the string ends there, so the text is invalid.
  bad->mutable_environment(0)->set_value("caf\xe9");
  auto text = Marshal(resp);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(),
            "marshal zanthera.agent.v1.ListServicesResponse: services[1].environment[0].value: "
            "string is not valid UTF-8");

  // Bytes fields hold any bytes.
  v1::Worker w;
  w.set_wg_public_key("\xe9\xff");
  EXPECT_TRUE(Marshal(w).has_value());
}

TEST(Marshal, FloatingPointFollowsTheJsonMapping) {
  struct Case {
    double v;
    ordered_json want;
    const char* text;
  };
  // The cases lie on both sides of the choice between integer and double: 2 becomes an integer,
  // while 0.5, -0.0 and 1e21 stay doubles. Negative zero compares equal to zero, so only its text
  // "-0" proves that the sign survived.
  const Case cases[] = {
      {0.5, 0.5, "0.5"},
      {2, 2, "2"},
      {-0.0, -0.0, "-0"},
      {1e-7, 1e-7, "1e-7"},
      {1e21, 1e21, "1e+21"},
      {std::nan(""), "NaN", "\"NaN\""},
      {std::numeric_limits<double>::infinity(), "Infinity", "\"Infinity\""},
      {-std::numeric_limits<double>::infinity(), "-Infinity", "\"-Infinity\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    agentv1::ResourceLimits limits;
    limits.set_cpu_cores(c.v);
    auto tree = ToJSON(limits);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ((*tree)["cpuCores"], c.want);
    std::string compact = MustMarshal(limits, Layout::kCompact);
    // cpuCores is the first member, so the text up to the first comma is the opening brace, the
    // key and the value under test.
    EXPECT_EQ(compact.substr(0, compact.find(',')), std::string("{\"cpuCores\":") + c.text);
  }
}

TEST(Marshal, NestedIndentationIsTwoBlanksPerLevel) {
  agentv1::DoctorResponse resp;
  auto* c = resp.add_checks();
  c->set_name("peer");
  c->set_status(agentv1::CHECK_STATUS_OK);
  resp.set_healthy(true);
  // Three levels are enough to show that each one adds two blanks and that closing brackets line
  // up with the line that opened them.
  EXPECT_EQ(MustMarshal(resp), R"({
  "checks": [
    {
      "name": "peer",
      "status": "CHECK_STATUS_OK",
      "detail": "",
      "hint": "",
      "remedy": "REMEDY_UNSPECIFIED"
    }
  ],
  "healthy": true
})");
}

TEST(Write, TreeTextEqualsMarshalText) {
  agentv1::GetContextResponse ctx;
  // Populate gives the fields non-default values, so the comparison covers more than zeros and
  // empty strings.
  protojson::testsupport::Populate(&ctx);
  auto tree = ToJSON(ctx);
  ASSERT_TRUE(tree.has_value());
  for (Layout layout : {Layout::kIndented, Layout::kCompact}) {
    auto written = Write(*tree, layout);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, MustMarshal(ctx, layout));
  }
  // The byte 0xff never occurs in UTF-8. Building the tree by hand skips the check in ToJSON, so
  // Write itself has to refuse it.
  ordered_json bad = {{"k", "\xff"}};
  EXPECT_FALSE(Write(bad).has_value());
}

// The API schema has no map field; a schema built here has two.
TEST(Marshal, MapsAreObjectsSortedByKey) {
  // The schema is what a compiler would produce for a map from int64 to string and a map from
  // string to M. The map_entry option is what turns a repeated message field into a map, and M as
  // a value type lets maps nest.
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        name: "maps.proto"
        package: "t"
        syntax: "proto3"
        message_type {
          name: "M"
          field {
            name: "by_number"
            number: 1
            label: LABEL_REPEATED
            type: TYPE_MESSAGE
            type_name: ".t.M.ByNumberEntry"
            json_name: "byNumber"
          }
          field {
            name: "by_name"
            number: 2
            label: LABEL_REPEATED
            type: TYPE_MESSAGE
            type_name: ".t.M.ByNameEntry"
            json_name: "byName"
          }
          nested_type {
            name: "ByNumberEntry"
            options { map_entry: true }
            field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_INT64 json_name: "key" }
            field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "value" }
          }
          nested_type {
            name: "ByNameEntry"
            options { map_entry: true }
            field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "key" }
            field {
              name: "value"
              number: 2
              label: LABEL_OPTIONAL
              type: TYPE_MESSAGE
              type_name: ".t.M"
              json_name: "value"
            }
          }
        })pb",
      &file));
  // The order of declaration matters: locals are destroyed in reverse, so the message goes before
  // the factory that made it, and the factory before the pool that holds the descriptors.
  google::protobuf::DescriptorPool pool;
  const google::protobuf::FileDescriptor* fd = pool.BuildFile(file);
  ASSERT_NE(fd, nullptr);
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> m(factory.GetPrototype(fd->message_type(0))->New());

  EXPECT_EQ(MustMarshal(*m, Layout::kCompact), R"({"byNumber":{},"byName":{}})");

  // The number keys are given out of order, and the second map is addressed by its schema name.
  // The value of "b" is an empty object, which is allowed where null is not.
  ASSERT_TRUE(Unmarshal(R"({"byNumber": {"10": "ten", "-1": "minus one", "9": "nine"},
                            "by_name": {"b": {}, "a": {"byNumber": {"1": "x"}}}})",
                        m.get())
                  .has_value());
  // The order -1, 9, 10 proves a numeric sort, since a sort by text would put "10" before "9". The
  // nested messages print both of their maps, even when these are empty.
  EXPECT_EQ(MustMarshal(*m, Layout::kCompact),
            R"({"byNumber":{"-1":"minus one","9":"nine","10":"ten"},)"
            R"("byName":{"a":{"byNumber":{"1":"x"},"byName":{}},"b":{"byNumber":{},"byName":{}}}})");

  // Integer keys follow the rules for integers given as strings, so the error is the same one,
  // with the key in brackets as part of the path.
  auto r = Unmarshal(R"({"byNumber": {"x": "y"}})", m.get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unmarshal t.M: byNumber[x]: not a whole number in range: \"x\"");
}

// Every message of both APIs, fully populated, reads back equal to itself.
TEST(Unmarshal, EveryMessageRoundTrips) {
  // Any one message leads to the descriptor of its whole file, so each entry stands for all
  // messages declared beside it.
  const google::protobuf::FileDescriptor* files[] = {
      v1::RequestMeta::descriptor()->file(),
      v1::AuthenticateRequest::descriptor()->file(),
      v1::Session::descriptor()->file(),
      v1::Device::descriptor()->file(),
      v1::Worker::descriptor()->file(),
      v1::NetworkConfig::descriptor()->file(),
      v1::EdgeNode::descriptor()->file(),
      v1::Event::descriptor()->file(),
      v1::ManageWorkerFeedbackRequest::descriptor()->file(),
      v1::PublicWebEndpoint::descriptor()->file(),
      v1::AdminWorker::descriptor()->file(),
      agentv1::Service::descriptor()->file(),
  };
  // Dynamic messages are created from descriptors, so the loop needs no list of C++ types. The
  // factory is declared outside the loop and outlives the messages it makes.
  google::protobuf::DynamicMessageFactory factory;
  int checked = 0;
  for (const auto* file : files) {
    // Covers top-level messages only; a nested type takes part when a field of one of these uses
    // it.
    for (int i = 0; i < file->message_type_count(); ++i) {
      const google::protobuf::Descriptor* d = file->message_type(i);
      SCOPED_TRACE(d->full_name());
      std::unique_ptr<google::protobuf::Message> in(factory.GetPrototype(d)->New());
      std::unique_ptr<google::protobuf::Message> out(factory.GetPrototype(d)->New());
      // Below Populate's default depth, message fields stay unset. They print as null and read
      // back as unset, so this also covers null.
      protojson::testsupport::Populate(in.get());
      // The same target is read into for both layouts. Unmarshal clears it first; otherwise the
      // second pass would double the repeated fields and the comparison would fail.
      for (Layout layout : {Layout::kIndented, Layout::kCompact}) {
        auto text = Marshal(*in, layout);
        ASSERT_TRUE(text.has_value()) << text.error().Message();
        auto read = Unmarshal(*text, out.get());
        ASSERT_TRUE(read.has_value()) << read.error().Message();
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*in, *out)) << in->DebugString() << "\n---\n"
                                                                                   << out->DebugString();
      }
      ++checked;
    }
  }
  // Guards against a loop that silently skips messages. Adding or removing a top-level message in
  // one of these files changes the number.
  EXPECT_EQ(checked, 277);  // every message of the twelve files
}

TEST(Unmarshal, StoredRoutingProfileIgnoresUndeclaredKeysAndAcceptsBothNames) {
  v1::RoutingProfile profile;
  // "enabledPacks" and "enabled_packs" appear together with values of different types and still
  // cause no error, since neither names a field of this schema and their values are not looked at.
  // Ignored keys also occur inside a nested message.
  auto r = Unmarshal(R"({
    "mode": "ROUTING_MODE_SMART",
    "enabledPacks": ["cn"],
    "enabled_packs": 3,
    "futureOption": {"deep": [1, {"x": null}]},
    "user_rules": [
      {"match": {"domainSuffixes": ["example.com"], "port_ranges": ["1000-2000"], "ports": [443, "8443"],
                 "note": "kept by an older version"},
       "action": 3},
      {"match": {"cidrs": ["10.0.0.0/8"], "invert": true}, "action": "ROUTE_ACTION_BLOCK"}
    ],
    "takeover": null
  })",
                     &profile);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(profile.mode(), v1::ROUTING_MODE_SMART);
  // A null leaves the field at its zero value instead of being refused.
  EXPECT_EQ(profile.takeover(), v1::TAKEOVER_MODE_UNSPECIFIED);
  ASSERT_EQ(profile.user_rules_size(), 2);
  EXPECT_EQ(profile.user_rules(0).match().domain_suffixes(0), "example.com");
  EXPECT_EQ(profile.user_rules(0).match().port_ranges(0), "1000-2000");
  EXPECT_EQ(profile.user_rules(0).match().ports_size(), 2);
  // A list may mix numbers with numbers given as strings: 443 and "8443" both end up as ports.
  EXPECT_EQ(profile.user_rules(0).match().ports(1), 8443u);
  EXPECT_EQ(profile.user_rules(0).action(), v1::ROUTE_ACTION_WORKER_EGRESS);
  EXPECT_TRUE(profile.user_rules(1).match().invert());
  EXPECT_EQ(profile.user_rules(1).action(), v1::ROUTE_ACTION_BLOCK);
  // Ignored keys are dropped and not kept as unknown fields, so they are lost when the profile is
  // written again.
  EXPECT_TRUE(profile.GetReflection()->GetUnknownFields(profile).empty());
}

TEST(Unmarshal, ScalarsFromTheirAcceptedForms) {
  v1::Worker w;
  // Gathers the looser spellings: 64-bit values as string and as number, a 32-bit value as string,
  // a whole number with an exponent, an enum number without a name, and null for a message and for
  // a list.
  auto r = Unmarshal(R"({"desiredConfigVersion": "18446744073709551615", "observedConfigVersion": 12,
                         "lastHeartbeatUnix": "-5", "sshHostPublicKey": "AP8Q",
                         "wgPublicKey": "-_8", "state": 9, "spec": {"vcpu": "4", "memMb": 1.0e3},
                         "productContract": null, "endpoints": null})",
                     &w);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(w.desired_config_version(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(w.observed_config_version(), 12u);
  EXPECT_EQ(w.last_heartbeat_unix(), -5);
  EXPECT_EQ(w.ssh_host_public_key(), std::string("\x00\xff\x10", 3));
  // "-_8" uses the URL alphabet without padding. Its groups 62, 63 and 60 give the bytes fb and
  // ff, with two zero bits left over.
  EXPECT_EQ(w.wg_public_key(), std::string("\xfb\xff", 2));
  EXPECT_EQ(static_cast<int>(w.state()), 9);
  EXPECT_EQ(w.spec().vcpu(), 4u);
  EXPECT_EQ(w.spec().mem_mb(), 1000u);
  EXPECT_FALSE(w.has_product_contract());

  agentv1::ResourceLimits limits;
  ASSERT_TRUE(Unmarshal(R"({"cpuCores": "NaN"})", &limits).has_value());
  // NaN is not equal to itself, so it needs isnan instead of an equality check.
  EXPECT_TRUE(std::isnan(limits.cpu_cores()));
  ASSERT_TRUE(Unmarshal(R"({"cpuCores": "-Infinity", "procLimit": "7"})", &limits).has_value());
  EXPECT_EQ(limits.cpu_cores(), -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(Unmarshal(R"({"cpuCores": "1.25"})", &limits).has_value());
  EXPECT_EQ(limits.cpu_cores(), 1.25);
  EXPECT_EQ(limits.proc_limit(), 0u);  // a fresh read clears what was there
}

TEST(Unmarshal, RefusesWrongTypesWithTheFieldPath) {
  const std::string prefix = "unmarshal zanthera.v1.RoutingProfile: ";
  struct Case {
    const char* json;
    std::string error;
  };
  // Each case is one kind of refusal, and the paths grow from the root down to an element of a
  // nested list. 4294967296 is 2^32, beyond int32, and 1.5 takes the route for fractions with its
  // own wording. In the last case the error shows the JSON name even if the schema name was used
  // first.
  const Case cases[] = {
      {R"([])", "expected an object, got array"},
      {R"(null)", "expected an object, got null"},
      {R"({"mode": true})", "mode: expected an enum name or number, got boolean"},
      {R"({"mode": "ROUTING_MODE_TURBO"})",
       "mode: unknown value \"ROUTING_MODE_TURBO\" for enum zanthera.v1.RoutingMode"},
      {R"({"mode": 1.5})", "mode: not a whole number in range: 1.5"},
      {R"({"mode": 4294967296})", "mode: number out of range: 4294967296"},
      {R"({"userRules": {}})", "userRules: expected an array, got object"},
      {R"({"userRules": [null]})", "userRules[0]: null is not a list element"},
      {R"({"userRules": ["x"]})", "userRules[0]: expected an object, got string"},
      {R"({"userRules": [{"match": {"ports": [-1]}}]})", "userRules[0].match.ports[0]: number out of range: -1"},
      {R"({"userRules": [{"match": {"ports": ["12x"]}}]})",
       "userRules[0].match.ports[0]: not a whole number in range: \"12x\""},
      {R"({"userRules": [{"match": {"invert": "yes"}}]})",
       "userRules[0].match.invert: expected true or false, got string"},
      {R"({"userRules": [{"match": {"domains": [7]}}]})",
       "userRules[0].match.domains[0]: expected a string, got number"},
      {R"({"mode": 1, "user_rules": [], "userRules": []})", "userRules: field is given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A new message for each case keeps one refusal from affecting the next.
    v1::RoutingProfile profile;
    auto r = Unmarshal(c.json, &profile);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), prefix + c.error);
  }
}

TEST(Unmarshal, RefusesOtherMalformedValues) {
  struct Case {
    const char* json;
    std::string error;
  };
  // 9223372036854775808 is 2^63, one above the largest int64: the integer parse fails, and as a
  // double it equals the excluded upper bound. A single base64 character carries six bits, too few
  // for one byte.
  const Case cases[] = {
      {R"({"lastHeartbeatUnix": "9223372036854775808"})",
       "lastHeartbeatUnix: not a whole number in range: \"9223372036854775808\""},
      {R"({"desiredConfigVersion": -1})", "desiredConfigVersion: number out of range: -1"},
      {R"({"sshHostPublicKey": "A"})", "sshHostPublicKey: not base64"},
      {R"({"id": "bad \ud800 surrogate"})", ""},  // the JSON parser refuses it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    v1::Worker w;
    auto r = Unmarshal(c.json, &w);
    ASSERT_FALSE(r.has_value());
    // An empty expectation marks a refusal by the JSON parser, whose wording belongs to that
    // parser and is not fixed here.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), "unmarshal zanthera.v1.Worker: " + c.error);
    }
  }

  v1::InternetExitAuthority grant;
  // The second member is an empty object, yet it still conflicts, because naming a member with any
  // value but null counts as setting it.
  auto r = Unmarshal(R"({"worker": {"workerId": "w"}, "edge": {}})", &grant);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unmarshal zanthera.v1.InternetExitAuthority: edge: oneof route already has worker");
  // Null for one member leaves the oneof free for the other. The message still holds the worker
  // from the failed read, so this also relies on the clearing at the start.
  ASSERT_TRUE(Unmarshal(R"({"worker": null, "edge": {"region": "de"}})", &grant).has_value());
  EXPECT_EQ(grant.route_case(), v1::InternetExitAuthority::kEdge);

  agentv1::ResourceLimits limits;
  r = Unmarshal(R"({"cpuCores": "fast"})", &limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unmarshal zanthera.agent.v1.ResourceLimits: cpuCores: not a number: \"fast\"");
}

TEST(Unmarshal, InvalidUtf8InTheTextIsRefused) {
  agentv1::Service svc;
  // Here the parser refuses the raw text before any field is looked at. Only the prefix is
  // compared, as the rest is the parser's own wording.
  auto r = Unmarshal("{\"name\": \"caf\xe9\"}", &svc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("invalid json: ", 0), 0u) << r.error().Message();

  // A tree built in code has not passed the parser, so the check made while reading the string
  // field has to catch the bad byte, and the error now names the field.
  ordered_json tree = {{"name", "caf\xe9"}};
  r = FromJSON(tree, &svc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unmarshal zanthera.agent.v1.Service: name: string is not valid UTF-8");
}

}  // namespace
}  // namespace zanthera::protojson
