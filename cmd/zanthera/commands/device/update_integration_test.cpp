// `zanthera update` end to end: the program itself, copied into a
// root-owned temporary directory, updates from an nginx-light server on a
// loopback port that serves a manifest signed by a test key (openssl) and a
// staged "program" that is a script printing its version.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "core/format.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/process.h"
#include "device/update/release_net_test.h"
#include "device/update/release_signer_test.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;
using testutil::ProgramRun;
using testutil::RunProgram;

constexpr char kArtifact[] = "zanthera-linux-amd64";

// The digest of a file (the program is large: read in blocks).
std::string FileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return clientupdate::testutil::Sha256Hex(data.str());
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a root-owned program directory";
    if (core::LookPath("nginx").empty()) ZA_SKIP_MISSING() << "nginx-light is not installed";
    if (core::LookPath("setpriv").empty()) ZA_SKIP_MISSING() << "setpriv (util-linux) is not installed";
    ASSERT_EQ(::chmod(tmp_.Path().c_str(), 0755), 0);
    for (const auto& d : {root_, bin_, state_, cache_, home_}) fs::create_directories(d);
    // Root's own state directory is private, as every root command wants it.
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
    port_ = clientupdate::testutil::FreeLoopbackPort();
    WriteAll(tmp_ / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  default_type application/octet-stream;
  server {{ listen 127.0.0.1:{1}; root {2}; }}
}}
)",
                                              tmp_.Path(), port_, root_));
    core::SpawnSpec spec;
    spec.path = core::LookPath("nginx");
    spec.argv = {"nginx", "-e", tmp_ / "nginx-error.log", "-p", tmp_.Path(), "-c", tmp_ / "nginx.conf"};
    auto pid = core::SpawnProcess(spec);
    ASSERT_TRUE(pid.has_value()) << pid.error().Message();
    nginx_ = *pid;
    ASSERT_TRUE(testsupport::WaitFor([&] { return clientupdate::testutil::LoopbackPortOpen(port_); }))
        << ReadAll(tmp_ / "nginx-error.log");
    fs::copy_file(ZANTHERA_BINARY, program_);
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
  }

  void TearDown() override {
    if (nginx_ > 0) {
      ::kill(nginx_, SIGKILL);
      ::waitpid(nginx_, nullptr, 0);
    }
  }

  // Publishes `version` with a program that reports it.
  std::string Publish(const std::string& version) {
    const std::string program = "#!/bin/sh\necho 'zanthera version " + version + "'\n";
    fs::create_directories(root_ + "/cli/" + version);
    WriteAll(root_ + "/cli/" + version + "/" + kArtifact, program);
    const std::string inner =
        core::EncodeJSON(core::ordered_json{{"version", version},
                                            {"sha256", {{kArtifact, clientupdate::testutil::Sha256Hex(program)}}},
                                            {"notes", "release notes of " + version}});
    WriteAll(root_ + "/manifest.json", signer_.SignedManifest(inner));
    return program;
  }

  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home_,
                                    "ZANTHERA_UPDATE_CACHE_DIR=" + cache_, "ZANTHERA_STATE_DIR=" + state_};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  ProgramRun Update(std::vector<std::string> args, const std::vector<std::string>& env_extra = {}) const {
    std::vector<std::string> argv = {"update", "--url", Base(), "--pubkey", signer_.PublicBase64()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(program_, argv, "", Env(env_extra));
  }

  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }

  std::string CurrentVersion() const {
    auto r = RunProgram(program_, {"--version"}, "", Env());
    return std::string(core::TrimSpace(r.out)).substr(std::string("zanthera version ").size());
  }

  testsupport::TempDir tmp_;
  std::string root_ = tmp_ / "www";
  std::string bin_ = tmp_ / "bin";
  std::string state_ = tmp_ / "state";
  std::string cache_ = tmp_ / "cache";
  std::string home_ = tmp_ / "home";
  std::string program_ = bin_ + "/zanthera";
  clientupdate::testutil::ReleaseSigner signer_;
  int port_ = 0;
  pid_t nginx_ = 0;
};

TEST_F(UpdateEndToEnd, ReplacesTheProgramWithTheSignedRelease) {
  const std::string published = Publish("99.0.0");
  const ProgramRun run = Update({});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("checking for a newer version …\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("downloading zanthera-linux-amd64 99.0.0 …\n"), std::string::npos);
  EXPECT_NE(run.out.find("signature verified\n"), std::string::npos);
  EXPECT_NE(run.out.find("updated " + program_ + ": "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" -> 99.0.0\nrelease notes of 99.0.0\n"), std::string::npos) << run.out;

  EXPECT_EQ(RunProgram(program_, {"--version"}).out, "zanthera version 99.0.0\n");
  auto sum = core::RunCombinedOutput(core::Background(), core::Command{.argv = {"sha256sum", program_}});
  ASSERT_TRUE(sum.has_value());
  EXPECT_TRUE(sum->starts_with(clientupdate::testutil::Sha256Hex(published))) << *sum;
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(program_ + ".new"));
  EXPECT_TRUE(fs::is_empty(cache_));  // the checked part file is gone
}

TEST_F(UpdateEndToEnd, VersionsAndManagedInstalls) {
  const std::string current = CurrentVersion();
  ASSERT_FALSE(current.empty());
  const std::string original = FileDigest(program_);

  Publish(current);
  ProgramRun equal = Update({});
  EXPECT_EQ(equal.status, 0) << equal.err;
  EXPECT_NE(equal.out.find("already on the latest version (" + current + ")\n"), std::string::npos) << equal.out;

  Publish("0.0.1");
  ProgramRun older = Update({});
  EXPECT_EQ(older.status, 2) << older.out << older.err;
  EXPECT_NE(older.err.find("the published version (0.0.1) is older than this one (" + current + ")"), std::string::npos)
      << older.err;
  EXPECT_EQ(FileDigest(program_), original);

  // --check needs no root and changes nothing; a managed install says where
  // its updates come from.
  Publish("99.0.0");
  ProgramRun managed = Update({"--check", "--json"}, {"ZANTHERA_MANAGED_BY=desktop-app"});
  ASSERT_EQ(managed.status, 0) << managed.err;
  auto env = core::ParseJSON(managed.out);
  ASSERT_TRUE(env.has_value()) << managed.out;
  EXPECT_EQ((*env)["schema"], "zanthera.cli.update-check/v1");
  const auto& data = (*env)["data"];
  EXPECT_EQ(data["action"], "update-app");
  EXPECT_EQ(data["managed"], true);
  EXPECT_EQ(data["managed_by"], "desktop-app");
  EXPECT_EQ(data["published_version"], "99.0.0");
  EXPECT_EQ(data["update_available"], true);
  EXPECT_EQ(managed.out.find("checking"), std::string::npos);

  ProgramRun check = Update({"--check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.out.find("99.0.0 is available (you are on " + current + ") — install with `sudo zanthera update`"),
            std::string::npos)
      << check.out;

  ProgramRun refused = Update({}, {"ZANTHERA_MANAGED_BY=desktop-app"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("this zanthera is managed by desktop-app and does not self-update"), std::string::npos)
      << refused.err;
  EXPECT_EQ(FileDigest(program_), original);

  Publish("0.0.1");
  ProgramRun downgrade = Update({"--allow-downgrade"});
  EXPECT_EQ(downgrade.status, 0) << downgrade.err;
  EXPECT_EQ(RunProgram(program_, {"--version"}).out, "zanthera version 0.0.1\n");
}

// An ordinary user cannot replace a program in root's directory: code 3, and
// nothing is left beside it.
TEST_F(UpdateEndToEnd, AnOrdinaryUserIsToldToUseSudo) {
  Publish("99.0.0");
  const std::string user_cache = tmp_ / "user-cache";
  fs::create_directories(user_cache);
  ASSERT_EQ(::chown(user_cache.c_str(), 65534, 65534), 0);
  const std::string original = FileDigest(program_);
  std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups",      program_, "update", "--url",
                                   Base(),          "--pubkey",      signer_.PublicBase64()};
  std::vector<std::string> env = Env();
  env[2] = "ZANTHERA_UPDATE_CACHE_DIR=" + user_cache;
  const ProgramRun run = RunProgram(core::LookPath("setpriv"), argv, "", env);
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_NE(run.err.find("no permission to replace " + program_), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("sudo zanthera update"), std::string::npos);
  EXPECT_FALSE(fs::exists(program_ + ".new"));
  EXPECT_EQ(FileDigest(program_), original);
}

// Root under sudo for a user: whatever changes what the update trusts or
// where it comes from is refused with code 2 before anything is fetched,
// and the program stays as it was; --check keeps --url and --pubkey.
TEST_F(UpdateEndToEnd, UnderSudoTrustOverridesAreRefused) {
  Publish("99.0.0");
  const std::string original = FileDigest(program_);
  const std::vector<std::string> sudo = {"SUDO_UID=64123", "SUDO_GID=64123", "SUDO_USER=u"};
  const std::string key = signer_.PublicBase64();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string refused;
  } cases[] = {
      {{"--url", Base(), "--pubkey", key}, {}, "--pubkey"},
      {{"--pubkey", key}, {}, "--pubkey"},
      {{"--url", Base()}, {}, "--url"},
      {{}, {"ZANTHERA_DL_URL=" + Base()}, "ZANTHERA_DL_URL"},
      {{"--allow-downgrade"}, {}, "--allow-downgrade"},
      {{"--check", "--allow-downgrade"}, {}, "--allow-downgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.args, " "), fmt::join(c.env, " ")));
    std::vector<std::string> argv = {"update"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = Env(sudo);
    env.insert(env.end(), c.env.begin(), c.env.end());
    const ProgramRun run = RunProgram(program_, argv, "", env);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.refused + " is refused when zanthera runs as root for another user (sudo or pkexec)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("checking"), std::string::npos) << run.out;
    EXPECT_EQ(FileDigest(program_), original);
    EXPECT_FALSE(fs::exists(program_ + ".new"));
  }
  // Only a report: the release may come from anywhere, nothing is installed.
  const ProgramRun check = RunProgram(program_, {"update", "--check", "--url", Base(), "--pubkey", key}, "", Env(sudo));
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("99.0.0 is available"), std::string::npos) << check.out;
  // The help says which flags sudo refuses.
  const ProgramRun help = RunProgram(program_, {"update", "--help"}, "", Env());
  EXPECT_NE(help.out.find("--url (and ZANTHERA_DL_URL), --pubkey and --allow-downgrade are refused there"),
            std::string::npos)
      << help.out;
}

// A planted link at the staged name is replaced, not written through.
TEST_F(UpdateEndToEnd, APlantedStagedLinkLeavesItsDecoyAlone) {
  Publish("99.0.0");
  WriteAll(tmp_ / "decoy", "decoy bytes");
  ASSERT_EQ(::symlink((tmp_ / "decoy").c_str(), (program_ + ".new").c_str()), 0);
  const ProgramRun run = Update({});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadAll(tmp_ / "decoy"), "decoy bytes");
  EXPECT_EQ(RunProgram(program_, {"--version"}).out, "zanthera version 99.0.0\n");
  EXPECT_FALSE(fs::exists(program_ + ".new"));
}

}  // namespace
}  // namespace zanthera::cmd
