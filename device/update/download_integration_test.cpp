// The verified download against real servers: nginx-light over TLS with a
// test CA (it answers ranges with 206, an offset at the end with 416
// "bytes */N", ignores Range where max_ranges is 0 and fails where told to),
// a second nginx server block as a mirror, and a python3 server that closes
// the connection early. Every server listens on loopback ports the test
// picks.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/hex.h"
#include "core/process.h"
#include "device/update/clientupdate.h"
#include "device/update/release_net_test.h"
#include "device/update/release_signer_test.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::clientupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::WriteAll;

constexpr char kArtifact[] = "zanthera-linux-amd64";
constexpr char kVersion[] = "1.2.3";

std::string Pattern(size_t n, char seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// Two nginx server blocks (a primary and a mirror) over TLS, each serving its
// own root, with access logs the tests count requests in.
class ReleaseServers {
 public:
  bool Start(std::string& why) {
    for (const char* p : {"nginx", "openssl", "python3"}) {
      if (core::LookPath(p).empty()) {
        why = std::string(p) + " is not installed";
        return false;
      }
    }
    const std::string d = dir_.Path();
    if (!Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                  "-subj", "/CN=release test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"},
                 why) ||
        !Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                  "/CN=127.0.0.1", "-keyout", d + "/srv.key", "-out", d + "/srv.csr"},
                 why)) {
      return false;
    }
    WriteAll(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    if (!Openssl({"x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                  "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", d + "/srv.pem"},
                 why)) {
      return false;
    }
    for (auto* root : {&primary_root, &mirror_root}) fs::create_directories(*root);
    primary_port = testutil::FreeLoopbackPort();
    mirror_port = testutil::FreeLoopbackPort();
    const std::string block = R"(
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {d}/srv.pem;
    ssl_certificate_key {d}/srv.key;
    root {root};
    access_log {d}/{name}.log plain;
    location /norange/ {{ max_ranges 0; }}
    location /busy/ {{ return 503; }}
    location /badrange/ {{ add_header Content-Range "bytes 0-1999/2000" always; return 206 "x"; }}
    location /slow/ {{ limit_rate 64k; }}
  }})";
    std::string conf = fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  log_format plain '$request_uri $status $http_range $body_bytes_sent';
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  default_type application/octet-stream;
)",
                                   d);
    conf += fmt::format(fmt::runtime(block), fmt::arg("port", primary_port), fmt::arg("d", d),
                        fmt::arg("root", primary_root), fmt::arg("name", "primary"));
    conf += fmt::format(fmt::runtime(block), fmt::arg("port", mirror_port), fmt::arg("d", d),
                        fmt::arg("root", mirror_root), fmt::arg("name", "mirror"));
    conf += "\n}\n";
    WriteAll(d + "/nginx.conf", conf);
    core::SpawnSpec spec;
    spec.path = core::LookPath("nginx");
    spec.argv = {"nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"};
    auto pid = core::SpawnProcess(spec);
    if (!pid) {
      why = pid.error().Message();
      return false;
    }
    nginx_ = *pid;
    if (!testsupport::WaitFor(
            [&] { return testutil::LoopbackPortOpen(primary_port) && testutil::LoopbackPortOpen(mirror_port); })) {
      why = "nginx did not start: " + ReadAll(d + "/nginx-error.log");
      return false;
    }
    return true;
  }

  ~ReleaseServers() {
    for (pid_t p : {nginx_, python_}) {
      if (p <= 0) continue;
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  // A python3 server that declares Content-Length 2000 for every GET and
  // closes after 1000 bytes.
  bool StartShortServer(std::string& why) {
    short_port = testutil::FreeLoopbackPort();
    const std::string script = fmt::format(R"(
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", {})); s.listen(8)
while True:
    c, _ = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        part = c.recv(4096)
        if not part: break
        data += part
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n" + b"a" * 1000)
    c.close()
)",
                                           short_port);
    WriteAll(dir_ / "short.py", script);
    core::SpawnSpec spec;
    spec.path = core::LookPath("python3");
    spec.argv = {"python3", dir_ / "short.py"};
    auto pid = core::SpawnProcess(spec);
    if (!pid) {
      why = pid.error().Message();
      return false;
    }
    python_ = *pid;
    return testsupport::WaitFor([&] { return testutil::LoopbackPortOpen(short_port); });
  }

  std::string CA() const { return dir_ / "ca.pem"; }
  std::string Primary() const { return fmt::format("https://127.0.0.1:{}", primary_port); }
  std::string Mirror() const { return fmt::format("https://127.0.0.1:{}", mirror_port); }

  // The access log lines of one server block ("<uri> <status> <range> <bytes>").
  std::vector<std::string> Log(const std::string& name) const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / (name + ".log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void ClearLogs() const {
    // nginx keeps the file open and appends: truncating is enough.
    for (const char* n : {"primary", "mirror"}) ::truncate((dir_ / (std::string(n) + ".log")).c_str(), 0);
  }

  int primary_port = 0, mirror_port = 0, short_port = 0;
  testsupport::TempDir dir_;
  std::string primary_root = dir_ / "primary";
  std::string mirror_root = dir_ / "mirror";

 private:
  static bool Openssl(std::vector<std::string> args, std::string& why) {
    args.insert(args.begin(), "openssl");
    auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = args});
    if (!r) why = r.error().Message();
    return r.has_value();
  }

  pid_t nginx_ = 0, python_ = 0;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!servers_.Start(why)) ZA_SKIP_MISSING() << why;
  }

  // Publishes `bytes` under `dir` of a root as the versioned artifact path.
  static void Publish(const std::string& root, const std::string& dir, const std::string& bytes) {
    fs::create_directories(root + "/" + dir);
    WriteAll(root + "/" + dir + "/" + kArtifact, bytes);
  }

  Manifest ManifestFor(const std::string& bytes) const {
    return Manifest{.version = kVersion, .sha256 = {{kArtifact, testutil::Sha256Hex(bytes)}}};
  }

  std::string PartPath(const Manifest& m) const {
    return cache_ / (std::string(kArtifact) + "-" + m.sha256.at(kArtifact) + ".part");
  }

  core::Result<std::string> Download(const Manifest& m, const std::vector<std::string>& bases,
                                     std::string* warned = nullptr, const core::Context& ctx = core::Background()) {
    std::string sink;
    return DownloadVerifiedArtifact(ctx, m, kArtifact, bases.front(), core::StringOutput(warned ? warned : &sink),
                                    bases);
  }

  size_t Count(const std::string& server, const std::string& uri_part) const {
    size_t n = 0;
    for (const auto& line : servers_.Log(server)) n += line.find(uri_part) != std::string::npos;
    return n;
  }

  ReleaseServers servers_;
  testsupport::TempDir cache_;
  testsupport::ScopedEnv env_{{{"ZANTHERA_UPDATE_CACHE_DIR", cache_.Path()}}};
  core::ScopedOverride<http::StreamGet()> client_{NewArtifactClient, [this] {
                                                    auto options = ArtifactClientOptions();
                                                    options.ca_file = servers_.CA();
                                                    return http::NewCurlStreamGet(options);
                                                  }};
};

// A part file resumes with 206 when the range fits, restarts on 200, is
// returned on 416 for its own length, and is never trusted on a range that
// does not start at its end.
TEST_F(DownloadTest, ResumesRestartsAndCompletesFromThePartFile) {
  const std::string bytes = Pattern(2000);
  const Manifest m = ManifestFor(bytes);
  struct Case {
    const char* name;
    std::string dir;       // where the artifact is published on the primary
    std::string part;      // the part file before the download
    std::string want_log;  // the first request's "<status> <range> <bytes sent>"
  };
  const std::string versioned = std::string("cli/") + kVersion;
  const Case cases[] = {
      {"resume with 206", versioned, bytes.substr(0, 1000), "206 bytes=1000- 1000"},
      {"server ignores Range", "norange/cli/" + std::string(kVersion), bytes.substr(0, 1000) + "zz",
       "200 bytes=1002- 2000"},
      {"complete part and 416", versioned, bytes, "416 bytes=2000-"},
      {"no part file", versioned, "", "200 - 2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(servers_.primary_root);
    Publish(servers_.primary_root, c.dir, bytes);
    servers_.ClearLogs();
    if (!c.part.empty()) WriteAll(PartPath(m), c.part);
    const std::string base = c.dir.starts_with("norange") ? servers_.Primary() + "/norange" : servers_.Primary();
    auto got = Download(m, {base});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(*got == bytes);
    EXPECT_FALSE(fs::exists(PartPath(m)));
    // nginx logs a request once its reply is out, which can be after the
    // client has every byte.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !servers_.Log("primary").empty(); }));
    auto log = servers_.Log("primary");
    EXPECT_NE(log.front().find(c.want_log), std::string::npos) << log.front();
  }
}

TEST_F(DownloadTest, ARangeThatDoesNotStartAtThePartFileIsRefused) {
  const std::string bytes = Pattern(2000);
  const Manifest m = ManifestFor(bytes);
  Publish(servers_.primary_root, "badrange/cli/" + std::string(kVersion), bytes);
  WriteAll(PartPath(m), bytes.substr(0, 1000));
  auto got = Download(m, {servers_.Primary() + "/badrange"});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("invalid Content-Range for offset 1000"), std::string::npos)
      << got.error().Message();
  // Both candidates, five attempts each, and the part file kept as it was.
  // nginx logs a request whose reply was cut off when it notices the close.
  EXPECT_TRUE(testsupport::WaitFor([&] { return Count("primary", "/badrange/") == 10u; }))
      << Count("primary", "/badrange/");
  EXPECT_EQ(ReadAll(PartPath(m)), bytes.substr(0, 1000));
}

TEST_F(DownloadTest, A404IsTriedOnceAndA503FiveTimes) {
  const Manifest m = ManifestFor("never served");
  auto missing = Download(m, {servers_.Primary()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), fmt::format("could not reach the download server: GET {}/{}: 404 Not Found",
                                                   servers_.Primary(), kArtifact));
  // Versioned and flat, once each (nginx logs a cut-off reply when it sees the close).
  EXPECT_TRUE(testsupport::WaitFor([&] { return servers_.Log("primary").size() == 2u; }))
      << servers_.Log("primary").size();

  servers_.ClearLogs();
  auto busy = Download(m, {servers_.Primary() + "/busy"});
  ASSERT_FALSE(busy.has_value());
  EXPECT_NE(busy.error().Message().find(": 503 Service Unavailable"), std::string::npos) << busy.error().Message();
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return Count("primary", "/busy/cli/") == 5u && Count("primary", "/busy/" + std::string(kArtifact)) == 5u;
  })) << Count("primary", "/busy/cli/")
      << " " << Count("primary", "/busy/" + std::string(kArtifact));
}

TEST_F(DownloadTest, AShortBodyIsRetriedAndReported) {
  std::string why;
  ASSERT_TRUE(servers_.StartShortServer(why)) << why;
  const Manifest m = ManifestFor(std::string(2000, 'a'));
  auto got = Download(m, {fmt::format("http://127.0.0.1:{}", servers_.short_port)});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("could not reach the download server: ")) << got.error().Message();
  // What arrived stays for the next run.
  EXPECT_EQ(ReadAll(PartPath(m)), std::string(1000, 'a'));
}

// An artifact over the limit on the versioned path ends the download of
// that release: refused from its announced length, no other candidate (the
// flat path 404s, the mirror serves a good copy) is asked, and the error
// names the limit.
TEST_F(DownloadTest, AnOversizedArtifactIsFinalAndLeavesNoPartFile) {
  fs::create_directories(servers_.primary_root + "/cli/" + kVersion);
  const std::string big = servers_.primary_root + "/cli/" + kVersion + "/" + kArtifact;
  { std::ofstream(big).close(); }
  fs::resize_file(big, kMaxDownloadBytes + 4096);  // sparse: costs no disk
  const std::string bytes = Pattern(3000, 5);
  Publish(servers_.mirror_root, std::string("cli/") + kVersion, bytes);
  const Manifest m = ManifestFor(bytes);
  auto got = Download(m, {servers_.Primary(), servers_.Mirror()});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "release artifact exceeds the 200 MiB download limit; release 1.2.3 cannot be installed, and no other "
            "download server is asked for it");
  EXPECT_EQ(domain::CodeOf(got.error()), domain::kCodePlatform);
  EXPECT_FALSE(fs::exists(PartPath(m)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !servers_.Log("primary").empty(); }));
  const auto log = servers_.Log("primary");
  ASSERT_EQ(log.size(), 1u) << log.back();
  EXPECT_NE(log.front().find("/cli/"), std::string::npos) << log.front();
  // What nginx sent before the close: at most a few socket buffers, far
  // from the artifact.
  const auto sent = std::stoull(log.front().substr(log.front().rfind(' ') + 1));
  EXPECT_LT(sent, uint64_t{16} << 20) << log.front();
  EXPECT_TRUE(servers_.Log("mirror").empty());
}

// A flipped byte on the first server is refused and leaves nothing; the
// mirror's good copy is taken with a warning.
TEST_F(DownloadTest, AFlippedByteIsRefusedAndTheMirrorServes) {
  const std::string bytes = Pattern(5000, 7);
  std::string flipped = bytes;
  flipped[4321] ^= 0x20;
  const std::string versioned = std::string("cli/") + kVersion;
  Publish(servers_.primary_root, versioned, flipped);
  const Manifest m = ManifestFor(bytes);

  auto alone = Download(m, {servers_.Primary()});
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(domain::Find(alone.error())->Msg,
            std::string("downloaded ") + kArtifact + " does not match the signed manifest");
  EXPECT_FALSE(fs::exists(PartPath(m)));

  Publish(servers_.mirror_root, versioned, bytes);
  std::string warned;
  auto got = Download(m, {servers_.Primary(), servers_.Mirror()}, &warned);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got == bytes);
  EXPECT_EQ(warned, "warning: a download server supplied a stale or invalid package; using a verified backup\n");
  EXPECT_FALSE(fs::exists(PartPath(m)));
}

// The manifest from the first server fails its signature, the mirror's
// verifies: the artifact is asked of the mirror first.
TEST_F(DownloadTest, ABadManifestSendsTheArtifactToTheVerifiedMirror) {
  testutil::ReleaseSigner signer, forger;
  const std::string bytes = Pattern(3000, 3);
  const std::string inner =
      fmt::format(R"({{"version":"{}","sha256":{{"{}":"{}"}}}})", kVersion, kArtifact, testutil::Sha256Hex(bytes));
  WriteAll(servers_.primary_root + "/manifest.json", forger.SignedManifest(inner));
  WriteAll(servers_.mirror_root + "/manifest.json", signer.SignedManifest(inner));
  Publish(servers_.primary_root, std::string("cli/") + kVersion, bytes);
  Publish(servers_.mirror_root, std::string("cli/") + kVersion, bytes);

  auto key = PublicKey(signer.PublicBase64());
  ASSERT_TRUE(key.has_value());
  const std::vector<std::string> bases = {servers_.Primary() + "/", servers_.Mirror()};
  auto doer = http::NewCurlDoer({.timeout = 30s, .ca_file = servers_.CA()});
  std::string warned;
  auto found = FetchManifest(core::Background(), doer, *key, bases, core::StringOutput(&warned));
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->base, servers_.Mirror());
  EXPECT_EQ(warned, "warning: a download server supplied invalid release metadata; using a verified backup\n");

  servers_.ClearLogs();
  auto got = DownloadVerifiedArtifact(core::Background(), found->manifest, kArtifact, found->base, nullptr, bases);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got == bytes);
  EXPECT_EQ(Count("mirror", kArtifact), 1u);
  EXPECT_EQ(Count("primary", kArtifact), 0u);
}

TEST_F(DownloadTest, CancellationKeepsThePartFile) {
  const std::string bytes = Pattern(1 << 20, 9);  // 16 s at the server's rate
  Publish(servers_.primary_root, "slow/cli/" + std::string(kVersion), bytes);
  const Manifest m = ManifestFor(bytes);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::thread stopper([&, cancel = cancel] {
    testsupport::WaitFor([&] { return fs::exists(PartPath(m)) && fs::file_size(PartPath(m)) > 0; });
    cancel();
  });
  auto got = Download(m, {servers_.Primary() + "/slow"}, nullptr, ctx);
  stopper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(core::Canceled())) << got.error().Message();
  ASSERT_TRUE(fs::exists(PartPath(m)));
  const auto kept = fs::file_size(PartPath(m));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, bytes.size());
  EXPECT_EQ(Count("primary", "/slow/"), 1u);
}

}  // namespace
}  // namespace zanthera::clientupdate
