// The schema as the generated descriptors hold it, against what the API
// documents give: files and imports, every message's fields, enums, services
// in descriptor order, reserved numbers and names, options and the oneof.

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "zanthera/agent/v1/local.pb.h"
#include "zanthera/v1/account.pb.h"
#include "zanthera/v1/admin.pb.h"
#include "zanthera/v1/auth.pb.h"
#include "zanthera/v1/common.pb.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/edge.pb.h"
#include "zanthera/v1/event.pb.h"
#include "zanthera/v1/feedback.pb.h"
#include "zanthera/v1/network.pb.h"
#include "zanthera/v1/public_web.pb.h"
#include "zanthera/v1/worker.pb.h"

namespace {

namespace pb = google::protobuf;

// One message per file, which also links every generated file into the test.
std::vector<const pb::FileDescriptor*> Files() {
  // The order matters: FilesImportsAndCounts pairs this list with its own table by index. The
  // other tests collect into maps and sets keyed by name and do not depend on it.
  return {
      zanthera::v1::RequestMeta::descriptor()->file(),
      zanthera::v1::ManageWorkerFeedbackRequest::descriptor()->file(),
      zanthera::v1::PublicWebEndpoint::descriptor()->file(),
      zanthera::v1::Worker::descriptor()->file(),
      zanthera::v1::Device::descriptor()->file(),
      zanthera::v1::NetworkConfig::descriptor()->file(),
      zanthera::v1::GetChallengeRequest::descriptor()->file(),
      zanthera::v1::Session::descriptor()->file(),
      zanthera::v1::EdgeNode::descriptor()->file(),
      zanthera::v1::Event::descriptor()->file(),
      zanthera::v1::AdminWorker::descriptor()->file(),
      zanthera::agent::v1::Service::descriptor()->file(),
  };
}

// The separator goes before each part except the first, so {"a", "b"} with "; " gives "a; b" and
// an empty list gives an empty string. The field test relies on the latter for messages without
// fields.
std::string Joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

TEST(Schema, FilesImportsAndCounts) {
  struct Case {
    std::string name;
    // Compared as a vector, so the imports must be listed in the order the .proto file declares
    // them.
    std::vector<std::string> imports;
    // messages and enums count top-level types; methods is the sum over the file's services.
    int messages, enums, methods;
  };
  // Rows follow the order of Files(). The message counts add up to 277, the total that
  // EveryMessageHasTheDocumentedFields expects, and the enum counts add up to the 19 rows of
  // EnumsAndTheirValues, so a new type has to be entered in several tables.
  const Case cases[] = {
      {"zanthera/v1/common.proto", {}, 9, 3, 0},
      {"zanthera/v1/feedback.proto", {}, 4, 0, 1},
      {"zanthera/v1/public_web.proto", {"zanthera/v1/common.proto"}, 13, 1, 4},
      {"zanthera/v1/worker.proto", {"zanthera/v1/common.proto", "zanthera/v1/public_web.proto"}, 35, 2, 10},
      {"zanthera/v1/device.proto", {"zanthera/v1/common.proto", "zanthera/v1/worker.proto"}, 18, 1, 7},
      {"zanthera/v1/network.proto",
       {"zanthera/v1/common.proto", "zanthera/v1/device.proto", "zanthera/v1/worker.proto"},
       31,
       7,
       5},
      {"zanthera/v1/auth.proto", {"zanthera/v1/common.proto"}, 4, 0, 2},
      {"zanthera/v1/account.proto", {"zanthera/v1/common.proto"}, 22, 1, 10},
      {"zanthera/v1/edge.proto",
       {"zanthera/v1/common.proto", "zanthera/v1/public_web.proto", "zanthera/v1/worker.proto"},
       12,
       1,
       2},
      {"zanthera/v1/event.proto", {"zanthera/v1/common.proto"}, 3, 1, 1},
      {"zanthera/v1/admin.proto",
       {"zanthera/v1/common.proto", "zanthera/v1/device.proto", "zanthera/v1/edge.proto", "zanthera/v1/worker.proto"},
       56,
       0,
       21},
      {"zanthera/agent/v1/local.proto",
       {"zanthera/v1/common.proto", "zanthera/v1/feedback.proto", "zanthera/v1/public_web.proto"},
       70,
       2,
       28},
  };
  auto files = Files();
  // Must be an ASSERT: the loop below runs over files but indexes cases, so a longer file list
  // would read past the end of the array.
  ASSERT_EQ(files.size(), std::size(cases));
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& c = cases[i];
    const pb::FileDescriptor* f = files[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f->name(), c.name);
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // The package is derived from the path: "zanthera/agent/v1/local.proto" contains "/agent/" and
    // so must be in zanthera.agent.v1, while the other paths lead to zanthera.v1.
    EXPECT_EQ(f->package(), c.name.find("/agent/") != std::string::npos ? "zanthera.agent.v1" : "zanthera.v1");
    std::vector<std::string> imports;
    for (int k = 0; k < f->dependency_count(); ++k) imports.push_back(f->dependency(k)->name());
    EXPECT_EQ(imports, c.imports);
    // Counts top-level messages only. That covers them all because OptionsOneofsAndShapes requires
    // that no message or enum is nested.
    EXPECT_EQ(f->message_type_count(), c.messages);
    EXPECT_EQ(f->enum_type_count(), c.enums);
    int methods = 0;
    for (int k = 0; k < f->service_count(); ++k) methods += f->service(k)->method_count();
    EXPECT_EQ(methods, c.methods);
    // An upper bound and not an equality, because common.proto has no methods and need not declare
    // a service.
    EXPECT_LE(f->service_count(), 1);
  }
}

// Every message's fields, in number order, against testdata/fields.txt:
// "<full name>: <number> <name> [repeated ]<type>; ...".
TEST(Schema, EveryMessageHasTheDocumentedFields) {
  std::ifstream in(std::string(ZANTHERA_PROTO_TESTDATA) + "/fields.txt");
  // Stops here when the file cannot be opened; otherwise want would stay empty and each message
  // would be reported as undocumented, hiding the real cause.
  ASSERT_TRUE(in.good());
  std::map<std::string, std::string> want;
  std::string line;
  while (std::getline(in, line)) {
    // The first colon ends the message name, since a full name cannot contain one. Lines without a
    // colon, such as blank ones, are skipped.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string rest = line.substr(colon + 1);
    // Drops just the one space after the colon; the rest must match the generated text byte for
    // byte. A message without fields is written as its name and a colon, which leaves an empty
    // string here.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    // If a name occurs twice in the file, the later line wins.
    want[line.substr(0, colon)] = rest;
  }
  std::map<std::string, std::string> got;
  for (const auto* file : Files()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* d = file->message_type(i);
      std::vector<const pb::FieldDescriptor*> fields;
      for (int k = 0; k < d->field_count(); ++k) fields.push_back(d->field(k));
      // Descriptors list fields in declaration order, so they are sorted to match the file. Field
      // numbers are unique within a message, so the order is fully determined even though
      // std::sort is not stable.
      std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
      std::vector<std::string> parts;
      for (const auto* f : fields) {
        // message_type() and enum_type() are null for fields of other kinds, so scalars fall
        // through to type_name(), such as "string" or "int64". Message and enum types appear by
        // short name, without the package.
        std::string type = f->message_type() ? f->message_type()->name()
                           : f->enum_type()  ? f->enum_type()->name()
                                             : f->type_name();
        // A repeated string field called tags with number 3 would read "3 tags repeated string".
        parts.push_back(std::to_string(f->number()) + " " + f->name() + " " + (f->is_repeated() ? "repeated " : "") +
                        type);
      }
      got[d->full_name()] = Joined(parts, "; ");
    }
  }
  // The sum of the per-file message counts in FilesImportsAndCounts. It also shows that no two
  // messages share a key in the map.
  EXPECT_EQ(got.size(), 277u);
  for (const auto& [name, fields] : want) {
    SCOPED_TRACE(name);
    // Has to stop the test, because got[name] below would insert an empty entry for an unknown
    // name and then report a confusing difference in fields.
    ASSERT_TRUE(got.count(name));
    EXPECT_EQ(got[name], fields);
  }
  // The other direction: the loop above finds documented messages that do not exist, this one
  // finds existing messages that have no line in the file.
  for (const auto& [name, fields] : got) EXPECT_TRUE(want.count(name)) << "undocumented message " << name;
}

// Order is part of the check, so moving a message within the .proto file fails even if its content
// is unchanged. The 70 names are the request and response of each of the 28 LocalService
// procedures plus 14 shared types.
TEST(Schema, LocalAgentMessagesInDeclarationOrder) {
  const std::vector<std::string> want = {"WorkerFeedbackRequest",
                                         "WorkerFeedbackResponse",
                                         "PublishWebRequest",
                                         "GetWebRequest",
                                         "SetWebStateRequest",
                                         "PublishWebResponse",
                                         "GetWebResponse",
                                         "SetWebStateResponse",
                                         "Service",
                                         "CreateServiceRequest",
                                         "CreateServiceResponse",
                                         "ListServicesRequest",
                                         "ListServicesResponse",
                                         "RestartServiceRequest",
                                         "RestartServiceResponse",
                                         "SetServiceEnabledRequest",
                                         "SetServiceEnabledResponse",
                                         "RemoveServiceRequest",
                                         "RemoveServiceResponse",
                                         "CronJob",
                                         "CronRun",
                                         "AddCronRequest",
                                         "AddCronResponse",
                                         "ListCronRequest",
                                         "ListCronResponse",
                                         "RunCronRequest",
                                         "RunCronResponse",
                                         "CronHistoryRequest",
                                         "CronHistoryResponse",
                                         "SetCronEnabledRequest",
                                         "SetCronEnabledResponse",
                                         "RemoveCronRequest",
                                         "RemoveCronResponse",
                                         "SecretBinding",
                                         "Secret",
                                         "SetSecretRequest",
                                         "SetSecretResponse",
                                         "ListSecretsRequest",
                                         "ListSecretsResponse",
                                         "BindSecretRequest",
                                         "BindSecretResponse",
                                         "UnbindSecretRequest",
                                         "UnbindSecretResponse",
                                         "RemoveSecretRequest",
                                         "RemoveSecretResponse",
                                         "PathRule",
                                         "ResourceLimits",
                                         "Capabilities",
                                         "GetStatusRequest",
                                         "GetStatusResponse",
                                         "GetInfoRequest",
                                         "GetInfoResponse",
                                         "GetContextRequest",
                                         "GetContextResponse",
                                         "Check",
                                         "DoctorRequest",
                                         "DoctorResponse",
                                         "ExitCarriageDevice",
                                         "TrafficDestinationsRequest",
                                         "TrafficDestination",
                                         "TrafficDestinationWindow",
                                         "TrafficDestinationsResponse",
                                         "GetExitCarriageRequest",
                                         "GetExitCarriageResponse",
                                         "EnvironmentVariable",
                                         "ExportDefinitionsRequest",
                                         "ExportDefinitionsResponse",
                                         "ManageWebDomainRequest",
                                         "ManageWebDomainResponse",
                                         "RuntimeRelease"};
  // Any message of the file would do here; Service only serves to reach the file descriptor.
  const pb::FileDescriptor* f = zanthera::agent::v1::Service::descriptor()->file();
  std::vector<std::string> got;
  for (int i = 0; i < f->message_type_count(); ++i) got.push_back(f->message_type(i)->name());
  EXPECT_EQ(got, want);
}

TEST(Schema, EnumsAndTheirValues) {
  // Each string lists the values in declaration order as number and name, with the enum's own
  // prefix removed. Gaps in the numbering stay visible, as in ErrorCode, which goes from 0 to 2.
  // The order of the rows does not matter because the map sorts them.
  const std::map<std::string, std::string> want = {
      {"zanthera.v1.ErrorCode", "0 UNSPECIFIED, 2 USER, 3 PERMISSION, 4 QUOTA, 5 PLATFORM, 6 INCOMPATIBLE"},
      {"zanthera.v1.WorkerStorageProtection", "0 UNSPECIFIED, 1 LEGACY_HOST_STORAGE, 2 PER_WORKER_ENCRYPTED"},
      {"zanthera.v1.PathTransitionReason",
       "0 UNSPECIFIED, 1 HANDSHAKE_STALE, 2 INBAND_DATA_FAILED, 3 SHAPED, 4 UDP_RECOVERY, "
       "5 PROBATION_ROLLBACK, 6 RELAY_RECOVERY, 7 CONFIG_CHANGED, 8 ESCAPE_HOLD_ACTIVE, "
       "9 CREDENTIAL_EXPIRED, 10 USER_PINNED"},
      {"zanthera.v1.LoginMethod", "0 UNSPECIFIED, 1 CODE, 2 PASSWORD"},
      {"zanthera.v1.DeviceState", "0 UNSPECIFIED, 1 PENDING, 2 ACTIVE, 3 REVOKED"},
      {"zanthera.v1.WorkerState",
       "0 UNSPECIFIED, 1 PROVISIONING, 2 REGISTERING, 3 READY, 4 DEGRADED, 5 SUSPENDED, 6 REBUILDING, "
       "7 DESTROYED"},
      {"zanthera.v1.Transport", "0 UNSPECIFIED, 1 WG_UDP, 2 WG_TCP, 3 WG_TLS, 4 WG_QUIC"},
      {"zanthera.v1.InternetExitMode", "0 UNSPECIFIED, 1 WORKER, 2 EDGE"},
      {"zanthera.v1.SmartPolicyStrategy", "0 UNSPECIFIED, 1 CN_SPLIT, 2 STANDARD"},
      {"zanthera.v1.SmartPolicySelectionReason", "0 UNSPECIFIED, 1 PINNED, 2 COHORT, 3 OBSERVED, 4 FALLBACK"},
      {"zanthera.v1.DispatchReason", "0 UNSPECIFIED, 1 DEFAULT, 2 REGION_POLICY, 3 RELAY_BILLED_LAST, 4 PINNED"},
      {"zanthera.v1.RouteAction",
       "0 UNSPECIFIED, 1 DIRECT, 2 PRIVATE_NETWORK, 3 WORKER_EGRESS, 4 MANAGED_EXIT, 5 BLOCK"},
      {"zanthera.v1.RoutingMode", "0 UNSPECIFIED, 1 WORKSPACE_ONLY, 2 SMART, 3 GLOBAL, 4 DIRECT, 5 REGION_SMART"},
      {"zanthera.v1.TakeoverMode", "0 UNSPECIFIED, 1 SYSTEM_PROXY, 2 TUN, 3 OFF"},
      {"zanthera.v1.PublicWebDesiredState", "0 UNSPECIFIED, 1 PUBLISHED, 2 PAUSED, 3 REMOVED, 4 SUSPENDED"},
      {"zanthera.v1.EdgeRole", "0 UNSPECIFIED, 1 RELAY, 2 TRANSIT, 3 EXIT, 4 INGRESS"},
      {"zanthera.v1.Severity", "0 UNSPECIFIED, 1 INFO, 2 WARNING, 3 CRITICAL"},
      {"zanthera.agent.v1.CheckStatus", "0 UNSPECIFIED, 1 OK, 2 WARN, 3 FAIL"},
      {"zanthera.agent.v1.Remedy", "0 UNSPECIFIED, 1 TAKEOVER_TUNNEL, 2 TAKEOVER_BOOT, 3 UPDATE_CLIENT, 4 SIGN_IN"},
  };
  std::map<std::string, std::string> got;
  for (const auto* file : Files()) {
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const pb::EnumDescriptor* e = file->enum_type(i);
      // Value names are the enum's name in upper snake case, then the value.
      std::string prefix;
      // PublicWebDesiredState gives PUBLIC_WEB_DESIRED_STATE_. Each capital starts a new word, so
      // an acronym in an enum name would be split letter by letter: VM would become V_M.
      for (char ch : e->name()) {
        // The empty check prevents a leading underscore. The cast is needed because the character
        // functions are undefined for negative char values.
        if (std::isupper(static_cast<unsigned char>(ch)) && !prefix.empty()) prefix += '_';
        prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      prefix += '_';
      std::vector<std::string> values;
      for (int k = 0; k < e->value_count(); ++k) {
        const std::string& name = e->value(k)->name();
        // rfind with position 0 can match only at the start, which makes this a prefix test
        // without a search through the rest of the name.
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        // For Transport, the value TRANSPORT_WG_TCP with number 2 becomes "2 WG_TCP".
        values.push_back(std::to_string(e->value(k)->number()) + " " + name.substr(prefix.size()));
      }
      got[e->full_name()] = Joined(values, ", ");
    }
  }
  // Comparing whole maps catches an enum that exists but is not in the table as well as one that
  // differs or is gone.
  EXPECT_EQ(got, want);
}

TEST(Schema, ServicesAndProceduresInDescriptorOrder) {
  // The procedures are vectors, so their order within a service is checked; the services
  // themselves are keyed by name and may be listed in any order. The lengths add up to the method
  // counts in FilesImportsAndCounts, for example 21 for AdminService and 28 for LocalService.
  const std::map<std::string, std::vector<std::string>> want = {
      {"zanthera.v1.NodeAuthService", {"GetChallenge", "Authenticate"}},
      {"zanthera.v1.AccountService",
       {"BeginLogin", "RequestLoginCode", "VerifyLoginCode", "GetRegistrationOptions", "RegisterWithLoginCode",
        "LoginWithPassword", "RefreshSession", "Logout", "RequestAccountDeletionCode", "DeleteAccount"}},
      {"zanthera.v1.DeviceService",
       {"RegisterDevice", "ListDevices", "RenameDevice", "RevokeDevice", "SubmitDiagnosticReport", "SubmitFeedback",
        "GetEnhancedDiagnosticPlan"}},
      {"zanthera.v1.WorkerService",
       {"CreateWorker", "EnsureWorker", "GetWorker", "ListWorkers", "RegisterWorker", "Heartbeat", "ReportState",
        "ReportTraffic", "DestroyWorker", "RebuildWorker"}},
      {"zanthera.v1.NetworkService",
       {"GetNetworkConfig", "GetInternetExitPreference", "SetInternetExitPreference", "CancelInternetExitTransition",
        "AckInternetExit"}},
      {"zanthera.v1.PublicWebService",
       {"ManagePublicWebDomain", "PublishPublicWeb", "GetPublicWeb", "SetPublicWebState"}},
      {"zanthera.v1.EdgeService", {"RegisterEdge", "HeartbeatEdge"}},
      {"zanthera.v1.EventService", {"ListEvents"}},
      {"zanthera.v1.FeedbackService", {"ManageWorkerFeedback"}},
      {"zanthera.v1.AdminService",
       {"AdminListServices",
        "AdminInspectWorkerVM",
        "AdminManageWorkerVM",
        "AdminListAccounts",
        "AdminListWorkers",
        "AdminListDevices",
        "AdminSetDevicePrivateLaneCount",
        "AdminCreateInvites",
        "AdminListInvites",
        "AdminSetWorkerTier",
        "AdminSetWorkerSpec",
        "AdminSetExitBinding",
        "AdminTrafficStats",
        "AdminCreateEdge",
        "AdminListEdges",
        "AdminSetEdgeAssignment",
        "AdminSetEdgeRoles",
        "AdminSetEdgeEndpoints",
        "AdminSetEdgeCapacity",
        "AdminSetWorkspaceEntitlement",
        "AdminRevokeEdge"}},
      {"zanthera.agent.v1.LocalService",
       {"WorkerFeedback",
        "GetStatus",
        "GetInfo",
        "GetContext",
        "Doctor",
        "GetExitCarriage",
        "TrafficDestinations",
        "CreateService",
        "ListServices",
        "RestartService",
        "SetServiceEnabled",
        "RemoveService",
        "ManageWebDomain",
        "PublishWeb",
        "GetWeb",
        "SetWebState",
        "AddCron",
        "ListCron",
        "RunCron",
        "CronHistory",
        "SetCronEnabled",
        "RemoveCron",
        "SetSecret",
        "ListSecrets",
        "BindSecret",
        "UnbindSecret",
        "RemoveSecret",
        "ExportDefinitions"}},
  };
  std::map<std::string, std::vector<std::string>> got;
  for (const auto* file : Files()) {
    for (int i = 0; i < file->service_count(); ++i) {
      const pb::ServiceDescriptor* s = file->service(i);
      for (int k = 0; k < s->method_count(); ++k) {
        const pb::MethodDescriptor* m = s->method(k);
        SCOPED_TRACE(m->full_name());
        // Appending in index order keeps the descriptor order that the final comparison depends
        // on.
        got[s->full_name()].push_back(m->name());
        // Every exchange is unary and its messages are named after the procedure.
        EXPECT_FALSE(m->client_streaming());
        EXPECT_FALSE(m->server_streaming());
        // Full names are compared, so the messages must also be in the service's own package:
        // GetWorker has to take zanthera.v1.GetWorkerRequest. A LocalService procedure therefore
        // cannot use a zanthera.v1 message directly as its request or response.
        EXPECT_EQ(m->input_type()->full_name(), file->package() + "." + m->name() + "Request");
        EXPECT_EQ(m->output_type()->full_name(), file->package() + "." + m->name() + "Response");
      }
    }
  }
  EXPECT_EQ(got, want);
}

TEST(Schema, ReservedNumbersAndNames) {
  struct Reserved {
    // Kept in declaration order, like the names, because both are compared as vectors.
    std::vector<int> numbers;  // one range of one number each
    std::vector<std::string> names;
  };
  // The protobuf compiler rejects a field that uses a reserved number or name. Dropping an entry
  // would allow a number to be reused with another meaning, and a peer built with the old schema
  // would then misread the field. When a field is retired with a reservation, its number and name
  // have to be added here.
  const std::map<std::string, Reserved> want = {
      {"zanthera.v1.GetNetworkConfigRequest",
       {{14, 15, 16, 18},
        {"supports_device_exit", "supports_worker_per_flow_exit", "supports_device_scoped_exit",
         "supports_internet_exit_v3"}}},
      {"zanthera.v1.GetNetworkConfigResponse",
       {{10, 11, 12, 13}, {"device_exit_route", "worker_exit", "device_worker_exit_route", "device_worker_exit_mode"}}},
      {"zanthera.v1.RoutingProfile", {{2}, {"enabled_packs"}}},
      {"zanthera.v1.WGTLSConfig", {{2, 4, 5}, {"route_ticket", "expires_unix", "carrier_password"}}},
      {"zanthera.v1.ObservedState",
       {{10, 11, 12, 14}, {"exit_desired_region", "exit_actual_region", "exit_status", "device_exit_routes"}}},
      {"zanthera.v1.HeartbeatRequest",
       {{5, 6, 7, 8},
        {"supports_edge_exit", "supports_exit_route_watch", "supports_worker_per_flow_exit",
         "supports_device_exit_routes"}}},
      {"zanthera.v1.HeartbeatResponse",
       {{6, 7, 8, 9},
        {"exit_route", "worker_exit_authorization", "device_exit_routes_via_watch", "device_exit_authority_version"}}},
      {"zanthera.v1.AdminWorker",
       {{10, 11, 12, 13, 14, 15, 16, 17, 18},
        {"exit_desired_region", "exit_actual_region", "exit_status", "exit_desired_generation",
         "exit_observed_generation", "supports_exit_route_watch", "supports_edge_exit", "exit_edge_node_id",
         "exit_edge_region"}}},
      {"zanthera.agent.v1.GetStatusResponse",
       {{11, 12, 13}, {"exit_desired_region", "exit_actual_region", "exit_status"}}},
  };
  // Counts the messages found in the table, so that a row whose name matches no message is noticed
  // at the end.
  int with_reservations = 0;
  for (const auto* file : Files()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* d = file->message_type(i);
      SCOPED_TRACE(d->full_name());
      auto it = want.find(d->full_name());
      // A message outside the table must reserve nothing, so a new reservation fails until it is
      // entered above.
      if (it == want.end()) {
        EXPECT_EQ(d->reserved_range_count(), 0);
        EXPECT_EQ(d->reserved_name_count(), 0);
        continue;
      }
      ++with_reservations;
      std::vector<int> numbers;
      for (int k = 0; k < d->reserved_range_count(); ++k) {
        // The end of a range is exclusive, so a single number n is stored as n to n + 1. Writing
        // "14 to 16" in the .proto file would give one range from 14 to 17 and fail, although it
        // reserves the same numbers as "14, 15, 16".
        EXPECT_EQ(d->reserved_range(k)->end, d->reserved_range(k)->start + 1);
        numbers.push_back(d->reserved_range(k)->start);
      }
      std::vector<std::string> names;
      for (int k = 0; k < d->reserved_name_count(); ++k) names.push_back(d->reserved_name(k));
      EXPECT_EQ(numbers, it->second.numbers);
      EXPECT_EQ(names, it->second.names);
    }
  }
  // The loop visits messages, not rows, so a misspelled or outdated key in want would go unnoticed
  // without this comparison.
  EXPECT_EQ(with_reservations, static_cast<int>(want.size()));
}

// The only options below file level are the two deprecated marks; the one
// oneof is `route`; no field is optional, no field is a map, nothing nests.
TEST(Schema, OptionsOneofsAndShapes) {
  // The loops only collect full names; the comparisons at the end then report each set as a whole.
  // optioned takes whatever carries an option and is not marked deprecated, and it must stay
  // empty.
  std::set<std::string> deprecated, optioned, oneofs;
  int fields = 0;
  for (const auto* file : Files()) {
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // The copied proto has an options message only if the file sets some, so a file-level option
    // such as java_package fails here.
    EXPECT_FALSE(proto.has_options()) << file->name();
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const pb::EnumDescriptor* e = file->enum_type(i);
      // The encoded size is zero only if nothing is set. It includes unknown fields, so a custom
      // option is noticed even if its extension is not linked into the test.
      if (e->options().ByteSizeLong() != 0) optioned.insert(e->full_name());
      for (int k = 0; k < e->value_count(); ++k) {
        const pb::EnumValueDescriptor* v = e->value(k);
        if (v->options().deprecated()) deprecated.insert(v->full_name());
        // An entry marked deprecated goes only into the deprecated set, which is compared with an
        // exact list below.
        if (v->options().ByteSizeLong() != 0 && !v->options().deprecated()) optioned.insert(v->full_name());
      }
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* d = file->message_type(i);
      // The other tests walk top-level types only, so they depend on this and the next check to
      // have seen every message and enum.
      EXPECT_EQ(d->nested_type_count(), 0) << d->full_name();
      EXPECT_EQ(d->enum_type_count(), 0) << d->full_name();
      if (d->options().ByteSizeLong() != 0) optioned.insert(d->full_name());
      // This count includes the synthetic oneof that protobuf creates for a proto3 optional field,
      // so such a field would show up in this set as well as in the keyword check below.
      for (int k = 0; k < d->oneof_decl_count(); ++k) {
        const pb::OneofDescriptor* o = d->oneof_decl(k);
        std::vector<std::string> members;
        for (int m = 0; m < o->field_count(); ++m) members.push_back(o->field(m)->name());
        // Records the members too, for example "zanthera.v1.InternetExitAuthority.route {worker
        // edge}", so adding a member or changing the order fails.
        oneofs.insert(o->full_name() + " {" + Joined(members, " ") + "}");
      }
      for (int k = 0; k < d->field_count(); ++k) {
        const pb::FieldDescriptor* f = d->field(k);
        ++fields;
        EXPECT_FALSE(f->has_optional_keyword()) << f->full_name();
        EXPECT_FALSE(f->is_map()) << f->full_name();
        if (f->options().deprecated()) deprecated.insert(f->full_name());
        if (f->options().ByteSizeLong() != 0 && !f->options().deprecated()) optioned.insert(f->full_name());
      }
    }
    for (int i = 0; i < file->service_count(); ++i) {
      const pb::ServiceDescriptor* s = file->service(i);
      if (s->options().ByteSizeLong() != 0) optioned.insert(s->full_name());
      for (int k = 0; k < s->method_count(); ++k) {
        if (s->method(k)->options().ByteSizeLong() != 0) optioned.insert(s->method(k)->full_name());
      }
    }
  }
  // A floor and not an exact count: it shows that the loops really visited the fields, since the
  // empty sets expected below would also result from visiting nothing.
  EXPECT_GT(fields, 1000);
  // Enum values are scoped beside their enum and not inside it, which is why the second name has
  // no Transport part.
  EXPECT_EQ(deprecated,
            (std::set<std::string>{"zanthera.v1.VerifyLoginCodeRequest.invite_code", "zanthera.v1.TRANSPORT_WG_TCP"}));
  // The streamed part is evaluated only when the check fails, and then the set has a first element
  // to dereference.
  EXPECT_TRUE(optioned.empty()) << *optioned.begin();
  EXPECT_EQ(oneofs, (std::set<std::string>{"zanthera.v1.InternetExitAuthority.route {worker edge}"}));
}

TEST(Schema, JsonNamesAreTheLowerCamelCaseOfTheNames) {
  // Drops each underscore and raises the character after it; the first letter stays as it is.
  auto camel = [](const std::string& name) {
    std::string out;
    bool upper = false;
    for (char ch : name) {
      if (ch == '_') {
        upper = true;
      } else {
        // toupper leaves a digit unchanged, and the digit still uses up the flag. In
        // "traffic_30d_up_bytes" the 3 takes it, so the d stays lower case, while the u and b
        // after the next underscores are raised.
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        upper = false;
      }
    }
    return out;
  };
  // Checks the helper against a literal first, because the loop below uses it as the reference for
  // all fields.
  EXPECT_EQ(camel("traffic_30d_up_bytes"), "traffic30dUpBytes");
  const pb::Descriptor* account = zanthera::v1::AdminAccount::descriptor();
  // The two fields looked up by name have digits in them, where camel-case rules tend to differ.
  // FindFieldByName returns null for an unknown name, so a rename has to be carried over here.
  EXPECT_EQ(account->FindFieldByName("traffic_30d_up_bytes")->json_name(), "traffic30dUpBytes");
  EXPECT_EQ(
      zanthera::v1::AdminInspectWorkerVMResponse::descriptor()->FindFieldByName("firewall_config_sha256")->json_name(),
      "firewallConfigSha256");
  for (const auto* file : Files()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* d = file->message_type(i);
      for (int k = 0; k < d->field_count(); ++k) {
        // An explicit json_name in a .proto file that departs from the derived name fails here, so
        // clients can compute the JSON key from the field name alone.
        EXPECT_EQ(d->field(k)->json_name(), camel(d->field(k)->name())) << d->field(k)->full_name();
      }
    }
  }
}

}  // namespace
