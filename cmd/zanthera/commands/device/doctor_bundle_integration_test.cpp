// The diagnostic snapshot on a machine of its own: the test process enters
// a network namespace whose only links are these, and no daemon runs there
// (127.0.0.1:9918 is free):
//
//   lo      127.0.0.1/8
//   lan0    203.0.113.7/24 100.64.0.2/10   (a public and a shared-space address;
//   lan0p   its veth peer, for want of a dummy link in every kernel)
//   fakecontrol on 127.0.0.1 (the reports)
//
// The state directory holds secrets made by real tools: session tokens from
// `openssl rand`, and in connect.log a `wg genkey` key, an `openssl genpkey`
// PEM, a JWT, a URL with a password, an e-mail and addresses.
//
// The engine probe goes through the egress peers' namespace:
//
//   bundleEngineProbeVia ──► tinyproxy :3128 ──CONNECT──► microsocks :1080 (the Worker's egress)
//                                        └───────GET────► nginx :80 (the IP echo)

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/doctor_bundle.h"
#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "core/json.h"
#include "core/process.h"
#include "core/timestamp.h"
#include "device/bundle/file_window.h"
#include "device/doctor/egress_peers_test.h"
#include "device/session/session.h"
#include "device/tunnel/control/identity.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
const std::string kReport(zantherav1connect::kDeviceServiceSubmitDiagnosticReportProcedure);

std::string Tool(const std::vector<std::string>& argv) {
  auto out = core::RunCombinedOutput(core::Background(), core::Command{.argv = argv});
  return out ? std::string(core::TrimSpace(*out)) : std::string();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text of one section (to the next heading).
std::string SectionOf(const std::string& text, const std::string& title) {
  const std::string heading = "\n==== " + title + " ====\n";
  const size_t at = text.find(heading);
  if (at == std::string::npos) return "";
  const size_t from = at + heading.size();
  const size_t next = text.find("\n==== ", from);
  return text.substr(from, next == std::string::npos ? std::string::npos : next - from);
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    for (const char* p : {"openssl", "wg", "setpriv", "ip"}) {
      ASSERT_FALSE(core::LookPath(p).empty()) << p << " is not installed";
    }
    auto ns = netns::Namespace::Create();
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
    ns_ = std::move(*ns);
    for (const auto& argv :
         std::vector<std::vector<std::string>>{{"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"},
                                               {"ip", "addr", "add", "203.0.113.7/24", "dev", "lan0"},
                                               {"ip", "addr", "add", "100.64.0.2/10", "dev", "lan0"},
                                               {"ip", "link", "set", "lan0p", "up"},
                                               {"ip", "link", "set", "lan0", "up"}}) {
      auto r = ns_->Run(argv);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
    int fd = ::open(("/var/run/netns/" + ns_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0);
    ::close(fd);
    cp_ = fakecontrol::Server::StartHTTP();

    // Every user may walk to the home; the state directory is private.
    ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
    home_ = root_ / "home";
    state_ = home_ + "/.zanthera";
    work_ = root_ / "work";
    for (const auto& d : {home_, state_, work_}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
    SeedSecrets();
  }

  void SeedSecrets() {
    const std::string access = Tool({"openssl", "rand", "-base64", "48"});
    const std::string refresh = Tool({"openssl", "rand", "-base64", "48"});
    const std::string wg_key = Tool({"wg", "genkey"});
    ASSERT_EQ(access.size(), 64u);
    ASSERT_EQ(wg_key.size(), 44u);
    testsupport::WriteAll(root_ / "key.pem", "");
    ASSERT_FALSE(Tool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", root_ / "key.pem"}) == "error");
    const std::string pem = std::string(core::TrimSpace(testsupport::ReadAll(root_ / "key.pem")));
    ASSERT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << pem;
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2N0XzAxIn0.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg";
    secrets_ = {access,        refresh,      wg_key, pem, jwt, "https://u:p@h/", "alice.smith@example.org",
                "203.0.113.7", "2001:db8::5"};

    clientsession::Session s{.ControlURL = cp_->BaseURL(),
                             .Email = "alice.smith@example.org",
                             .AccessToken = access,
                             .RefreshToken = refresh};
    s.AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600;
    testsupport::WriteAll(state_ + "/session.json", clientsession::EncodeSession(s));
    ::chmod((state_ + "/session.json").c_str(), 0600);
    testsupport::WriteAll(state_ + "/connect.log", "tunnel up with key " + wg_key + "\n" + pem + "\n" + "auth " + jwt +
                                                       "\nfetch https://u:p@h/ failed for alice.smith@example.org\n"
                                                       "peer 203.0.113.7 and [2001:db8::5] via 192.168.1.20\n");
    ::chmod((state_ + "/connect.log").c_str(), 0600);
  }

  // What the process running as `uid` may enter and write.
  void GiveTo(const std::string& path, uid_t uid) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
    }
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  }

  void ExpectScrubbed(const std::string& content) {
    for (const auto& s : secrets_) EXPECT_FALSE(Has(content, s)) << "leaked: " << s;
    EXPECT_TRUE(Has(content, "via 192.168.1.20\n")) << content;
    EXPECT_TRUE(Has(content, "peer 203.0.**.7 and [2001:db8::**]")) << content;
  }

  std::unique_ptr<netns::Namespace> ns_;
  std::unique_ptr<fakecontrol::Server> cp_;
  testsupport::TempDir root_;
  std::string home_, state_, work_;
  std::vector<std::string> secrets_;
};

TEST_F(Snapshot, BundleOfADeviceWhoseDaemonIsDown) {
  ASSERT_EQ(::chdir(work_.c_str()), 0);
  testsupport::ScopedEnv env({{"HOME", home_}, {"TMPDIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  auto r = testutil::RunInProcess({"doctor", "--bundle", "--state", state_});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("bundle written: " + work_ + "/zanthera-diagnostics-")) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "\ncredentials, browsing hostnames, account identity, and public addresses are redacted; "
                  "explicitly disclosed enhanced route hops remain exact\n"));
  const std::string path = r.out.substr(16, r.out.find('\n') - 16);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string content = testsupport::ReadAll(path);

  EXPECT_TRUE(content.starts_with("zanthera diagnostic bundle\nversion   ")) << content;
  EXPECT_TRUE(Has(SectionOf(content, "engine egress probe"), "proxy 127.0.0.1:9918: not listening (")) << content;
  EXPECT_EQ(SectionOf(content, "recent real proxy flows"), "no live daemon proxy-flow summary\n");
  EXPECT_EQ(SectionOf(content, "proxy flows by hour — last 24 hours"), "no hourly proxy-flow history retained yet\n");
  EXPECT_EQ(SectionOf(content, "enhanced network diagnostics — latest 24 hours"),
            "no recent enhanced diagnostic run\n");
  EXPECT_TRUE(Has(SectionOf(content, "status"), "\"schema\": \"zanthera.cli.device-status/v1\"")) << content;
  // The doctor fails (no device, no daemon) and the bundle is still made.
  const std::string doctor = SectionOf(content, "doctor");
  EXPECT_TRUE(Has(doctor, "FAIL ")) << doctor;
  EXPECT_TRUE(doctor.ends_with("healthy: false\n")) << doctor;
  // The interface list: the public address masked there, the shared-space
  // one by the final scrubbing.
  const std::string network = SectionOf(content, "network and proxy");
  EXPECT_TRUE(
      Has(network, "  lan0         mtu 1500  up|broadcast|multicast|running 203.0.**.7/24 100.64.**.2/10 fe80::"))
      << network;
  EXPECT_TRUE(Has(network, "127.0.0.1/8")) << network;
  EXPECT_TRUE(Has(SectionOf(content, "connect.log — last 24 hours"), "tunnel up with key ")) << content;
  // No desktop shell ever logged here.
  EXPECT_TRUE(SectionOf(content, "desktop shell log — last 24 hours").starts_with("(no log: ")) << content;
  ExpectScrubbed(content);

  // The machine-readable form says the same.
  auto json = testutil::RunInProcess({"--json", "doctor", "--bundle", "--state", state_});
  ASSERT_EQ(json.status, 0) << json.err;
  auto parsed = core::ParseJSON(json.out);
  ASSERT_TRUE(parsed.has_value()) << json.out;
  EXPECT_EQ((*parsed)["schema"], "zanthera.cli.doctor.bundle/v1");
  EXPECT_EQ((*parsed)["data"]["healthy"], false);
  EXPECT_TRUE(std::string((*parsed)["data"]["path"]).starts_with(work_ + "/")) << json.out;
}

// Secrets the scrubber once let through, planted in boot.log,
// connect.log.old and the environment, and an RSA key of `openssl genpkey`
// in boot.log whose block the 32 KiB window cuts: none is found in the bundle.
TEST_F(Snapshot, PlantedSecretsInLogsAndEnvironmentLeaveNoTrace) {
  ASSERT_FALSE(Tool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                     root_ / "rsa.pem"}) == "error");
  const std::string rsa = testsupport::ReadAll(root_ / "rsa.pem");
  ASSERT_TRUE(rsa.starts_with("-----BEGIN PRIVATE KEY-----")) << rsa;
  std::vector<std::string> rsa_lines;
  for (size_t pos = 0, nl; (nl = rsa.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    rsa_lines.push_back(rsa.substr(pos, nl - pos));
  }
  const std::string token = Tool({"openssl", "rand", "-base64", "60"});
  std::string unpadded;
  for (char c : token) {
    if (c != '=' && c != '\n' && c != '+' && c != '/') unpadded += c;
  }
  unpadded = unpadded.substr(0, 44);
  const std::vector<std::string> planted = {
      "HTTP_PROXY=user:pass@10.9.9.9:3128",
      "fetch https://alice:pw@files.example.com/cb?code=SECRET0417 failed",
      "carrier_password=CarrierPw0417 wg_private_key=WgKey0417 ZANTHERA_API_TOKEN=ApiTok0417",
      "session " + unpadded,
      "Cookie: sid=CookieVal0417; theme=dark",
      "Proxy-Authorization: Basic dXNlcjpwdzA0MTc=",
  };
  const std::vector<std::string> leaks = {"user:pass",  "alice:pw", "SECRET0417",    "CarrierPw0417",   "WgKey0417",
                                          "ApiTok0417", unpadded,   "CookieVal0417", "dXNlcjpwdzA0MTc="};
  const std::string stamp = core::FormatLogStamp(core::WallNow() - 1min);
  std::string lines;
  for (const auto& p : planted) lines += stamp + " " + p + "\n";
  // boot.log: the key, then enough newer lines that the window starts in
  // the key's lower half.
  std::string after;
  for (int i = 0; after.size() < clientbundle::kWindowBudget - rsa.size() / 3; ++i) {
    after += fmt::format("{} boot filler {}\n", stamp, i);
  }
  testsupport::WriteAll(state_ + "/boot.log", stamp + " loaded\n" + rsa + after + lines);
  testsupport::WriteAll(state_ + "/connect.log.old", lines);
  ASSERT_EQ(::chdir(work_.c_str()), 0);
  testsupport::ScopedEnv env({{"HOME", home_},
                              {"TMPDIR", std::nullopt},
                              {"HTTP_PROXY", "user:pass@10.9.9.9:3128"},
                              {"https_proxy", "https://alice:pw@files.example.com/cb?code=SECRET0417"}});
  auto r = testutil::RunInProcess({"doctor", "--bundle", "--state", state_});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string path = r.out.substr(16, r.out.find('\n') - 16);
  const std::string content = testsupport::ReadAll(path);
  ASSERT_TRUE(Has(SectionOf(content, "boot.log — last 24 hours"), "boot filler")) << content;
  ASSERT_TRUE(Has(SectionOf(content, "network and proxy"), "env HTTP_PROXY=")) << content;
  for (const auto& s : leaks) EXPECT_FALSE(Has(content, s)) << "leaked: " << s;
  // No line of the key: those above the cut are older than the window's
  // budget, those below it are the half that used to leak.
  for (size_t i = 0; i < rsa_lines.size(); ++i) {
    EXPECT_FALSE(Has(content, rsa_lines[i])) << "leaked key line " << i;
  }
  EXPECT_FALSE(Has(content, "END PRIVATE KEY")) << content;
  ExpectScrubbed(content);
}

TEST_F(Snapshot, BundleGoesToTMPDIRNeverTheStateDirectory) {
  const std::string tmp = root_ / "tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  {
    // Run from inside the state directory.
    ASSERT_EQ(::chdir(state_.c_str()), 0);
    testsupport::ScopedEnv env({{"HOME", home_}, {"TMPDIR", tmp}});
    auto r = testutil::RunInProcess({"doctor", "--bundle", "--state", state_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("bundle written: " + tmp + "/zanthera-diagnostics-")) << r.out;
    for (const auto& e : std::filesystem::directory_iterator(state_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("zanthera-diagnostics-")) << e.path();
    }
  }

  // A user in a directory it may not write: the bundle lands in its TMPDIR.
  GiveTo(home_, kNobody);
  GiveTo(tmp, kNobody);
  const std::string locked = root_ / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  core::SpawnSpec spec{.path = "/usr/bin/setpriv",
                       .argv = {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--",
                                ZANTHERA_BINARY, "doctor", "--bundle", "--state", state_},
                       .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_, "TMPDIR=" + tmp},
                       .dir = locked};
  testsupport::TempDir io;
  int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  spec.stdout_fd = out;
  spec.stderr_fd = err;
  auto pid = core::SpawnProcess(spec);
  ::close(out);
  ::close(err);
  ASSERT_TRUE(pid.has_value());
  int status = 0;
  ::waitpid(*pid, &status, 0);
  const std::string said = testsupport::ReadAll(io / "out");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said << testsupport::ReadAll(io / "err");
  ASSERT_TRUE(said.starts_with("bundle written: " + tmp + "/zanthera-diagnostics-")) << said;
  EXPECT_TRUE(std::filesystem::is_empty(locked));
  const std::string path = said.substr(16, said.find('\n') - 16);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ExpectScrubbed(testsupport::ReadAll(path));
}

class Report : public Snapshot {
 protected:
  void SetUp() override {
    Snapshot::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto id = zantheraclient::LoadOrCreate(state_);
    ASSERT_TRUE(id.has_value());
    id->WorkerID = "dev_01J9Z3NDEKTSV4RRFFQ69G5FAV";
    ASSERT_TRUE(id->Save(state_).has_value());
    v1::SubmitDiagnosticReportResponse answer;
    answer.set_report_id("diag_01J9Z3NDEKTSV4RRFFQ69G5FAW");
    answer.set_received_unix(1760000000);
    answer.set_expires_unix(1761209600);
    cp_->On(kReport, fakecontrol::Reply::Message(answer));
  }

  v1::SubmitDiagnosticReportRequest Sent() {
    auto sent = cp_->Requests(kReport);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer " + secrets_[0]);
    return sent[0].Decode<v1::SubmitDiagnosticReportRequest>();
  }
};

TEST_F(Report, SendsTheSnapshotAtOnce) {
  testsupport::ScopedEnv env({{"HOME", home_}});
  const int64_t before = core::UnixMillis(core::WallNow());
  auto r = testutil::RunInProcess({"--json", "doctor", "--report", "--state", state_});
  ASSERT_EQ(r.status, 0) << r.err;
  auto parsed = core::ParseJSON(r.out);
  ASSERT_TRUE(parsed.has_value()) << r.out;
  EXPECT_EQ((*parsed)["schema"], "zanthera.cli.doctor.report/v1");
  EXPECT_EQ((*parsed)["data"], core::ordered_json({{"report_id", "diag_01J9Z3NDEKTSV4RRFFQ69G5FAW"},
                                                   {"received_unix", 1760000000},
                                                   {"expires_unix", 1761209600},
                                                   {"healthy", false}}));
  auto req = Sent();
  EXPECT_EQ(req.device_id(), "dev_01J9Z3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(req.platform(), "linux/amd64");
  EXPECT_FALSE(req.client_version().empty());
  EXPECT_EQ(req.disclosure_version(), "zanthera-diagnostic-snapshot/v1");
  EXPECT_GE(req.collected_unix_ms(), before);
  EXPECT_TRUE(req.bundle().starts_with("zanthera diagnostic bundle\n"));
  EXPECT_TRUE(Has(req.bundle(), "\n==== desktop shell rotated log — last 24 hours ====\n"));
  ExpectScrubbed(req.bundle());

  // The text form.
  cp_->ClearRequests();
  auto text = testutil::RunInProcess({"doctor", "--report", "--state", state_});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "diagnostic snapshot sent — reference diag_01J9Z3NDEKTSV4RRFFQ69G5FAW\n"
            "Zanthera uses it only to correlate client and service behavior; it expires automatically after 14 "
            "days\n");
}

TEST_F(Report, DisclosedRouteTracesTravelExact) {
  testsupport::ScopedEnv env({{"HOME", home_}});
  testsupport::WriteAll(state_ + "/enhanced-diagnostic.json", R"({
  "schema": "zanthera.enhanced-diagnostics/v1",
  "started_unix_ms": 1760000000000,
  "completed_unix_ms": 1760000060000,
  "platform": "linux/amd64",
  "results": [],
  "route_traces": [
    {"target_ip": "198.51.100.5", "tool": "traceroute", "status": "reached", "reached": true,
     "hops": [{"index": 1, "addresses": ["192.168.1.1"], "rtt_ms": [0.4]},
              {"index": 2, "addresses": ["198.51.100.5"], "rtt_ms": [11.5]}]}
  ]
}
)");
  auto r = testutil::RunInProcess({"doctor", "--report", "--state", state_});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = Sent();
  EXPECT_EQ(req.disclosure_version(), "zanthera-diagnostic-snapshot/v2-route-traces");
  const std::string& bundle = req.bundle();
  const std::string enhanced = SectionOf(bundle, "enhanced network diagnostics — latest 24 hours");
  EXPECT_TRUE(Has(enhanced, "\"started_unix_ms\": 1760000000000,")) << enhanced;
  EXPECT_FALSE(Has(enhanced, "route_traces")) << enhanced;
  const size_t hops = bundle.find("\n==== enhanced route traces — exact public hops ====\n");
  ASSERT_NE(hops, std::string::npos) << bundle;
  EXPECT_GT(hops, bundle.find("\n==== desktop shell rotated log — last 24 hours ====\n"));
  const std::string tail = bundle.substr(hops);
  EXPECT_TRUE(Has(tail, "\"target_ip\": \"198.51.100.5\"")) << tail;
  EXPECT_TRUE(Has(tail, "\"private\"")) << tail;
}

TEST_F(Report, AFailedStatusLeavesTheDeviceUnnamed) {
  testsupport::ScopedEnv env({{"HOME", home_}});
  int collected = 0;
  core::ScopedOverride status(detail::SnapshotStatus,
                              [&](const core::Context&, std::string_view) -> core::Result<deviceStatusView> {
                                ++collected;
                                return core::Fail("status source unavailable");
                              });
  auto r = testutil::RunInProcess({"doctor", "--report", "--state", state_});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = Sent();
  EXPECT_EQ(req.device_id(), "");
  EXPECT_EQ(SectionOf(req.bundle(), "status"), "status failed: status source unavailable\n");

  // Without a session the store's error comes after the collection, and
  // nothing is sent.
  cp_->ClearRequests();
  ASSERT_EQ(::unlink((state_ + "/session.json").c_str()), 0);
  collected = 0;
  auto none = testutil::RunInProcess({"doctor", "--report", "--state", state_});
  EXPECT_EQ(none.status, 3) << none.err;
  EXPECT_TRUE(Has(none.err, "this device is not logged in")) << none.err;
  EXPECT_EQ(collected, 1);
  EXPECT_EQ(cp_->RequestCount(), 0u);
}

// Root acting for a user reads the user's logs as that user: a link, a
// hard link or a root-only file placed where a log is expected gives the
// notice in its place, never the file.
TEST_F(Snapshot, LogsAreReadAsTheUserTheyBelongTo) {
  const std::string secret = "DECOY-ROOT-ONLY-7f3a91";
  const std::string vault = root_ / "vault";  // root's, closed to others
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  testsupport::WriteAll(vault + "/decoy", secret + "\n");
  ASSERT_EQ(::chmod((vault + "/decoy").c_str(), 0600), 0);
  const std::string logs = home_ + "/.local/share/com.zanthera.desktop/logs";
  std::filesystem::create_directories(logs);
  GiveTo(home_, kNobody);

  // In the state directory: a link, a hard link, and a hard link whose
  // original is gone (one link left, still root's).
  ASSERT_EQ(::symlink((vault + "/decoy").c_str(), (state_ + "/boot.log").c_str()), 0);
  ASSERT_EQ(::link((vault + "/decoy").c_str(), (state_ + "/boot.log.old").c_str()), 0);
  testsupport::WriteAll(vault + "/orphan", secret + "\n");
  ASSERT_EQ(::chmod((vault + "/orphan").c_str(), 0600), 0);
  ASSERT_EQ(::link((vault + "/orphan").c_str(), (state_ + "/connect.log.old").c_str()), 0);
  ASSERT_EQ(::unlink((vault + "/orphan").c_str()), 0);
  // In the desktop shell's tree: a link at the log itself.
  ASSERT_EQ(::symlink((vault + "/decoy").c_str(), (logs + "/zanthera-shell.log").c_str()), 0);
  // The user's own log is read as ever.
  ASSERT_EQ(::chown((state_ + "/connect.log").c_str(), kNobody, kNobody), 0);

  testsupport::ScopedEnv env(
      {{"HOME", "/root"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"SUDO_USER", "nobody"}});
  auto snap = collectDeviceDiagnosticSnapshot(core::Background(), state_, "za0");
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  const std::string& content = snap->Content;
  EXPECT_FALSE(Has(content, secret)) << content;
  for (const char* title : {"boot.log — last 24 hours", "boot.log.old — last 24 hours",
                            "connect.log.old — last 24 hours", "desktop shell log — last 24 hours"}) {
    EXPECT_TRUE(SectionOf(content, title).starts_with("(no log: ")) << title << ": " << SectionOf(content, title);
  }
  EXPECT_TRUE(Has(SectionOf(content, "connect.log — last 24 hours"), "tunnel up with key ")) << content;

  // A directory above the log swapped for a link to root's own tree.
  std::filesystem::remove_all(home_ + "/.local/share/com.zanthera.desktop");
  std::filesystem::create_directories(vault + "/app/logs");
  testsupport::WriteAll(vault + "/app/logs/zanthera-shell.log", secret + "\n");
  ASSERT_EQ(::symlink((vault + "/app").c_str(), (home_ + "/.local/share/com.zanthera.desktop").c_str()), 0);
  auto swapped = collectDeviceDiagnosticSnapshot(core::Background(), state_, "za0");
  ASSERT_TRUE(swapped.has_value());
  EXPECT_FALSE(Has(swapped->Content, secret));
  EXPECT_TRUE(SectionOf(swapped->Content, "desktop shell log — last 24 hours").starts_with("(no log: "))
      << swapped->Content;
}

TEST(BundleEngineProbe, GoesThroughTheProxyToTheWorkerEgress) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
  clientdoctor::testsupport::EgressPeers peers;
  ASSERT_TRUE(peers.Setup()) << peers.error;
  core::ScopedOverride echo(clientdoctor::OutboundEchoHost, [] { return std::string("127.0.0.1"); });
  clientdoctor::DocumentGetter doc = [] { return clientdoctor::testsupport::EgressPeers::EgressDocument(); };
  auto probe = [&](const clientdoctor::DocumentGetter& d, const std::string& proxy) {
    std::string text;
    bundleEngineProbeVia(core::Background(), core::StringOutput(&text), proxy, d);
    return text;
  };

  const std::string ok = probe(doc, peers.Proxy());
  EXPECT_TRUE(ok.starts_with("proxy 127.0.0.1:3128: listening\nCONNECT 127.0.0.1:1080 via proxy: ok (")) << ok;
  EXPECT_TRUE(ok.ends_with("s)\nexit address: 127.0.**.1\n")) << ok;

  const std::string skipped =
      probe([] { return clientdoctor::Document{.Why = "this device is not registered"}; }, peers.Proxy());
  EXPECT_TRUE(skipped.starts_with("proxy 127.0.0.1:3128: listening\nworker egress probe skipped: ")) << skipped;

  peers.Stop(clientdoctor::testsupport::EgressPeers::kSocks);
  peers.Stop(clientdoctor::testsupport::EgressPeers::kEcho);
  const std::string failed = probe(doc, peers.Proxy());
  EXPECT_TRUE(failed.starts_with("proxy 127.0.0.1:3128: listening\nCONNECT 127.0.0.1:1080 via proxy: FAILED after "))
      << failed;
  EXPECT_TRUE(Has(failed, "\nexit address: unavailable (")) << failed;

  peers.Stop(clientdoctor::testsupport::EgressPeers::kProxy);
  const std::string down = probe(doc, peers.Proxy());
  EXPECT_TRUE(down.starts_with("proxy 127.0.0.1:3128: not listening (")) << down;
  EXPECT_EQ(down.find('\n'), down.size() - 1) << down;
}

}  // namespace
}  // namespace zanthera::cmd
