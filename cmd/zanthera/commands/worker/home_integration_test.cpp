// `za home` as a user runs it, in a network namespace of the test's own:
//
//   namespace lo: 10.64.1.2   `za home serve` on 10.64.1.2:9916 (the overlay address)
//                 10.64.1.77  curl as a browser in the same /24
//                 10.64.2.5   curl from outside that /24
//
// The program runs through a link named `za` with HOME a temporary home;
// curl and openssl pick their source address inside the namespace.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "cmd/zanthera/commands/worker/home_cert_test.h"
#include "core/process.h"
#include "protocol/agentv1connect/local.connect.h"
#include "testing/fakeagent/fake_agent.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Searched for as one piece of text, so the order and spacing of the directives count too.
constexpr const char* kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Each test gets a fresh namespace, a fresh home and so an empty file store. Server and clients
// share the loopback device and are told apart by source address alone.
class HomeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for a network namespace";
    for (const char* tool : {"curl", "openssl", "ip"}) {
      if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << "needs " << tool << " (scripts/bootstrap installs it)";
    }
    auto ns = netns::Namespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    // Added as single /32 addresses, so the /24 that the source address cases turn on does not
    // come from the device's own mask.
    for (const char* a : {"10.64.1.2/32", "10.64.1.77/32", "10.64.2.5/32"}) {
      auto r = ns_->Run({"ip", "addr", "add", a, "dev", "lo"});
      ASSERT_TRUE(r) << r.error().Message();
    }
    fs::create_symlink(ZANTHERA_BINARY, dir_ / "za");
    home_ = dir_ / "home";
    fs::create_directories(home_);
  }

  // `env -i` drops the test runner's variables, and HOME sends the state files into the temporary
  // directory. The program comes last, so callers append its arguments directly.
  std::vector<std::string> Env() const {
    return {"env", "-i", "HOME=" + home_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin", dir_ / "za"};
  }
  // `za` with `args` inside the namespace.
  testutil::ProgramRun Za(std::vector<std::string> args) {
    // Runs the program to its end and keeps status and output. A `home serve` that is meant to
    // stay up goes through Serve instead, since this call would wait for it.
    std::vector<std::string> argv = {"netns", "exec", ns_->Name()};
    auto env = Env();
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::RunProgram("/usr/sbin/ip", argv);
  }
  // `za home serve` with `args` in the background, once `probe` (a curl
  // argv) answers anything; bounded.
  std::unique_ptr<netns::Process> Serve(std::vector<std::string> args, std::vector<std::string> probe) {
    auto argv = Env();
    argv.insert(argv.end(), {"home", "serve"});
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = ns_->Start(argv, dir_ / "serve.log");
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return nullptr;
    // Without -f, curl succeeds on any HTTP status, so even a refusal such as 421 shows that the
    // server is up.
    probe.insert(probe.end(), {"-s", "-o", "/dev/null", "--max-time", "2"});
    // 200 rounds with 50 ms of sleep make about 10 seconds, plus whatever the probes take, up to 2
    // seconds each.
    for (int i = 0; i < 200; ++i) {
      if (ns_->Run(probe)) return std::move(*p);
      // A server that has already exited will not answer later, so stop polling and report its
      // output.
      if (!(*p)->Running()) break;
      std::this_thread::sleep_for(50ms);
    }
    // The failure is recorded, but the process is still handed back so that the caller owns it.
    ADD_FAILURE() << "home serve did not come up: " << (*p)->Output();
    return std::move(*p);
  }
  std::string Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = ns_->Run(argv);
    // A failure comes back as text instead of ending the test, so a comparison with an expected
    // status code prints curl's own reason.
    if (!r) {
      std::string text = "FAILED: " + r.error().Message();
      if (auto* f = r.error().Find<core::ProcessFailure>()) text += ": " + f->output;
      return text;
    }
    return *r;
  }
  std::string OriginFile() const { return testsupport::ReadAll(home_ + "/.zanthera/files/home-origin"); }

  // Members are destroyed in reverse order: the namespace goes before the directory that holds the
  // program link and the logs.
  testsupport::TempDir dir_;
  std::string home_;
  std::unique_ptr<netns::Namespace> ns_;
};

// One server and one store carry the whole test, so the order of the steps matters: the ticket
// gives the session, the session starts the download, and logging out ends both the download and
// the pending links.
TEST_F(HomeProgram, ServesThePrivateOriginUntilTerminated) {
  // Before any serve there is no origin to make links for.
  auto early = Za({"home", "login"});
  EXPECT_EQ(early.status, 5);
  EXPECT_EQ(early.err, "za: Worker Home is not configured; start za home serve\n");
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"--listen", "0.0.0.0:9916"}, "za: HTTP Home requires a literal Worker overlay or loopback IP\n"},
      {{"--listen", "0.0.0.0:9916", "--origin", "https://home.test:9916"},
       "za: Home must bind a specific Worker overlay or loopback IP and nonzero port\n"},
      {{"--listen", "10.64.1.2:9916", "--origin", "http://10.64.1.3:9916"},
       "za: origin IP must match the private listener\n"},
      {{"--listen", "10.64.1.2:9916", "--origin", "https://home.test"},
       "za: origin port must match the private listener\n"},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> args = {"home", "serve"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto got = Za(args);
    EXPECT_EQ(got.status, 5) << r.err;
    EXPECT_EQ(got.err, r.err);
  }
  // The refused starts ended before the point where the origin is recorded.
  EXPECT_FALSE(fs::exists(home_ + "/.zanthera/files/home-origin"));

  const std::string base = "http://10.64.1.2:9916";
  auto serve = Serve({"--listen", "10.64.1.2:9916"}, {"curl", "--interface", "10.64.1.77", base + "/healthz"});
  ASSERT_TRUE(serve);
  EXPECT_EQ(OriginFile(), base);
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.zanthera/files/home-origin").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first three cases ask for the same path and differ only in source, so the 421 is due to
  // the address. The last comes from an accepted address but has no session, hence 401.
  struct Case {
    std::string from, path;
    std::string want;
  } cases[] = {
      {"10.64.1.77", "/home/zh-CN.json", "200"},
      {"10.64.2.5", "/home/zh-CN.json", "421"},
      {"10.64.1.2", "/home/zh-CN.json", "200"},
      {"10.64.1.77", "/home/api/session", "401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + c.path);
    // The body is thrown away and -w prints the status code, so the code is all that Curl returns.
    EXPECT_EQ(Curl({"--interface", c.from, "-o", "/dev/null", "-w", "%{http_code}", base + c.path}), c.want);
  }

  // A login link for the served origin, exchanged once by a browser.
  auto link = Za({"home", "login"});
  ASSERT_EQ(link.status, 0) << link.err;
  const std::string prefix = base + "/home#login=";
  ASSERT_TRUE(link.out.starts_with(prefix)) << link.out;
  // The fixed length is checked by the comparison below: a ticket that is not 48 characters long
  // would make the rebuilt text differ from the output.
  const std::string ticket = link.out.substr(prefix.size(), 48);
  EXPECT_EQ(link.out,
            prefix + ticket + "\nThis owner login link expires in 2 minutes and can be used once. Do not share it.\n");
  // --data-binary makes this a POST, and -i puts the response headers into the reply, where the
  // cookie is looked for below.
  std::string reply = Curl({"--interface", "10.64.1.77", "-i", "-H", "Origin: " + base, "--data-binary",
                            "{\"ticket\":\"" + ticket + "\"}", base + "/home/api/login"});
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("Set-Cookie: zanthera-home="), std::string::npos) << reply;
  // The same request with the same ticket: only its earlier use is different, so the 403 shows
  // that a ticket works once.
  std::string again =
      Curl({"--interface", "10.64.1.77", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Origin: " + base,
            "--data-binary", "{\"ticket\":\"" + ticket + "\"}", base + "/home/api/login"});
  EXPECT_EQ(again, "403");

  // A download running slowly until `home logout-all` ends the session.
  const size_t at = reply.find("zanthera-home=") + std::string("zanthera-home=").size();
  // The session token comes from the cookie header and the CSRF value from the JSON body; the
  // download below sends both.
  const std::string token = reply.substr(at, 48);
  const size_t csrf_at = reply.find("{\"csrf\":\"") + std::string("{\"csrf\":\"").size();
  const std::string csrf = reply.substr(csrf_at, 64);
  {
    // 64 blocks of 1 MiB make 64 MiB. At curl's limit of 1 MiB per second that takes about a
    // minute, long enough for the logins and the logout below to run while the download is still
    // going.
    std::ofstream f(home_ + "/big.bin", std::ios::binary);
    std::string block(1 << 20, 'z');
    for (int i = 0; i < 64; ++i) f << block;
  }
  const std::string got = dir_ / "got.bin";
  auto download = ns_->Start(
      {"curl", "-sS", "--max-time", "120", "--limit-rate", "1M", "--interface", "10.64.1.77", "-o", got, "-H",
       "Cookie: zanthera-home=" + token, "-H", "X-Zanthera-CSRF: " + csrf, base + "/home/api/v1/read?path=big.bin"},
      dir_ / "download.log");
  ASSERT_TRUE(download) << download.error().Message();
  // Wait up to 10 seconds (400 times 25 ms) for the first bytes, so that the logout cuts off a
  // reply already under way and not a request still being accepted.
  for (int i = 0; i < 400 && (!fs::exists(got) || fs::file_size(got) == 0); ++i) std::this_thread::sleep_for(25ms);

  // Twenty pending links at most: this one made 1 and spent it, so 20 more
  // pass and the next is refused.
  for (int i = 0; i < 20; ++i) {
    auto r = Za({"home", "login"});
    ASSERT_EQ(r.status, 0) << i << ": " << r.err;
  }
  auto full = Za({"home", "login"});
  EXPECT_EQ(full.status, 5);
  EXPECT_EQ(full.err, "za: too many pending login links; wait two minutes\n");
  auto other = Za({"home", "login", "--origin", "http://127.0.0.1:1"});
  EXPECT_EQ(other.status, 5);  // the limit counts every origin
  // This is a process of its own that touches only the store, so the running server has to learn
  // of the revocation from there.
  auto out = Za({"home", "logout-all"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "");
  // curl's "partial file": the reply ended before its length.
  EXPECT_EQ((*download)->Wait(60s), 18) << (*download)->Output();
  // Fewer bytes than the whole 64 MiB file confirm that the transfer was cut short.
  EXPECT_LT(fs::file_size(got), size_t{64} << 20);
  // The same command was refused a moment ago. It passes now because logging out also dropped the
  // pending links, and it needs no server at that origin.
  auto explicit_origin = Za({"home", "login", "--origin", "http://127.0.0.1:1"});
  EXPECT_EQ(explicit_origin.status, 0) << explicit_origin.err;
  EXPECT_TRUE(explicit_origin.out.starts_with("http://127.0.0.1:1/home#login="));

  ::kill(serve->Pid(), SIGTERM);
  // Status 0 means the signal ended the serving loop and the store closed without an error, not
  // that the signal killed the process.
  EXPECT_EQ(serve->Wait(20s), 0) << serve->Output();
  // The recorded origin outlives the server; stopping does not remove it.
  EXPECT_EQ(OriginFile(), base);
}

TEST_F(HomeProgram, ServesHTTPSWithHTTP2AndRefusesBadCertificates) {
  const std::string certs = dir_ / "certs";
  fs::create_directories(certs + "/good");
  fs::create_directories(certs + "/expired");
  fs::create_directories(certs + "/other");
  // Each bad certificate breaks one rule: `expired` has the right name but a past validity,
  // `other` is in date but for another name. Both must give the same message.
  auto good = testutil::MakeHomeCert(certs + "/good", "DNS:home.test", "20200101000000Z", "20991231000000Z");
  auto expired = testutil::MakeHomeCert(certs + "/expired", "DNS:home.test", "20200101000000Z", "20200102000000Z");
  auto other = testutil::MakeHomeCert(certs + "/other", "DNS:other.test", "20200101000000Z", "20991231000000Z");
  const std::string origin = "https://home.test:9916";
  for (const auto* bad : {&expired, &other}) {
    auto r = Za({"home", "serve", "--listen", "10.64.1.2:9916", "--origin", origin, "--tls-cert", bad->cert,
                 "--tls-key", bad->key});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "za: TLS certificate is expired or does not match the private origin\n");
  }
  auto plain = Za({"home", "serve", "--listen", "10.64.1.2:9916", "--tls-cert", good.cert});
  EXPECT_EQ(plain.status, 5);
  EXPECT_EQ(plain.err, "za: TLS certificate options require an HTTPS origin\n");
  EXPECT_FALSE(fs::exists(home_ + "/.zanthera/files/home-origin"));

  // The certificate is self-signed, so it serves as its own trust root. --resolve maps the name to
  // the address without DNS, while curl still checks the certificate against home.test.
  const std::vector<std::string> tls = {"--cacert", good.cert, "--resolve", "home.test:9916:10.64.1.2"};
  std::vector<std::string> probe = {"curl"};
  probe.insert(probe.end(), tls.begin(), tls.end());
  probe.push_back(origin + "/healthz");
  auto serve =
      Serve({"--listen", "10.64.1.2:9916", "--origin", origin, "--tls-cert", good.cert, "--tls-key", good.key}, probe);
  ASSERT_TRUE(serve);
  std::vector<std::string> head = {"--http2"};
  head.insert(head.end(), tls.begin(), tls.end());
  head.insert(head.end(), {"-sI", origin + "/home/zh-CN.json"});
  std::string h = Curl(head);
  // HTTP/2 sends header names in lower case, which is why the searches below are written that way.
  EXPECT_TRUE(h.starts_with("HTTP/2 200")) << h;
  EXPECT_NE(h.find(std::string("content-security-policy: ") + kCSP), std::string::npos) << h;
  EXPECT_NE(h.find("content-type: application/json; charset=utf-8"), std::string::npos) << h;

  // Security level 0 lets the client offer TLS 1.1, which newer OpenSSL releases otherwise hold
  // back. The handshake then fails because of the server's TLS 1.2 minimum and not the client's
  // own settings.
  auto s_client = ns_->Run({"openssl", "s_client", "-connect", "10.64.1.2:9916", "-servername", "home.test", "-tls1_1",
                            "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_FALSE(s_client);
  auto* f = s_client.error().Find<core::ProcessFailure>();
  ASSERT_NE(f, nullptr);
  // The text names the protocol version alert, which tells this refusal from a failed connection
  // or a cipher mismatch.
  EXPECT_NE(f->output.find("protocol version"), std::string::npos) << f->output;

  ::kill(serve->Pid(), SIGTERM);
  EXPECT_EQ(serve->Wait(20s), 0) << serve->Output();
  EXPECT_EQ(OriginFile(), origin);
}

// Without --listen the overlay address comes from the local agent: a fake
// one on a socket bound over /run/zanthera in a mount namespace of the
// server's own.
TEST_F(HomeProgram, ListensOnTheOverlayAddressTheAgentReports) {
  if (core::LookPath("unshare").empty()) ZA_SKIP_MISSING() << "needs unshare (util-linux)";
  auto agent = fakeagent::FakeAgent::Start();
  agent::v1::GetStatusResponse status;
  status.set_overlay_ip("10.64.1.2");
  agent->On(std::string(agentv1connect::kLocalServiceGetStatusProcedure), fakeagent::Reply::Message(status));
  // The whole directory is bound over /run/zanthera, so the socket appears there under its own
  // file name.
  const std::string agent_dir = fs::path(agent->SocketPath()).parent_path().string();
  // After the script, `sh -c` takes the next argument as $0, here the agent's directory, and the
  // rest as "$@", the server's command line. Private propagation keeps the mounts out of the
  // namespace the test runs in. The final exec replaces the shell, so no shell stands between the
  // test and the server when SIGTERM is sent.
  std::vector<std::string> argv = {
      "unshare",
      "-m",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mount -t tmpfs tmpfs /run && mkdir -p /run/zanthera && mount --bind \"$0\" /run/zanthera && exec \"$@\"",
      agent_dir};
  auto env = Env();
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"home", "serve"});
  auto serve = ns_->Start(argv, dir_ / "serve.log");
  ASSERT_TRUE(serve) << serve.error().Message();
  const std::string base = "http://10.64.1.2:9916";
  bool up = false;
  // The same polling as in Serve, repeated here because Serve builds its own command line and has
  // no place for the unshare wrapper.
  for (int i = 0; i < 200 && !up; ++i) {
    up = static_cast<bool>(ns_->Run({"curl", "-s", "-o", "/dev/null", "--max-time", "2", base + "/"}));
    if (!up && !(*serve)->Running()) break;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << (*serve)->Output();
  // Both parts of the default show here: the reported address and port 9916.
  EXPECT_EQ(OriginFile(), base);
  // The agent is asked once, at start; answering the probe did not lead to another call.
  EXPECT_EQ(agent->Requests(agentv1connect::kLocalServiceGetStatusProcedure).size(), 1u);
  ::kill((*serve)->Pid(), SIGTERM);
  EXPECT_EQ((*serve)->Wait(20s), 0) << (*serve)->Output();
}

}  // namespace
}  // namespace zanthera::cmd
