/*
 * Runs the testbed's control plane over HTTPS on this host and checks it through the client code a
 * device uses. The Workspace tests call the parser and the command builders directly. The
 * ControlFixture tests go through Serve, which parses a JSON workspace, installs a ControlPlane on
 * a fresh server and builds an HTTP client that trusts its CA. From there they usually log in with
 * the code read from the mailbox file, register identities and ask for documents. Time comes from
 * the fixture's own clock, and commands for the Worker are recorded instead of run, so both can be
 * steered from the test.
 */
#include "testing/testbed/control.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/process.h"
#include "core/seam.h"
#include "device/control/bearer.h"
#include "device/login/login.h"
#include "device/tunnel/control/control_client.h"
#include "device/tunnel/control/identity.h"
#include "foundations/http/curl_doer.h"
#include "protocol/connect/error.h"
#include "protocol/zantherav1connect/account.connect.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/account.pb.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::testbed {
namespace {

using json = nlohmann::ordered_json;

// Used both in the workspace and in the sign-in requests; MailedCode also expects it at the start
// of the mailbox line, so the three have to agree.
constexpr char kEmail[] = "demo@testbed.test";
constexpr char kWorkerKey[] = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// The valid baseline that the tests edit. The two published endpoints are one stream and one QUIC
// carrier, and the third is unpublished, so a count of two shows the flag is honoured. The
// authorized_keys path is derived from the mailbox path, which puts both files in the test's
// temporary directory. Changing a value here moves expectations throughout the file, such as the
// first device address 100.96.0.20.
json WorkspaceJSON(const std::string& mailbox) {
  return json{
      {"workspace_id", "ws_testbed"},
      {"account_id", "acct_testbed"},
      {"email", kEmail},
      {"subnet", "100.96.0.0/24"},
      {"mailbox", mailbox},
      {"first_device_ip", "100.96.0.20"},
      {"allowed_regions", {"eu"}},
      {"worker",
       {{"id", "wkr_testbed"},
        {"overlay_ip", "100.96.0.10"},
        {"wg_public_key", kWorkerKey},
        {"netns", "ztb-worker"},
        {"wg_interface", "wg0"},
        {"egress_socks_port", 1080},
        {"ssh_host_public_key", AuthorizedKeyLine(std::string(32, 'h')) + " root@worker"},
        {"ssh_authorized_keys", mailbox + ".authorized_keys"}}},
      {"endpoints",
       {{{"id", "ep-stls"},
         {"profile_id", "stls-go-v1"},
         {"host", "10.77.0.1"},
         {"port", 8443},
         {"server_name", "edge.testbed.test"},
         {"route_ticket", "ticket-stls"},
         {"carrier_password", "pw-stls"}},
        {{"id", "ep-salamander"},
         {"profile_id", "hy2-salamander-v1"},
         {"host", "10.77.0.1"},
         {"port", 8444},
         {"server_name", "edge.testbed.test"},
         {"route_ticket", "ticket-hy2.zaq"},
         {"carrier_password", "pw-hy2"},
         {"salamander_password", "salt"}},
        {{"id", "ep-anytls"},
         {"profile_id", "anytls-v2"},
         {"host", "10.77.0.1"},
         {"port", 8445},
         {"server_name", "edge.testbed.test"},
         {"route_ticket", "ticket-any"},
         {"carrier_password", "pw-any"},
         {"published", false}}}},
  };
}

// The baseline must parse first: otherwise the broken cases below could fail for a reason that has
// nothing to do with their edit.
TEST(Workspace, ParsesTheFileAndRefusesEachBrokenField) {
  testsupport::TempDir dir;
  auto good = ParseWorkspace(WorkspaceJSON(dir / "mail").dump());
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_EQ(good->worker.egress_socks_port, 1080u);
  ASSERT_EQ(good->endpoints.size(), 3u);
  EXPECT_EQ(good->endpoints[1].salamander_password, "salt");
  EXPECT_FALSE(good->endpoints[2].published);
  // The fixture's line ends in " root@worker", so this also shows that the comment after the key
  // is accepted and dropped, leaving the 32 raw bytes.
  EXPECT_EQ(good->worker.ssh_host_public_key, std::string(32, 'h'));
  EXPECT_EQ(good->worker.ssh_authorized_keys, dir / "mail.authorized_keys");

  // One broken workspace: `edit` spoils a single thing in a fresh baseline, and `field` is the
  // path the error message has to name.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* field;
  };
  // Each edit leaves the JSON well formed, so the refusal has to come from the field checks. The
  // ssh-rsa case carries 51 bytes, the size of a real Ed25519 key blob (4 + 11 + 4 + 32), so the
  // length alone does not give it away. The repeated id is reported on the later endpoint, index
  // 2, and not on the first holder of the name.
  const Case cases[] = {
      {"no email", [](json& j) { j.erase("email"); }, "email"},
      {"a /23", [](json& j) { j["subnet"] = "100.96.0.0/23"; }, "subnet"},
      {"device pool outside", [](json& j) { j["first_device_ip"] = "100.97.0.20"; }, "first_device_ip"},
      {"worker at .5", [](json& j) { j["worker"]["overlay_ip"] = "100.96.0.5"; }, "worker.overlay_ip"},
      {"worker id kind", [](json& j) { j["worker"]["id"] = "dev_x"; }, "worker.id"},
      {"31-byte key", [](json& j) { j["worker"]["wg_public_key"] = core::Base64Encode(std::string(31, 'k')); },
       "worker.wg_public_key"},
      {"namespace as an option", [](json& j) { j["worker"]["netns"] = "-all"; }, "worker"},
      {"host key of another type",
       [](json& j) { j["worker"]["ssh_host_public_key"] = "ssh-rsa " + core::Base64Encode(std::string(51, 'r')); },
       "worker.ssh_host_public_key"},
      {"host key cut short",
       [](json& j) {
         // The space is at index 11, so the cut keeps 51 characters: "ssh-ed25519 " and 39 of the
         // 68 base64 characters. The key type still reads correctly and only the key data is too
         // short.
         std::string line = j["worker"]["ssh_host_public_key"];
         j["worker"]["ssh_host_public_key"] = line.substr(0, line.find(' ') + 40);
       },
       "worker.ssh_host_public_key"},
      {"host key without its file", [](json& j) { j["worker"].erase("ssh_authorized_keys"); },
       "worker.ssh_authorized_keys"},
      {"authorized_keys relative", [](json& j) { j["worker"]["ssh_authorized_keys"] = "keys"; },
       "worker.ssh_authorized_keys"},
      {"unknown profile", [](json& j) { j["endpoints"][0]["profile_id"] = "plain-v0"; }, "endpoints[0].profile_id"},
      {"port 0", [](json& j) { j["endpoints"][0]["port"] = 0; }, "endpoints[0].port"},
      {"port too big", [](json& j) { j["endpoints"][0]["port"] = 70000; }, "endpoints[0].port"},
      {"salamander without password", [](json& j) { j["endpoints"][1].erase("salamander_password"); },
       "endpoints[1].salamander_password"},
      {"repeated id", [](json& j) { j["endpoints"][2]["id"] = "ep-stls"; }, "endpoints[2].id"},
      {"QUIC ticket not a route name", [](json& j) { j["endpoints"][1]["route_ticket"] = "ticket-hy2"; },
       "endpoints[1].route_ticket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new baseline for each case, so that edits do not pile up and one case cannot hide behind
    // the failure of another.
    json j = WorkspaceJSON(dir / "mail");
    c.edit(j);
    auto r = ParseWorkspace(j.dump());
    ASSERT_FALSE(r.has_value());
    // The colon after the field matters: without it the expected "worker" would also match a
    // message about "worker.id", and a refusal of the wrong field would pass.
    EXPECT_NE(r.error().Message().find(std::string("workspace: ") + c.field + ":"), std::string::npos)
        << r.error().Message();
  }
  // Without an SSH server both fields are left out.
  json plain = WorkspaceJSON(dir / "mail");
  // Both fields go together, since the table above shows that a host key without its
  // authorized_keys path is refused.
  plain["worker"].erase("ssh_host_public_key");
  plain["worker"].erase("ssh_authorized_keys");
  auto no_ssh = ParseWorkspace(plain.dump());
  ASSERT_TRUE(no_ssh.has_value()) << no_ssh.error().Message();
  EXPECT_EQ(no_ssh->worker.ssh_host_public_key, "");
  // Valid JSON whose top level is an array: the parser has to return an error here rather than
  // fail on the first field lookup.
  EXPECT_FALSE(ParseWorkspace("[1]").has_value());
  EXPECT_FALSE(LoadWorkspace(dir / "absent.json").has_value());
}

TEST(Workspace, KeyCheckAndWorkerCommand) {
  // The wrong keys are close to the right one. 33 bytes also encode to 44 characters, so a check
  // of the text length would accept them; the decoded size has to be 32. A missing "=" is refused
  // even though the remaining 43 characters hold the whole key, and "-" belongs to the URL-safe
  // alphabet, not the standard one.
  const std::pair<std::string, bool> keys[] = {
      {kWorkerKey, true},
      {std::string(kWorkerKey).substr(0, 43), false},
      {core::Base64Encode(std::string(33, 'x')), false},
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg", false},
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8D$=", false},
      {"-TIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", false},
      {"", false},
  };
  for (const auto& [key, valid] : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ValidWGPublicKey(key), valid);
  }
  WorkerConfig w{.id = "wkr_x", .netns = "ztb-worker-7", .wg_interface = "wg0"};
  // The whole argument vector is compared, order included, because `wg set` reads its words by
  // position. The /32 limits the peer to its single overlay address.
  EXPECT_EQ(WorkerPeerArgv(w, kWorkerKey, "100.96.0.20"),
            (std::vector<std::string>{"ip", "netns", "exec", "ztb-worker-7", "wg", "set", "wg0", "peer", kWorkerKey,
                                      "allowed-ips", "100.96.0.20/32"}));
  EXPECT_EQ(WorkerPeerRemoveArgv(w, kWorkerKey),
            (std::vector<std::string>{"ip", "netns", "exec", "ztb-worker-7", "wg", "set", "wg0", "peer", kWorkerKey,
                                      "remove"}));
  // An empty namespace means the Worker's interface is in the current one, so the `ip netns exec`
  // prefix has to disappear completely and `wg` becomes the program that is run.
  w.netns.clear();
  EXPECT_EQ(WorkerPeerArgv(w, kWorkerKey, "100.96.0.21").front(), "wg");
}

// The host key line ssh-keygen writes is read as its 32 raw bytes, and those
// bytes give the same line back: what sshd reads in authorized_keys.
TEST(Workspace, SSHKeyLinesRoundTripWithSSHKeygen) {
  testsupport::TempDir dir;
  const std::string key = dir / "key";
  // This runs the real ssh-keygen, so the test needs it on the PATH. The empty -N gives a key
  // without a passphrase, which keeps the program from prompting, and -C fixes the comment that
  // the last comparison relies on.
  auto made = core::RunCombinedOutput(
      core::Background(),
      core::Command{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "host@worker", "-f", key}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const std::string pub = testsupport::ReadAll(key + ".pub");
  json j = WorkspaceJSON(dir / "mail");
  // ssh-keygen ends the .pub file with a newline, while the workspace field holds the bare line,
  // so the text is cut just before it.
  j["worker"]["ssh_host_public_key"] = pub.substr(0, pub.find('\n'));
  auto ws = ParseWorkspace(j.dump());
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  ASSERT_EQ(ws->worker.ssh_host_public_key.size(), 32u);
  // The parser drops the key's comment, so it is put back by hand, with the newline, to compare
  // against the complete file.
  EXPECT_EQ(AuthorizedKeyLine(ws->worker.ssh_host_public_key) + " host@worker\n", pub);
}

// The control plane on HTTPS, with the Worker's `wg set` recorded instead of
// run (or failed on request).
class ControlFixture : public ::testing::Test {
 protected:
  // Runs before each test body, so a test starts with a served baseline workspace; a test that
  // needs another one calls Serve again.
  void SetUp() override { Serve(WorkspaceJSON(dir / "mail")); }

  // A control plane of workspace `ws` in place of the one served so far.
  void Serve(const json& ws) {
    // The ASSERT below leaves only this function when parsing fails, so a test that calls Serve
    // itself wraps the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    auto parsed = ParseWorkspace(ws.dump());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    // The old server goes first because its handlers use the old ControlPlane, which the next line
    // destroys. In the other order a request still being handled could reach freed state.
    server.reset();
    // The clock lambda reads the `now` member at each call, so a test expires codes and tokens by
    // adding to `now`, without sleeping. The lifetimes are left at the ControlOptions defaults:
    // 600 seconds for a code, 3600 for an access token.
    control = std::make_unique<ControlPlane>(std::move(*parsed), ControlOptions{.now_unix = [this] { return now; }});
    server = fakecontrol::Server::StartHTTPS();
    control->Install(*server);
    // Rebuilt with each server so that it trusts the CA of the one now running. Clients created
    // before a second Serve keep the old address and doer and have to be created again.
    doer = http::NewCurlDoer({.ca_file = server->CAFile()});
  }

  // Returns the code from the newest mailbox line. The mailbox is appended to, so earlier codes
  // stay in the file and the last line is the one that counts, also after Serve has replaced the
  // control plane.
  std::string MailedCode() {
    std::istringstream in(testsupport::ReadAll(dir / "mail"));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    EXPECT_EQ(last.rfind(std::string(kEmail) + " ", 0), 0u) << last;
    return last.substr(last.find(' ') + 1);
  }

  // Signs in with a newly mailed code and returns the session with its access and refresh tokens.
  // It uses EXPECT because ASSERT cannot be used in a function that returns a value; after a
  // failed verification the caller gets an empty Session.
  v1::Session Login() {
    auto accounts = zantherav1connect::NewAccountServiceClient(doer, server->BaseURL());
    connect::Request<v1::RequestLoginCodeRequest> ask;
    ask.message.set_email(kEmail);
    EXPECT_TRUE(accounts.RequestLoginCode(core::Background(), ask).has_value());
    connect::Request<v1::VerifyLoginCodeRequest> verify;
    verify.message.set_email(kEmail);
    verify.message.set_code(MailedCode());
    auto r = accounts.VerifyLoginCode(core::Background(), verify);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->message.session() : v1::Session();
  }

  // Registers the public halves of `id` as raw bytes under the name "laptop". It returns failures
  // as they are, so that a test can check the error code. The identity is not changed: the caller
  // has to store the returned id with SetNodeID before a Client can authenticate as this device.
  core::Result<v1::Device> Register(const std::string& access, const zantheraclient::Identity& id) {
    auto devices = zantherav1connect::NewDeviceServiceClient(doer, server->BaseURL());
    connect::Request<v1::RegisterDeviceRequest> req;
    req.message.set_name("laptop");
    auto api = id.APIPublic();
    auto wg = id.WGPublic();
    req.message.set_api_public_key(std::string(api.begin(), api.end()));
    req.message.set_wg_public_key(std::string(wg.begin(), wg.end()));
    auto r = devices.RegisterDevice(core::Background(), clientcontrol::Bearer(req, access));
    // The error is passed on unwrapped, because connect::CodeOf is applied to it in the tests.
    if (!r) return core::Fail(r.error());
    return r->message.device();
  }

  testsupport::TempDir dir;
  // A fixed starting time in Unix seconds; expiry checks compare against it rather than against
  // the system clock.
  int64_t now = 1'800'000'000;
  // Declared before `server`, so it is destroyed after it, and the handlers do not outlive the
  // state they use.
  std::unique_ptr<ControlPlane> control;
  std::unique_ptr<fakecontrol::Server> server;
  http::HttpDoer doer;

  // Needed because a command is recorded on the thread of the handler that programs the Worker,
  // while the test thread reads the list and sets the failure flag.
  std::mutex mu;
  std::vector<std::vector<std::string>> commands;  // guarded by mu
  bool fail_commands = false;                      // guarded by mu
  // Replaces core::RunCommand as long as the fixture lives, so no test here changes a real
  // WireGuard interface. It stands after `mu`, `commands` and `fail_commands` because its lambda
  // uses them: they are constructed earlier and destroyed later.
  core::ScopedOverride<core::Result<std::string>(const core::Context&, const core::Command&)> run{
      core::RunCommand, [this](const core::Context&, const core::Command& cmd) -> core::Result<std::string> {
        std::lock_guard lock(mu);
        // Recorded before the failure is decided, so a command that is told to fail still appears
        // in the list.
        commands.push_back(cmd.argv);
        if (fail_commands) return core::Fail(core::Err("exit status 1"));
        return std::string();
      }};
};

TEST_F(ControlFixture, LoginCodeIsMailedSpentOnceAndRefusedWhenWrong) {
  auto accounts = zantherav1connect::NewAccountServiceClient(doer, server->BaseURL());
  connect::Request<v1::RequestLoginCodeRequest> ask;
  ask.message.set_email(kEmail);
  ASSERT_TRUE(accounts.RequestLoginCode(core::Background(), ask).has_value());
  const std::string code = MailedCode();
  ASSERT_TRUE(clientlogin::LooksLikeCode(code)) << code;

  connect::Request<v1::VerifyLoginCodeRequest> verify;
  verify.message.set_email(kEmail);
  // Picks a code that is certain to be wrong: "000000", unless that happens to be the real one, in
  // which case "000001".
  verify.message.set_code(code == "000000" ? "000001" : "000000");
  auto wrong = accounts.VerifyLoginCode(core::Background(), verify);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(clientlogin::IsWrongCode(wrong.error())) << wrong.error().Message();

  verify.message.set_code(code);
  // The right code still works after the wrong attempt, so a single bad guess does not spend it.
  auto right = accounts.VerifyLoginCode(core::Background(), verify);
  ASSERT_TRUE(right.has_value()) << right.error().Message();
  EXPECT_EQ(right->message.account_id(), "acct_testbed");
  EXPECT_FALSE(right->message.session().access_token().empty());
  // 3600 is the default access_ttl, counted from the fixture's clock, which has not moved since
  // the sign-in.
  EXPECT_EQ(right->message.session().access_expires_unix(), now + 3600);

  // The same request once more: the code was correct a moment ago, so the refusal can come only
  // from its having been spent.
  auto again = accounts.VerifyLoginCode(core::Background(), verify);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(clientlogin::IsWrongCode(again.error()));

  // A code past its lifetime is refused like a wrong one.
  ASSERT_TRUE(accounts.RequestLoginCode(core::Background(), ask).has_value());
  verify.message.set_code(MailedCode());
  // One second past the 600-second lifetime. The code is fresh and unspent, which leaves its age
  // as the reason for the refusal.
  now += 601;
  auto late = accounts.VerifyLoginCode(core::Background(), verify);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(clientlogin::IsWrongCode(late.error()));

  connect::Request<v1::RequestLoginCodeRequest> stranger;
  stranger.message.set_email("someone@else.test");
  const std::string before = testsupport::ReadAll(dir / "mail");
  // The request succeeds for an unknown address as well, so the caller learns nothing from the
  // answer; that no mail was sent shows only in the unchanged mailbox.
  ASSERT_TRUE(accounts.RequestLoginCode(core::Background(), stranger).has_value());
  EXPECT_EQ(testsupport::ReadAll(dir / "mail"), before) << "mail went to an address without an account";
  // `verify` still carries the expired code, yet the answer has to be the one for an unknown
  // address, so the account check takes precedence over the code check.
  verify.message.set_email("someone@else.test");
  auto unknown = accounts.VerifyLoginCode(core::Background(), verify);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(clientlogin::NeedsRegistration(unknown.error()));
}

TEST_F(ControlFixture, SessionsRefreshByRotationAndGuardTheWorkerCalls) {
  v1::Session s = Login();
  auto workers = zantherav1connect::NewWorkerServiceClient(doer, server->BaseURL());
  auto accounts = zantherav1connect::NewAccountServiceClient(doer, server->BaseURL());

  connect::Request<v1::EnsureWorkerRequest> ensure;
  // Sent without the Bearer wrapper, so the request carries no token.
  auto anonymous = workers.EnsureWorker(core::Background(), ensure);
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(connect::CodeOf(anonymous.error()), connect::Code::kUnauthenticated);
  auto ensured = workers.EnsureWorker(core::Background(), clientcontrol::Bearer(ensure, s.access_token()));
  ASSERT_TRUE(ensured.has_value()) << ensured.error().Message();
  EXPECT_EQ(ensured->message.worker().state(), v1::WORKER_STATE_READY);
  // The workspace comes with its one Worker, so ensuring it finds an existing record and creates
  // nothing.
  EXPECT_FALSE(ensured->message.created());
  EXPECT_EQ(ensured->message.worker().overlay_ip(), "100.96.0.10");

  connect::Request<v1::RefreshSessionRequest> refresh;
  refresh.message.set_refresh_token(s.refresh_token());
  auto fresh = accounts.RefreshSession(core::Background(), refresh);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_NE(fresh->message.session().refresh_token(), s.refresh_token());
  // Sends the same request again with the token the first refresh has spent. Accepting it would
  // let one refresh token open several sessions.
  auto reused = accounts.RefreshSession(core::Background(), refresh);
  ASSERT_FALSE(reused.has_value()) << "a spent refresh token was accepted";
  EXPECT_EQ(connect::CodeOf(reused.error()), connect::Code::kUnauthenticated);

  connect::Request<v1::ListWorkersRequest> list;
  // Rotation replaces the whole session: the old access token stops working at once, although by
  // the clock it would have been valid for another 3600 seconds.
  auto old = workers.ListWorkers(core::Background(), clientcontrol::Bearer(list, s.access_token()));
  EXPECT_FALSE(old.has_value()) << "the access token of a rotated session still works";
  const std::string access = fresh->message.session().access_token();
  auto listed = workers.ListWorkers(core::Background(), clientcontrol::Bearer(list, access));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->message.workers_size(), 1);
  EXPECT_EQ(listed->message.workers(0).id(), "wkr_testbed");

  // The rotated token was issued at the previous value of `now` and lasts 3600 seconds, so one
  // more second puts it past its end.
  now += 3601;
  EXPECT_FALSE(workers.ListWorkers(core::Background(), clientcontrol::Bearer(list, access)).has_value())
      << "an expired access token still works";

  // Logout is called without an access token: the refresh token in the message is enough, which
  // lets a client sign out after its access token has expired, as here.
  connect::Request<v1::LogoutRequest> logout;
  logout.message.set_refresh_token(fresh->message.session().refresh_token());
  ASSERT_TRUE(accounts.Logout(core::Background(), logout).has_value());
  refresh.message.set_refresh_token(fresh->message.session().refresh_token());
  EXPECT_FALSE(accounts.RefreshSession(core::Background(), refresh).has_value());
}

TEST_F(ControlFixture, RegisteredDeviceAuthenticatesAndGetsTheDocument) {
  v1::Session s = Login();
  auto id = zantheraclient::newIdentity();
  ASSERT_TRUE(id.has_value());
  auto dev = Register(s.access_token(), *id);
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  EXPECT_EQ(dev->overlay_ip(), "100.96.0.20");
  // The rest of the id is left open, so only its prefix is checked.
  EXPECT_EQ(dev->id().rfind("dev_", 0), 0u);
  auto wg = id->WGPublic();
  const std::string wg_b64 = core::Base64Encode(std::string(wg.begin(), wg.end()));
  {
    std::lock_guard lock(mu);
    // Registration has to have issued exactly one command by the time it returns, because the
    // Worker is programmed before the device is recorded.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], (std::vector<std::string>{"ip", "netns", "exec", "ztb-worker", "wg", "set", "wg0", "peer",
                                                     wg_b64, "allowed-ips", "100.96.0.20/32"}));
  }
  auto api = id->APIPublic();
  const std::string line = AuthorizedKeyLine(std::string(api.begin(), api.end())) + "\n";
  EXPECT_EQ(testsupport::ReadAll(dir / "mail.authorized_keys"), line) << "the Worker's sshd does not know the device";
  // Registering again gives the same device, and the Worker is not
  // programmed twice.
  auto again = Register(s.access_token(), *id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id(), dev->id());
  // Still one device, so the second registration was recognised by its keys. The authorized_keys
  // file must not gain a duplicate line either, which is checked next.
  EXPECT_EQ(control->DeviceCount(), 1u);
  EXPECT_EQ(testsupport::ReadAll(dir / "mail.authorized_keys"), line);

  // The Worker records carry the SSH server's host key.
  auto workers = zantherav1connect::NewWorkerServiceClient(doer, server->BaseURL());
  connect::Request<v1::ListWorkersRequest> list;
  auto listed = workers.ListWorkers(core::Background(), clientcontrol::Bearer(list, s.access_token()));
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->message.workers_size(), 1);
  EXPECT_EQ(listed->message.workers(0).ssh_host_public_key(), std::string(32, 'h'));

  // The copy for the client is made after this call; a copy taken earlier would lack the node id,
  // and authentication would have no device to name.
  id->SetNodeID(dev->id());
  auto shared = std::make_shared<zantheraclient::Identity>(*id);
  zantheraclient::Client client(doer, server->BaseURL(), shared);
  // Version 0 means that no document is held yet, so the full one is returned. The client
  // authenticates by itself, with the identity's API key.
  auto doc = client.FetchDeviceConfig(core::Background(), 0, "", nullptr, "", {}, true);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  const v1::NetworkConfig& cfg = doc->config();
  EXPECT_EQ(cfg.workspace_id(), "ws_testbed");
  EXPECT_EQ(cfg.subnet(), "100.96.0.0/24");
  // The Worker comes first and the device follows, the caller's own record included.
  ASSERT_EQ(cfg.peers_size(), 2);
  const v1::NetworkPeer& worker = cfg.peers(0);
  EXPECT_EQ(worker.node_ref(), "wkr_testbed");
  EXPECT_EQ(core::Base64Encode(worker.wg_public_key()), kWorkerKey);
  EXPECT_EQ(worker.egress_socks_port(), 1080u);
  // Three endpoints are configured and "ep-anytls" has published set to false, which leaves the
  // stream carrier at index 0 and the QUIC one at index 1.
  ASSERT_EQ(worker.endpoints_size(), 2) << "an unpublished endpoint is in the document";
  EXPECT_EQ(worker.endpoints(0).transport(), v1::TRANSPORT_WG_TLS);
  EXPECT_EQ(worker.endpoints(0).wg_tls().server_name(), "edge.testbed.test");
  EXPECT_EQ(worker.endpoints(1).transport(), v1::TRANSPORT_WG_QUIC);
  EXPECT_EQ(worker.endpoints(1).profile_id(), "hy2-salamander-v1");
  EXPECT_EQ(worker.endpoints(1).port(), 8444u);
  EXPECT_EQ(cfg.peers(1).node_ref(), dev->id());
  EXPECT_EQ(cfg.peers(1).overlay_ip(), "100.96.0.20");
  // Credentials are kept in one list per transport, so each list has one entry here. An entry for
  // the unpublished "ep-anytls" would show as a second one in this list.
  ASSERT_EQ(doc->wg_tls_credentials_size(), 1);
  EXPECT_EQ(doc->wg_tls_credentials(0).endpoint_id(), "ep-stls");
  EXPECT_EQ(doc->wg_tls_credentials(0).route_ticket(), "ticket-stls");
  ASSERT_EQ(doc->wg_quic_credentials_size(), 1);
  EXPECT_EQ(doc->wg_quic_credentials(0).salamander_password(), "salt");
  EXPECT_GT(doc->wg_quic_credentials(0).expires_unix(), now);

  // Passes the version just received, so the answer leaves the document out and sets `unchanged`.
  // The credentials still have to come along, as they carry an expiry of their own and would run
  // out on a device whose document stays the same.
  auto same = client.FetchDeviceConfig(core::Background(), cfg.version(), "", nullptr, "", {}, true);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->unchanged());
  EXPECT_FALSE(same->has_config());
  EXPECT_EQ(same->wg_tls_credentials_size(), 1) << "credentials are refreshed with an unchanged document";
}

// The document grants the Worker exit through the first published stream
// carrier, with the exit's own ticket and that carrier's password, only
// when the Worker has an exit; otherwise the exit is unavailable.
TEST_F(ControlFixture, TheWorkerExitIsGrantedOnlyWhenTheWorkerHasOne) {
  // Each round gets a control plane of its own, so the session and the device of the first do not
  // carry over into the second.
  for (const std::string ticket : {"", "ticket-exit"}) {
    SCOPED_TRACE(ticket.empty() ? "no exit" : "an exit");
    json ws = WorkspaceJSON(dir / "mail");
    // Without an exit the key is left out, as in a workspace file that does not mention it, rather
    // than written as an empty string.
    if (!ticket.empty()) ws["worker"]["exit_route_ticket"] = ticket;
    ASSERT_NO_FATAL_FAILURE(Serve(ws));

    v1::Session s = Login();
    auto id = zantheraclient::newIdentity();
    ASSERT_TRUE(id.has_value());
    auto dev = Register(s.access_token(), *id);
    ASSERT_TRUE(dev.has_value()) << dev.error().Message();
    id->SetNodeID(dev->id());
    zantheraclient::Client client(doer, server->BaseURL(), std::make_shared<zantheraclient::Identity>(*id));
    auto doc = client.FetchDeviceConfig(core::Background(), 0, "", nullptr, "", {}, true);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    const v1::InternetExitAuthority& a = doc->internet_exit_authority();
    // The mode is Worker in both rounds; `status` and the presence of the worker grant tell
    // whether the exit can be used.
    EXPECT_EQ(a.actual_mode(), v1::INTERNET_EXIT_MODE_WORKER);
    if (ticket.empty()) {
      EXPECT_EQ(a.status(), "unavailable");
      EXPECT_FALSE(a.has_worker());
      continue;
    }
    EXPECT_EQ(a.status(), "ready");
    ASSERT_TRUE(a.has_worker());
    EXPECT_EQ(a.worker().worker_id(), "wkr_testbed");
    // The grant combines two sources: the ticket is the exit's own, not "ticket-stls", while the
    // password has to be that of the carrier "ep-stls", since the connection goes through that
    // endpoint.
    EXPECT_EQ(a.worker().route_ticket(), ticket);
    EXPECT_EQ(a.worker().carrier_password(), "pw-stls");
    EXPECT_GT(a.worker().expires_unix(), now);
    ASSERT_EQ(a.worker().endpoints_size(), 1);
    EXPECT_EQ(a.worker().endpoints(0).id(), "ep-stls");
    EXPECT_EQ(a.worker().endpoints(0).transport(), v1::TRANSPORT_WG_TLS);
  }
}

// What `zanthera devices` and `zanthera devices rename` ask: the workspace's
// devices in registration order, behind the account's token.
TEST_F(ControlFixture, DevicesAreListedAndRenamed) {
  v1::Session s = Login();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto id = zantheraclient::newIdentity();
    ASSERT_TRUE(id.has_value());
    auto dev = Register(s.access_token(), *id);
    ASSERT_TRUE(dev.has_value()) << dev.error().Message();
    ids.push_back(dev->id());
  }
  auto devices = zantherav1connect::NewDeviceServiceClient(doer, server->BaseURL());
  auto list = [&](const std::string& token) {
    connect::Request<v1::ListDevicesRequest> req;
    return devices.ListDevices(core::Background(), clientcontrol::Bearer(req, token));
  };
  auto listed = list(s.access_token());
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->message.devices_size(), 2);
  EXPECT_EQ(listed->message.devices(0).id(), ids[0]);
  EXPECT_EQ(listed->message.devices(1).id(), ids[1]);
  EXPECT_EQ(listed->message.devices(1).overlay_ip(), "100.96.0.21");
  auto anonymous = list("not-a-token");
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(connect::CodeOf(anonymous.error()), connect::Code::kUnauthenticated);

  // `code` is the expected error, or nullopt when the rename has to succeed.
  struct Case {
    std::string id, name;
    std::optional<connect::Code> code;
  } cases[] = {
      {ids[1], "work laptop", std::nullopt},
      {"dev_missing", "x", connect::Code::kNotFound},
      {ids[0], "", connect::Code::kInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.name);
    connect::Request<v1::RenameDeviceRequest> req;
    req.message.set_device_id(c.id);
    req.message.set_name(c.name);
    auto r = devices.RenameDevice(core::Background(), clientcontrol::Bearer(req, s.access_token()));
    if (c.code) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(connect::CodeOf(r.error()), *c.code);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->message.device().name(), c.name);
  }
  auto after = list(s.access_token());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->message.devices(1).name(), "work laptop");
  // The rename of this device to an empty name was refused, so the name given by Register has to
  // be intact: a refused rename leaves no trace.
  EXPECT_EQ(after->message.devices(0).name(), "laptop");
}

// What `zanthera feedback`, `doctor --report` and `doctor --enhanced` ask:
// each is answered for the signed-in account, refused without a token or
// with nothing to keep; the plan holds the published carriers the device
// supports, with their credentials, inside the bounds a device accepts.
TEST_F(ControlFixture, FeedbackReportsAndTheDiagnosticPlanAnswerTheAccount) {
  v1::Session s = Login();
  auto devices = zantherav1connect::NewDeviceServiceClient(doer, server->BaseURL());
  // Rows with a code are refused and the others kept. The " \n" row shows that feedback made of
  // white space alone counts as empty.
  struct Case {
    std::string what, token, content;
    std::optional<connect::Code> code;
  } cases[] = {
      {"feedback", s.access_token(), "works", std::nullopt},
      {"feedback", s.access_token(), " \n", connect::Code::kInvalidArgument},
      {"feedback", "not-a-token", "works", connect::Code::kUnauthenticated},
      {"report", s.access_token(), "bundle bytes", std::nullopt},
      {"report", s.access_token(), "", connect::Code::kInvalidArgument},
      {"report", "", "bundle bytes", connect::Code::kUnauthenticated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " " + c.content);
    std::string id;
    int64_t expires = 0;
    // The two calls return different response types, so their outcome is reduced to this one
    // result plus `id` and `expires`, and the checks after the branches serve both.
    core::Result<void> r = core::Ok();
    if (c.what == "feedback") {
      connect::Request<v1::SubmitFeedbackRequest> req;
      req.message.set_content(c.content);
      auto res = devices.SubmitFeedback(core::Background(), clientcontrol::Bearer(req, c.token));
      if (res) id = res->message.feedback_id(), expires = res->message.expires_unix();
      if (!res) r = core::Fail(res.error());
    } else {
      connect::Request<v1::SubmitDiagnosticReportRequest> req;
      req.message.set_bundle(c.content);
      auto res = devices.SubmitDiagnosticReport(core::Background(), clientcontrol::Bearer(req, c.token));
      if (res) id = res->message.report_id(), expires = res->message.expires_unix();
      if (!res) r = core::Fail(res.error());
    }
    if (c.code) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(connect::CodeOf(r.error()), *c.code);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_FALSE(id.empty());
    EXPECT_GT(expires, now);
  }

  // Captures `devices` and `s` by reference. That is what lets it be used again after the second
  // Serve below, once both have been assigned anew; copies would still hold the old server's
  // client and token.
  auto plan = [&](std::vector<std::string> supported) {
    connect::Request<v1::GetEnhancedDiagnosticPlanRequest> req;
    for (auto& p : supported) req.message.add_supported_profile_ids(p);
    return devices.GetEnhancedDiagnosticPlan(core::Background(), clientcontrol::Bearer(req, s.access_token()));
  };
  // Names the unpublished "anytls-v2" and the unconfigured "hy2-h3-v1" as well; supporting a
  // carrier must not add a candidate that the Worker does not publish.
  auto all = plan({"stls-go-v1", "anytls-v2", "hy2-h3-v1", "hy2-salamander-v1"});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // Refers into `all`, which therefore has to stay alive for the remaining uses of `p`.
  const auto& p = all->message;
  EXPECT_FALSE(p.plan_id().empty());
  EXPECT_GT(p.expires_unix(), now);
  EXPECT_LE(p.expires_unix(), now + 600);
  EXPECT_GE(p.duration_seconds_per_candidate(), 5u);
  EXPECT_GE(p.packets_per_second(), 1u);
  EXPECT_GE(p.logical_flows(), 1u);
  ASSERT_GE(p.candidates_size(), 1);
  for (const auto& c : p.candidates()) {
    SCOPED_TRACE(c.profile_id());
    EXPECT_FALSE(c.route_ticket().empty());
    EXPECT_FALSE(c.carrier_password().empty());
    // The server is a single address string with its port, unlike the document's endpoints, which
    // hold the port in a field of its own.
    EXPECT_NE(c.server().find(':'), std::string::npos);
    EXPECT_EQ(c.transport(), c.profile_id().starts_with("hy2-") ? v1::TRANSPORT_WG_QUIC : v1::TRANSPORT_WG_TLS);
  }
  auto one = plan({p.candidates(0).profile_id()});
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  ASSERT_EQ(one->message.candidates_size(), 1);
  // Each request makes a new plan with an id of its own, even for the same account a moment later.
  EXPECT_NE(one->message.plan_id(), p.plan_id());
  // With no carrier in common the call fails, so a caller does not have to handle a plan with an
  // empty candidate list.
  auto none = plan({"no-such-carrier"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(connect::CodeOf(none.error()), connect::Code::kFailedPrecondition);
  for (const auto& c : p.candidates()) {
    SCOPED_TRACE(c.profile_id());
    // The baseline workspace sets no diagnostic tickets, so the candidates fall back to the
    // tickets of their endpoints.
    EXPECT_EQ(c.route_ticket(), c.profile_id().starts_with("hy2-") ? "ticket-hy2.zaq" : "ticket-stls");
  }

  // With the Worker's echo, the candidates carry its tickets instead.
  json ws = WorkspaceJSON(dir / "mail");
  ws["worker"]["diagnostic_route_ticket"] = "ticket-echo";
  ws["worker"]["diagnostic_quic_route_ticket"] = "ticket-echo.zaq";
  ASSERT_NO_FATAL_FAILURE(Serve(ws));
  // The new control plane knows nothing of the earlier session, so both the token and the client
  // have to be renewed before `plan` is called again.
  s = Login();
  devices = zantherav1connect::NewDeviceServiceClient(doer, server->BaseURL());
  auto echoed = plan({"stls-go-v1", "hy2-salamander-v1"});
  ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
  ASSERT_EQ(echoed->message.candidates_size(), 2);
  for (const auto& c : echoed->message.candidates()) {
    SCOPED_TRACE(c.profile_id());
    EXPECT_EQ(c.route_ticket(), c.profile_id().starts_with("hy2-") ? "ticket-echo.zaq" : "ticket-echo");
  }
}

// What `zanthera devices revoke` asks: the device leaves the Worker and the
// document, cannot authenticate again, and every session of the account is
// signed out.
TEST_F(ControlFixture, RevokedDeviceLeavesTheWorkerAndTheAccountIsSignedOut) {
  v1::Session s = Login();
  // Kept for later, since the private keys are needed to try to authenticate as each device after
  // the revocation. The node id is set before the copy is stored.
  std::vector<zantheraclient::Identity> ids;
  std::vector<v1::Device> devs;
  for (int i = 0; i < 2; ++i) {
    auto id = zantheraclient::newIdentity();
    ASSERT_TRUE(id.has_value());
    auto dev = Register(s.access_token(), *id);
    ASSERT_TRUE(dev.has_value()) << dev.error().Message();
    id->SetNodeID(dev->id());
    ids.push_back(*id);
    devs.push_back(*dev);
  }
  auto devices = zantherav1connect::NewDeviceServiceClient(doer, server->BaseURL());
  auto revoke = [&](const std::string& token, const std::string& id) {
    connect::Request<v1::RevokeDeviceRequest> req;
    req.message.set_device_id(id);
    return devices.RevokeDevice(core::Background(), clientcontrol::Bearer(req, token));
  };
  // The exact line, newline included, that device `i` should have in authorized_keys.
  auto line = [&](size_t i) {
    auto api = ids[i].APIPublic();
    return AuthorizedKeyLine(std::string(api.begin(), api.end())) + "\n";
  };
  EXPECT_EQ(testsupport::ReadAll(dir / "mail.authorized_keys"), line(0) + line(1));
  auto gone = revoke(s.access_token(), devs[0].id());
  ASSERT_TRUE(gone.has_value()) << gone.error().Message();
  EXPECT_EQ(testsupport::ReadAll(dir / "mail.authorized_keys"), line(1)) << "the revoked device still signs in";
  auto wg = ids[0].WGPublic();
  {
    std::lock_guard lock(mu);
    // Two registrations and one removal, so the removal is at index 2. It names the peer by its
    // WireGuard key and needs no address.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[2], (std::vector<std::string>{"ip", "netns", "exec", "ztb-worker", "wg", "set", "wg0", "peer",
                                                     core::Base64Encode(std::string(wg.begin(), wg.end())), "remove"}));
  }

  // Uses the token that just carried out a revocation. The refusal also protects the second
  // device, which is still active in the list further down.
  auto again = revoke(s.access_token(), devs[1].id());
  ASSERT_FALSE(again.has_value()) << "the session outlived the revocation";
  EXPECT_EQ(connect::CodeOf(again.error()), connect::Code::kUnauthenticated);

  v1::Session fresh = Login();
  connect::Request<v1::ListDevicesRequest> list;
  auto listed = devices.ListDevices(core::Background(), clientcontrol::Bearer(list, fresh.access_token()));
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  // A revoked device stays in the list with its state changed, so the count remains two and the
  // order is kept.
  ASSERT_EQ(listed->message.devices_size(), 2);
  EXPECT_EQ(listed->message.devices(0).state(), v1::DEVICE_STATE_REVOKED);
  EXPECT_EQ(listed->message.devices(1).state(), v1::DEVICE_STATE_ACTIVE);
  // Needs the new session: with the old token the answer would be unauthenticated and would say
  // nothing about the missing device.
  auto missing = revoke(fresh.access_token(), "dev_missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(connect::CodeOf(missing.error()), connect::Code::kNotFound);

  // The revoked device is refused; the other one's document no longer names it.
  zantheraclient::Client revoked(doer, server->BaseURL(), std::make_shared<zantheraclient::Identity>(ids[0]));
  auto refused = revoked.FetchDeviceConfig(core::Background(), 0, "", nullptr, "", {}, true);
  ASSERT_FALSE(refused.has_value());
  zantheraclient::Client kept(doer, server->BaseURL(), std::make_shared<zantheraclient::Identity>(ids[1]));
  auto doc = kept.FetchDeviceConfig(core::Background(), 0, "", nullptr, "", {}, true);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  // The Worker and the remaining device. That device moves up to index 1, where the revoked one
  // would otherwise have stood.
  ASSERT_EQ(doc->config().peers_size(), 2);
  EXPECT_EQ(doc->config().peers(1).node_ref(), devs[1].id());
}

TEST_F(ControlFixture, ABadSignatureOrAFailedWorkerIsRefused) {
  v1::Session s = Login();
  auto id = zantheraclient::newIdentity();
  ASSERT_TRUE(id.has_value());
  auto dev = Register(s.access_token(), *id);
  ASSERT_TRUE(dev.has_value());

  // Another API key claims the registered node id.
  auto impostor = zantheraclient::newIdentity();
  ASSERT_TRUE(impostor.has_value());
  impostor->SetNodeID(dev->id());
  zantheraclient::Client forged(doer, server->BaseURL(), std::make_shared<zantheraclient::Identity>(*impostor));
  auto refused = forged.accessToken(core::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(connect::CodeOf(refused.error()), connect::Code::kUnauthenticated) << refused.error().Message();

  // The reverse case: the registered key under a node id that was never issued. The lambda is
  // called on the spot so that the id can be changed on a copy, leaving `id` as it is.
  zantheraclient::Client unknown(doer, server->BaseURL(), [&] {
    auto other = std::make_shared<zantheraclient::Identity>(*id);
    other->SetNodeID("dev_01J0000000000000000000000X");
    return other;
  }());
  EXPECT_FALSE(unknown.accessToken(core::Background()).has_value());

  // A node token alone does not reach the account's calls, nor the other way.
  id->SetNodeID(dev->id());
  zantheraclient::Client real(doer, server->BaseURL(), std::make_shared<zantheraclient::Identity>(*id));
  auto token = real.accessToken(core::Background());
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  auto workers = zantherav1connect::NewWorkerServiceClient(doer, server->BaseURL());
  connect::Request<v1::ListWorkersRequest> list;
  // The token is valid, just of the wrong kind, so this shows that the two sorts of token are
  // looked up separately.
  EXPECT_FALSE(workers.ListWorkers(core::Background(), clientcontrol::Bearer(list, *token)).has_value());

  // When the Worker cannot take the key, nothing is registered.
  {
    // Locked because the override reads the flag on a handler's thread. The block releases the
    // lock before Register is called; holding it there would block the override, and with it the
    // request.
    std::lock_guard lock(mu);
    fail_commands = true;
  }
  auto second = zantheraclient::newIdentity();
  ASSERT_TRUE(second.has_value());
  auto failed = Register(s.access_token(), *second);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(connect::CodeOf(failed.error()), connect::Code::kInternal);
  // The count stays at the one earlier device, because a device is recorded after the Worker has
  // accepted its key.
  EXPECT_EQ(control->DeviceCount(), 1u);
  {
    std::lock_guard lock(mu);
    fail_commands = false;
  }
  // The same identity succeeds once commands work again, so the failed attempt left nothing behind
  // that blocks a retry.
  auto retried = Register(s.access_token(), *second);
  ASSERT_TRUE(retried.has_value()) << retried.error().Message();
  EXPECT_NE(retried->overlay_ip(), dev->overlay_ip());
  EXPECT_NE(retried->id(), dev->id());
  EXPECT_EQ(control->DeviceCount(), 2u);
}

TEST_F(ControlFixture, ExitPreferenceMovesByGeneration) {
  v1::Session s = Login();
  auto id = zantheraclient::newIdentity();
  ASSERT_TRUE(id.has_value());
  auto dev = Register(s.access_token(), *id);
  ASSERT_TRUE(dev.has_value());
  id->SetNodeID(dev->id());
  zantheraclient::Client client(doer, server->BaseURL(), std::make_shared<zantheraclient::Identity>(*id));

  auto first = client.GetInternetExitPreference(core::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->desired_mode(), v1::INTERNET_EXIT_MODE_WORKER);
  EXPECT_EQ((*first)->device_id(), dev->id());
  // Later generations are compared relative to this one, so the starting number is free to change.
  // If g0 were 1, the accepted change below would give 2 and its cancellation 3.
  const uint64_t g0 = (*first)->generation();

  // "mars" is not among the workspace's allowed regions. The generation after the next call is g0
  // + 1, so the refused request did not use one up.
  EXPECT_FALSE(client.SetInternetExitPreference(core::Background(), v1::INTERNET_EXIT_MODE_EDGE, "mars").has_value());
  auto set = client.SetInternetExitPreference(core::Background(), v1::INTERNET_EXIT_MODE_EDGE, "eu");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_TRUE(set->has_value());
  EXPECT_EQ((*set)->generation(), g0 + 1);
  EXPECT_EQ((*set)->desired_region(), "eu");

  // Names the generation before the change. The call itself succeeds and reports accepted as
  // false, so being out of date is an ordinary answer and not an error.
  auto stale = client.CancelInternetExitTransition(core::Background(), g0);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->accepted());
  auto cancel = client.CancelInternetExitTransition(core::Background(), g0 + 1);
  ASSERT_TRUE(cancel.has_value());
  EXPECT_TRUE(cancel->accepted());
  // Cancelling goes back to the Worker exit but moves the generation forward, to g0 + 2, instead
  // of returning to g0. A device that compares generations therefore sees the cancellation as a
  // new change.
  EXPECT_EQ(cancel->exit().desired_mode(), v1::INTERNET_EXIT_MODE_WORKER);
  const uint64_t g2 = cancel->exit().generation();
  EXPECT_EQ(g2, g0 + 2);

  v1::InternetExitObserved seen;
  // Reports an outcome for the superseded g0. It is not accepted, and current_generation tells the
  // device which one to catch up with.
  seen.set_generation(g0);
  seen.set_actual_mode(v1::INTERNET_EXIT_MODE_WORKER);
  seen.set_status("unavailable");
  auto old_ack = client.AckInternetExit(core::Background(), seen);
  ASSERT_TRUE(old_ack.has_value());
  EXPECT_FALSE(old_ack->accepted());
  EXPECT_EQ(old_ack->current_generation(), g2);
  seen.set_generation(g2);
  auto ack = client.AckInternetExit(core::Background(), seen);
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(ack->accepted());
  EXPECT_EQ(ack->exit().observed_generation(), g2);
  // The same generation can no longer be cancelled, since the device has acknowledged it above.
  auto late_cancel = client.CancelInternetExitTransition(core::Background(), g2);
  ASSERT_TRUE(late_cancel.has_value());
  EXPECT_FALSE(late_cancel->accepted()) << "a generation the device already reported was taken back";

  auto doc = client.FetchDeviceConfig(core::Background(), 0, "", nullptr, "", {}, true);
  ASSERT_TRUE(doc.has_value());
  // The document and the preference calls have to agree on the generation, as the device
  // acknowledges by that number.
  EXPECT_EQ(doc->internet_exit_authority().generation(), g2);
  EXPECT_EQ(doc->internet_exit_authority().status(), "unavailable");
}

}  // namespace
}  // namespace zanthera::testbed
