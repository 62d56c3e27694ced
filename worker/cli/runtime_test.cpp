/*
 * Checks Runtime from both sides. Some tests call a FakeAgent over a Unix socket and look at the
 * request it received or at the error Wrap makes of its reply; others hand Wrap ready-made errors,
 * or give the emitters messages and compare the exact text. TestRuntime directs output into a
 * string owned by the test, which must outlive the Runtime. An empty sink after a call or a
 * failure is itself a checked result.
 */
#include "worker/cli/runtime.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/os_error.h"
#include "protocol/agentv1connect/local.connect.h"
#include "protocol/connect/error.h"
#include "testing/fakeagent/fake_agent.h"
#include "testing/support/temp_dir.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::clientcli {
namespace {

namespace agentv1 = zanthera::agent::v1;
using agentv1connect::kLocalServiceDoctorProcedure;
using agentv1connect::kLocalServiceGetStatusProcedure;
using fakeagent::FakeAgent;
using fakeagent::Reply;
using namespace std::chrono_literals;

// As broad as the command line's own predicate: the errno, or the words
// "connection refused" anywhere in the text.
bool OutOfReach(const core::Err& err) {
  // Because the words alone are enough, this also holds for an agent's reply that merely quotes
  // them. Wrap must therefore ask whether there was a reply before it asks this predicate.
  return core::IsErrno(err, ENOENT) || core::IsErrno(err, ECONNREFUSED) ||
         err.Message().find("connection refused") != std::string::npos;
}

// The default socket path suits tests that make no call. "0.4" and "worker" come back in the
// expected envelopes, so changing them here means changing those texts too.
Runtime TestRuntime(bool json, std::string* sink, std::string socket = "/nonexistent/agent.sock") {
  return NewRuntime(json, "0.4", "worker", std::move(socket), core::StringOutput(sink), OutOfReach);
}

// Makes one call the way a command does and returns the error after Wrap. `got` is filled on
// success alone, so a caller that expects a failure can leave it out.
core::Result<void> GetStatus(const Runtime& rt, agentv1::GetStatusResponse* got = nullptr) {
  // 20 seconds is deliberately not the client's default of 10, so the time-out header shows which
  // of the two it was taken from.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 20s);
  auto r = rt.Client().GetStatus(ctx, {});
  cancel();
  if (r && got) *got = r->message;
  return rt.Wrap(r);
}

TEST(Runtime, CallsTheAgentByItsProcedurePath) {
  auto agent = FakeAgent::Start();
  agentv1::GetStatusResponse status;
  status.set_worker_id("wkr_01HZX0000000000000000000");
  agent->On(std::string(kLocalServiceGetStatusProcedure), Reply::Message(status));
  std::string sink;
  agentv1::GetStatusResponse got;
  ASSERT_TRUE(GetStatus(TestRuntime(false, &sink, agent->SocketPath()), &got).has_value());
  EXPECT_EQ(got.worker_id(), "wkr_01HZX0000000000000000000");

  auto sent = agent->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The path is spelled out instead of using the constant, so a changed procedure name fails here
  // rather than changing on both sides at once.
  EXPECT_EQ(sent[0].path, "/zanthera.agent.v1.LocalService/GetStatus");
  EXPECT_EQ(sent[0].headers.Get("Host"), "agent");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/proto");
  EXPECT_EQ(sent[0].headers.Get("Connect-Protocol-Version"), "1");
  EXPECT_FALSE(sent[0].headers.Has("Authorization"));
  EXPECT_FALSE(sent[0].headers.Has("Proxy-Authorization"));
  // The command's own Context travels as the Connect time-out.
  long ms = std::stol(sent[0].headers.Get("Connect-Timeout-Ms"));
  // The header holds the time left on the 20 second Context. The lower bound allows 5 seconds for
  // a slow machine and still lies above the 10 second default.
  EXPECT_GT(ms, 15'000);
  EXPECT_LE(ms, 20'000);
  agentv1::GetStatusRequest req;
  EXPECT_TRUE(sent[0].DecodeOK(req));
  // Making a call prints nothing; output is left to the emitters.
  EXPECT_TRUE(sink.empty());
}

TEST(Runtime, EveryConnectionGoesToTheSocketWhateverTheHost) {
  auto agent = FakeAgent::Start();
  agent->On(std::string(kLocalServiceGetStatusProcedure), Reply::Message(agentv1::GetStatusResponse()));
  // Proxy variables in the environment must not divert the call either.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The proxy variables are set before the doer is made and stay set through the call, so they are
  // in force whether they are read at construction or per request.
  auto doer = detail::AgentDoer(agent->SocketPath(), 5s);
  http::HttpRequest req;
  // Names under .invalid are reserved and do not resolve, so an answer can come through the socket
  // alone.
  req.url = "http://elsewhere.invalid:8080/zanthera.agent.v1.LocalService/GetStatus";
  req.headers.Set("Content-Type", "application/proto");
  // The variables are cleared straight after the call and before the first ASSERT, which would
  // leave the test early and let them leak into later tests of this process.
  auto reply = doer(core::Background(), req);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  ASSERT_EQ(agent->Requests().size(), 1u);
  EXPECT_EQ(agent->Requests()[0].path, "/zanthera.agent.v1.LocalService/GetStatus");
}

TEST(Runtime, ClientWithTimeoutBoundsTheWholeCall) {
  auto agent = FakeAgent::Start();
  // The reply is held back 5 seconds, far beyond the client's 300 ms.
  agent->On(std::string(kLocalServiceGetStatusProcedure), Reply::Message(agentv1::GetStatusResponse()).After(5s));
  std::string sink;
  Runtime rt = TestRuntime(false, &sink, agent->SocketPath());
  auto start = std::chrono::steady_clock::now();
  // Background carries no deadline, so the client's own time-out is what ends this call.
  auto r = rt.ClientWithTimeout(300ms).GetStatus(core::Background(), {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  // 3 seconds is loose enough for a busy machine yet below the 5 second reply, so passing means
  // the call did not wait for the answer.
  EXPECT_LT(took, 3s);
  core::Err e = rt.Wrap(r.error());
  EXPECT_EQ(domain::CodeOf(e), 5);
  EXPECT_NE(domain::Find(e)->Msg.find("context deadline exceeded"), std::string::npos) << domain::Find(e)->Msg;
  // A time-out does not satisfy OutOfReach, so the error keeps its own text and gains no hint
  // about the agent starting.
  EXPECT_TRUE(domain::Find(e)->Hint.empty());
}

// Each way a call fails, through a real agent where one is involved.
TEST(Runtime, WrapFailureTable) {
  testsupport::TempDir dir;
  const std::string stale = dir / "stale.sock";
  // A socket file without a listener refuses the connection (ECONNREFUSED), while the missing path
  // of the first row gives ENOENT; both must end as unreachable.
  fakeagent::MakeStaleSocket(stale);
  auto agent = FakeAgent::Start();

  struct Case {
    std::string name;
    std::string socket;  // empty: the live agent
    std::optional<Reply> reply;
    domain::Code code;
    std::string msg;
    std::string hint;
  };
  const std::string unreachable(kAgentUnreachable);
  const std::string unreachable_hint(kAgentUnreachableHint);
  // Four Connect codes have exit codes of their own and the others share 5. The "unavailable" row
  // keeps its message and gets no hint, because the agent did answer. The 404 row is a plain HTTP
  // answer without a Connect error in it, and its message is made from the status.
  const std::vector<Case> cases = {
      {"no socket file", dir / "missing.sock", std::nullopt, 5, unreachable, unreachable_hint},
      {"a socket nobody accepts on", stale, std::nullopt, 5, unreachable, unreachable_hint},
      {"invalid argument", "", Reply::Error(connect::Code::kInvalidArgument, "service name \"web\" is taken"), 2,
       "service name \"web\" is taken", ""},
      {"permission denied", "", Reply::Error(connect::Code::kPermissionDenied, "not your service"), 3,
       "not your service", ""},
      {"resource exhausted", "", Reply::Error(connect::Code::kResourceExhausted, "too many cron jobs"), 4,
       "too many cron jobs", ""},
      {"failed precondition", "", Reply::Error(connect::Code::kFailedPrecondition, "web is disabled"), 6,
       "web is disabled", ""},
      {"not found", "", Reply::Error(connect::Code::kNotFound, "no such service"), 5, "no such service", ""},
      {"already exists", "", Reply::Error(connect::Code::kAlreadyExists, "exists"), 5, "exists", ""},
      {"deadline exceeded", "", Reply::Error(connect::Code::kDeadlineExceeded, "slow disk"), 5, "slow disk", ""},
      {"unavailable", "", Reply::Error(connect::Code::kUnavailable, "restarting"), 5, "restarting", ""},
      {"unauthenticated", "", Reply::Error(connect::Code::kUnauthenticated, "who are you"), 5, "who are you", ""},
      {"no message", "", Reply::Error(connect::Code::kInvalidArgument), 2, "", ""},
      {"no procedure", "", Reply::Raw(404, "text/plain", "404 page not found"), 5, "HTTP status 404 Not Found", ""},
      // The agent answered: its verdict stands even though its message
      // mentions a refused connection behind it.
      {"reply that mentions a refused upstream", "",
       Reply::Error(connect::Code::kFailedPrecondition, "dial tcp 10.0.0.5:5432: connection refused"), 6,
       "dial tcp 10.0.0.5:5432: connection refused", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One agent serves all the rows, so each row's reply has to take the place of the one before
    // it for the same procedure.
    if (c.reply) agent->On(std::string(kLocalServiceGetStatusProcedure), *c.reply);
    std::string sink;
    auto r = GetStatus(TestRuntime(false, &sink, c.socket.empty() ? agent->SocketPath() : c.socket));
    ASSERT_FALSE(r.has_value());
    const domain::Error* e = domain::Find(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Msg, c.msg);
    EXPECT_EQ(e->Hint, c.hint);
    // Reason stays empty in each row: Wrap passes on a code, a message and at most a hint.
    EXPECT_TRUE(e->Reason.empty());
    EXPECT_TRUE(sink.empty());
  }
}

TEST(Runtime, WrapOfFailuresWithoutAReply) {
  std::string sink;
  Runtime rt = TestRuntime(false, &sink);
  struct Case {
    const char* name;
    core::Err err;
    domain::Code code;
    std::string msg;
  };
  // None of these errors came with a reply, so the predicate decides first. In the first row the
  // message is just "dial" and the errno sits in the cause, so the match must look through the
  // causes. The last row shows that a Connect error made by the client still gets its code from
  // CodeForConnect, here 2.
  const Case cases[] = {
      {"transport failure the predicate knows",
       connect::NewError(connect::Code::kUnavailable, "dial", {}, {core::ErrnoErr(ECONNREFUSED, "dial unix", "/x")}), 5,
       std::string(kAgentUnreachable)},
      {"transport failure by its text", connect::NewError(connect::Code::kUnavailable, "recv: connection refused"), 5,
       std::string(kAgentUnreachable)},
      {"transport failure it does not know", connect::NewError(connect::Code::kUnavailable, "tls: bad record"), 5,
       "tls: bad record"},
      {"not a Connect error at all", core::Wrap(core::Err("boom"), "read answer"), 5, "read answer: boom"},
      {"Connect error built by the client", connect::NewError(connect::Code::kInvalidArgument, "bad request"), 2,
       "bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Err e = rt.Wrap(c.err);
    EXPECT_EQ(domain::CodeOf(e), c.code);
    EXPECT_EQ(domain::Find(e)->Msg, c.msg);
  }
  // A successful result becomes Ok and its value is dropped.
  EXPECT_TRUE(rt.Wrap(core::Result<int>(7)).has_value());

  // Without a predicate nothing counts as out of reach.
  Runtime bare = NewRuntime(false, "0.4", "worker", "/x", core::StringOutput(&sink), nullptr);
  // The same errno as in the first row above, but with a null `unavailable` Wrap goes on to the
  // Connect branch and keeps the message "refused".
  core::Err e = bare.Wrap(
      connect::NewError(connect::Code::kUnavailable, "refused", {}, {core::ErrnoErr(ECONNREFUSED, "dial unix", "/x")}));
  EXPECT_EQ(domain::Find(e)->Msg, "refused");
}

// The state has characters that the two emitters treat differently: EmitProto leaves "<", ">" and
// "&" as they are, EmitJSON escapes them. The numbers cover both protobuf forms, since peers
// prints as 2 but the 64-bit age as the string "-1".
agentv1::GetStatusResponse Sample() {
  agentv1::GetStatusResponse s;
  s.set_worker_id("wkr_1");
  s.set_state("<running> & \"ready\"");
  s.set_peers(2);
  s.set_last_handshake_age_seconds(-1);
  return s;
}

TEST(EmitProto, HumanModeRunsOnlyTheRenderer) {
  std::string sink;
  int ran = 0;
  ASSERT_TRUE(TestRuntime(false, &sink).EmitProto("zanthera.cli.status/v1", Sample(), [&] { ++ran; }).has_value());
  EXPECT_EQ(ran, 1);
  // In human mode the renderer does its own printing, so nothing may reach `out`, not even an
  // empty envelope.
  EXPECT_TRUE(sink.empty());
}

TEST(EmitProto, EnvelopeWithTheMessageNestedInProtobufJSON) {
  std::string sink;
  int ran = 0;
  agentv1::GetStatusResponse s = Sample();
  // Setting one field makes the nested message present, so it prints as an object with its other
  // fields at zero. Left unset, it would print as null, as the next test shows.
  s.mutable_resources()->set_mem_limit_mb(512);
  ASSERT_TRUE(TestRuntime(true, &sink).EmitProto("zanthera.cli.status/v1", s, [&] { ++ran; }).has_value());
  EXPECT_EQ(ran, 0);
  // The raw string ends with a line break before its closing mark, so the envelope's final newline
  // is compared as well.
  EXPECT_EQ(sink, R"({
  "schema": "zanthera.cli.status/v1",
  "contract_version": "0.4",
  "execution_scope": "worker",
  "data": {
    "workerId": "wkr_1",
    "workspaceId": "",
    "overlayIp": "",
    "agentVersion": "",
    "state": "<running> & \"ready\"",
    "configVersion": "0",
    "peers": 2,
    "lastHandshakeAgeSeconds": "-1",
    "networkUp": false,
    "resources": {
      "cpuCores": 0,
      "memLimitMb": "512",
      "memUsedMb": "0",
      "diskLimitMb": "0",
      "diskUsedMb": "0",
      "procLimit": "0"
    },
    "lastControlContactAgeSeconds": "0",
    "controlError": "",
    "controlContactReported": false
  }
}
)");
}

TEST(EmitProto, UnpopulatedFieldsAndSingleLineMessages) {
  struct Case {
    const char* name;
    const google::protobuf::Message* message;
    // Expected data as it stands inside the envelope, with each line after the first already moved
    // two blanks to the right.
    std::string data;
  };
  // The cases hold plain pointers to these messages, so they are declared before the table and
  // outlive it.
  agentv1::DoctorRequest empty;
  agentv1::DoctorResponse doctor;
  agentv1::GetStatusResponse status;
  const Case cases[] = {
      {"a message without fields is one line", &empty, "{}"},
      {"an empty list", &doctor, "{\n    \"checks\": [],\n    \"healthy\": false\n  }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sink;
    // A null renderer is allowed: JSON mode does not call it, and human mode tests it first.
    ASSERT_TRUE(TestRuntime(true, &sink).EmitProto("zanthera.cli.x/v1", *c.message, nullptr).has_value());
    EXPECT_EQ(sink,
              "{\n  \"schema\": \"zanthera.cli.x/v1\",\n  \"contract_version\": \"0.4\",\n"
              "  \"execution_scope\": \"worker\",\n  \"data\": " +
                  c.data + "\n}\n");
  }
  std::string sink;
  ASSERT_TRUE(TestRuntime(true, &sink).EmitProto("zanthera.cli.status/v1", status, nullptr).has_value());
  EXPECT_NE(sink.find("\n    \"resources\": null,\n"), std::string::npos) << sink;
  EXPECT_NE(sink.find("\n    \"configVersion\": \"0\",\n"), std::string::npos) << sink;
}

TEST(EmitProto, InvalidUTF8PrintsNothing) {
  std::string sink;
  int ran = 0;
  agentv1::GetStatusResponse s = Sample();
  // The byte 0xff cannot occur in UTF-8. The blank after it also ends the hex escape, which would
  // otherwise take in a following hex digit such as the "b" of "byte".
  s.set_control_error("bad \xff byte");
  auto r = TestRuntime(true, &sink).EmitProto("zanthera.cli.status/v1", s, [&] { ++ran; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(domain::CodeOf(r.error()), 5);
  const std::string& msg = domain::Find(r.error())->Msg;
  // The message names the type and then the field by its JSON name, which lets a user find the bad
  // value.
  EXPECT_TRUE(msg.starts_with("marshal zanthera.agent.v1.GetStatusResponse: ")) << msg;
  EXPECT_NE(msg.find("controlError"), std::string::npos) << msg;
  // The message is marshalled before anything is written, so the failure leaves no half envelope
  // behind.
  EXPECT_TRUE(sink.empty());
  EXPECT_EQ(ran, 0);
}

TEST(EmitProto, AFailedWriteIsNoFailure) {
  // The sink is null because `out` is replaced before anything is printed.
  Runtime rt = TestRuntime(true, nullptr);
  int writes = 0;
  rt.out = [&](std::string_view) -> core::Result<void> {
    ++writes;
    // EPIPE is what a write gives once the reader of a pipe has gone, as when output is piped into
    // a command that stops early.
    return core::Fail(core::ErrnoErr(EPIPE, "write"));
  };
  EXPECT_TRUE(rt.EmitProto("zanthera.cli.status/v1", Sample(), nullptr).has_value());
  EXPECT_TRUE(rt.EmitJSON("zanthera.cli.status/v1", core::ordered_json{{"a", 1}}, nullptr).has_value());
  EXPECT_EQ(writes, 2);  // one write each
}

TEST(EmitJSON, EnvelopeWithEscapesAndANewline) {
  std::string sink;
  int ran = 0;
  core::ordered_json value = {{"state", "<running> & \"ready\""}, {"count", 3}};
  ASSERT_TRUE(TestRuntime(true, &sink).EmitJSON("zanthera.cli.status/v1", value, [&] { ++ran; }).has_value());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(sink, R"({
  "schema": "zanthera.cli.status/v1",
  "contract_version": "0.4",
  "execution_scope": "worker",
  "data": {
    "state": "\u003crunning\u003e \u0026 \"ready\"",
    "count": 3
  }
}
)");

  // The sink is emptied because the envelope above is still in it, while `ran` carries over from 0
  // and must reach 1.
  sink.clear();
  ASSERT_TRUE(TestRuntime(false, &sink).EmitJSON("zanthera.cli.status/v1", value, [&] { ++ran; }).has_value());
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(sink.empty());

  // JSON has no form for NaN, so the envelope cannot be built and the failure comes before any
  // write.
  auto bad = TestRuntime(true, &sink)
                 .EmitJSON("zanthera.cli.status/v1",
                           core::ordered_json{{"f", std::numeric_limits<double>::quiet_NaN()}}, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(domain::CodeOf(bad.error()), 5);
  EXPECT_EQ(domain::Find(bad.error())->Msg, "json: unsupported value: NaN");
  EXPECT_TRUE(sink.empty());
}

// The hint is set on the healthy result too, so the table can show that the text form prints it
// for the failing check and leaves it out for the passing one.
agentv1::DoctorResponse Doctor(bool healthy) {
  agentv1::DoctorResponse d;
  auto* c = d.add_checks();
  c->set_name("overlay");
  c->set_status(healthy ? agentv1::CHECK_STATUS_OK : agentv1::CHECK_STATUS_FAIL);
  c->set_detail(healthy ? "up" : "down");
  c->set_hint("restart the agent");
  d.set_healthy(healthy);
  return d;
}

TEST(RenderDoctor, PrintsAndThenJudges) {
  const agentv1::DoctorResponse healthy = Doctor(true);
  const agentv1::DoctorResponse failing = Doctor(false);
  struct Case {
    const char* name;
    bool json;
    const agentv1::DoctorResponse* response;
    bool ok;
    std::string printed;  // the text form, or a part of the envelope
  };
  // A null response fails in both forms but prints differently: nothing as text, and an empty
  // default message as JSON. Failing rows still expect their output, since printing comes before
  // the verdict.
  const Case cases[] = {
      {"healthy text", false, &healthy, true, "ok   overlay          up\n"},
      {"failing text", false, &failing, false,
       "FAIL overlay          down\n                      → restart the agent\n"},
      {"absent text", false, nullptr, false, ""},
      {"healthy JSON", true, &healthy, true, "\"healthy\": true"},
      {"failing JSON", true, &failing, false, "\"status\": \"CHECK_STATUS_FAIL\""},
      {"absent JSON", true, nullptr, false, "\"data\": {\n    \"checks\": [],\n    \"healthy\": false\n  }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sink;
    auto r = TestRuntime(c.json, &sink).RenderDoctor("zanthera.cli.doctor/v1", c.response);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(domain::CodeOf(r.error()), 5);
      EXPECT_EQ(domain::Find(r.error())->Msg, kChecksFailed);
    }
    if (c.json) {
      // The envelope is checked by its opening and one telling part, the text form as a whole.
      EXPECT_TRUE(sink.starts_with("{\n  \"schema\": \"zanthera.cli.doctor/v1\",\n")) << sink;
      EXPECT_NE(sink.find(c.printed), std::string::npos) << sink;
    } else {
      EXPECT_EQ(sink, c.printed);
    }
  }
}

TEST(RenderDoctor, AMarshalFailureIsReturnedAsItIs) {
  agentv1::DoctorResponse d = Doctor(true);
  // 0xc3 opens a two-byte UTF-8 sequence, and nothing follows it here. The result is otherwise
  // healthy, so the failure can come from marshalling alone.
  d.mutable_checks(0)->set_detail("\xc3");
  std::string sink;
  auto r = TestRuntime(true, &sink).RenderDoctor("zanthera.cli.doctor/v1", &d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(domain::CodeOf(r.error()), 5);
  // The marshaller's text must survive; kChecksFailed here would blame the checks for a result
  // that was not printed.
  EXPECT_TRUE(domain::Find(r.error())->Msg.starts_with("marshal zanthera.agent.v1.DoctorResponse"))
      << r.error().Message();
  EXPECT_TRUE(sink.empty());
}

TEST(Indent, EveryLineButTheFirst) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Blanks go after each newline without regard to what follows, so an empty line becomes two
  // blanks and a trailing newline leaves two at the end. Text of a single line, or none, is
  // unchanged.
  const Case cases[] = {
      {"{}", "{}"},
      {"", ""},
      {"{\n  \"a\": 1\n}", "{\n    \"a\": 1\n  }"},
      {"a\n\nb", "a\n  \n  b"},
      {"trailing\n", "trailing\n  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(detail::Indent(c.in), c.want);
  }
  EXPECT_EQ(YesNo(true), "yes");
  EXPECT_EQ(YesNo(false), "no");
}

}  // namespace
}  // namespace zanthera::clientcli
