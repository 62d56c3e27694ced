// Pinned dialing, the probe and the Home login against a real sshd.
//
//   device namespace (this test) 10.64.0.1 ──veth── Worker namespace 10.64.0.2
//   DialPinned / Probe / HomeLogin                  sshd :22 (testing/workersshd), a stub `za`

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "core/process.h"
#include "device/ssh/home_login.h"
#include "device/ssh/pinned.h"
#include "device/ssh/store.h"
#include "platform/ssh/errors.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/workersshd/worker_sshd.h"

namespace zanthera::clientssh {
namespace {

using testsupport::TempDir;

// Serves as the Store's Writer in two steps, contents and then mode. No test reads a managed file
// while it is being written, so nothing here relies on an atomic replace.
core::Result<void> PlainWrite(const std::string& path, std::string_view data, mode_t mode) {
  testsupport::WriteAll(path, std::string(data));
  ::chmod(path.c_str(), mode);
  return core::Ok();
}

// Uses EXPECT because gtest's fatal assertions need a void function. A failed run is recorded and
// yields an empty string, and the caller carries on.
std::string Tool(const std::vector<std::string>& argv) {
  auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = argv});
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or("");
}

const std::string kTicket(48, 'a');

// Gives each test its own state directory, device key, running sshd and managed files. The order
// in SetUp matters: the public key goes into the server's options, the running server supplies the
// pin, and the pin completes the target that the store writes.
class PinnedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root: sshd runs in namespaces of its own";
    if (::access("/usr/sbin/sshd", X_OK) != 0) ZA_SKIP_MISSING() << "sshd (openssh-server) is not installed";
    state_ = dir_ / "state";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    // The empty -N leaves the key without a passphrase. The public half lands beside it with the
    // suffix .pub.
    Tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", state_ + "/id_ed25519"});
    std::string pub = testsupport::ReadAll(state_ + "/id_ed25519.pub");
    // Trims the final newline. For blank text find_last_not_of returns npos, npos + 1 is 0, and
    // the whole string is erased.
    pub.erase(pub.find_last_not_of(" \n") + 1);
    opts_.authorized_key = pub;
    // The stub looks at its first two arguments only. The link is part of printf's format string,
    // so it must not contain a percent sign. The notice on the second line checks that HomeLogin
    // returns the link without it.
    opts_.programs["za"] =
        "case \"$1 $2\" in\n"
        "'home login') printf 'http://10.64.0.2:9916/home#login=" +
        kTicket +
        "\\nThis owner login link expires in 2 minutes and can be used once. Do not share it.\\n' ;;\n"
        "*) echo 'home is not served' >&2; exit 1 ;;\n"
        "esac";
    auto w = workersshd::WorkerSSHD::Start(dir_ / "worker", opts_);
    ASSERT_TRUE(w) << w.error().Message();
    worker_ = std::move(*w);
    target_ = Target{"wkr_01TEST", workersshd::kWorkerIP, state_ + "/id_ed25519", worker_->Pin()};
    // Probe needs the ssh_known_hosts written here, in the same directory as the key.
    ASSERT_TRUE(NewStore(state_, PlainWrite).Write(target_));
  }

  // Declared first and so destroyed last, after worker_, whose directory lies inside it.
  TempDir dir_;
  std::string state_;
  workersshd::Options opts_;
  std::unique_ptr<workersshd::WorkerSSHD> worker_;
  Target target_;
};

TEST_F(PinnedTest, DialsAndProbesThePinnedWorker) {
  auto client = DialPinned(core::Background(), target_);
  ASSERT_TRUE(client) << client.error().Message() << "\n" << worker_->Log();
  // The login name shows which account the device key signed in to.
  auto out = (*client)->RunCapped(core::Background(), "id -un", 100);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->stdout_data, "zanthera\n");
  auto probe = Probe(core::Background(), target_);
  EXPECT_TRUE(probe) << probe.error().Message();

  // An empty pin stops both before the key file or the network.
  Target no_pin = target_;
  no_pin.HostPublicKey.clear();
  // With no key file at this path, the message expected below proves that DialPinned checks the
  // pin before it reads the key.
  no_pin.KeyPath = dir_ / "absent/id_ed25519";
  auto d = DialPinned(core::Background(), no_pin);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "Worker SSH identity is not ready");
  // Probe reads the key before it checks the pin, so it needs the real path to get as far as the
  // pin's message.
  no_pin.KeyPath = target_.KeyPath;
  auto p = Probe(core::Background(), no_pin);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            "Worker has not reported a valid SSH identity; run `zanthera ssh setup` again shortly");
  EXPECT_FALSE(RetryableProbeError(p.error()));
}

TEST_F(PinnedTest, AnotherHostKeyIsNamedByBothFingerprints) {
  // The pin and the managed file agree with each other, not with the server.
  Target wrong = target_;
  // 32 bytes long, so it passes the size check and only its value is wrong.
  wrong.HostPublicKey = std::string(32, '\x01');
  // Puts the wrong pin into the managed file too. Probe's file comparison then passes, and the
  // mismatch has to come from the handshake.
  ASSERT_TRUE(NewStore(state_, PlainWrite).Write(wrong));
  auto p = Probe(core::Background(), wrong);
  ASSERT_FALSE(p);
  const auto* mismatch = p.error().Find<hostIdentityError>();
  ASSERT_NE(mismatch, nullptr) << p.error().Message();
  // ssh-keygen prints the bit count and then the fingerprint, which gives a value to compare with
  // that does not come from Fingerprint.
  std::istringstream keygen(Tool({"ssh-keygen", "-lf", worker_->HostKeyPub("ed25519")}));
  std::string bits, server_fp;
  keygen >> bits >> server_fp;
  EXPECT_EQ(mismatch->received, server_fp);
  EXPECT_EQ(mismatch->expected, Fingerprint(Ed25519Wire(wrong.HostPublicKey)));
  // Searched for rather than compared whole, which leaves room for text the handshake may put
  // around it.
  EXPECT_NE(p.error().Message().find("Worker SSH identity does not match (expected " + mismatch->expected +
                                     ", received " + server_fp + "); connection stopped"),
            std::string::npos)
      << p.error().Message();
  EXPECT_FALSE(RetryableProbeError(p.error()));
  // DialPinned does not read the managed file, so this mismatch can only come from the server's
  // key.
  auto d = DialPinned(core::Background(), wrong);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Find<hostIdentityError>(), nullptr);

  // The managed file's key differs from the pin: refused before dialling.
  ASSERT_TRUE(NewStore(state_, PlainWrite).Write(target_));
  p = Probe(core::Background(), wrong);
  ASSERT_FALSE(p);
  mismatch = p.error().Find<hostIdentityError>();
  ASSERT_NE(mismatch, nullptr) << p.error().Message();
  EXPECT_EQ(mismatch->expected, Fingerprint(Ed25519Wire(wrong.HostPublicKey)));
  // The file holds the server's real key again, so "received" has the same fingerprint as before,
  // though this time it was read from the file.
  EXPECT_EQ(mismatch->received, server_fp);

  // The right key filed under another Worker.
  Target other = target_;
  // The managed file starts with wkr_01TEST, so Probe stops at the ID and never compares keys.
  other.WorkerID = "wkr_OTHER";
  p = Probe(core::Background(), other);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "managed SSH identity is invalid; run `zanthera ssh setup` again");
}

TEST_F(PinnedTest, OnlyTheNetworkIsRetried) {
  // Nothing listens on the device's own port 22: refused, so retried.
  Target refused = target_;
  refused.IP = workersshd::kDeviceIP;
  // Must equal the ID in the managed file; with another one Probe would fail there and never dial.
  refused.WorkerID = "wkr_01TEST";
  auto p = Probe(core::Background(), refused);
  ASSERT_FALSE(p);
  EXPECT_EQ(ssh::FailureOf(p.error()), ssh::Failure::kNetwork) << p.error().Message();
  EXPECT_TRUE(RetryableProbeError(p.error()));

  // A device key the Worker does not know: refused for good.
  Tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", state_ + "/other_key"});
  Target stranger = target_;
  // The new key lies in the same state directory, so Probe still finds the managed known-hosts
  // file beside it. The host key matches as well, which leaves only the sign-in to fail.
  stranger.KeyPath = state_ + "/other_key";
  p = Probe(core::Background(), stranger);
  ASSERT_FALSE(p);
  EXPECT_EQ(ssh::FailureOf(p.error()), ssh::Failure::kAuthRefused) << p.error().Message();
  EXPECT_FALSE(RetryableProbeError(p.error()));
}

TEST_F(PinnedTest, HomeLoginRunsTheWorkersCommand) {
  auto link = HomeLogin(core::Background(), target_.WorkerID, target_.IP, target_.KeyPath, target_.HostPublicKey);
  ASSERT_TRUE(link) << link.error().Message() << "\n" << worker_->Log();
  EXPECT_EQ(*link, "http://10.64.0.2:9916/home#login=" + kTicket);

  // The first two cases lie one byte apart around a limit: 4096 bytes are accepted and then
  // rejected as a link, while 4097 count as Home being unavailable. A failing command gives that
  // same message.
  struct Case {
    const char* za;
    const char* err;
  } cases[] = {
      {"head -c 4097 /dev/zero", "Worker Home login is unavailable; check Home in your Worker terminal"},
      {"head -c 4096 /dev/zero", "Worker returned an invalid private Home login link"},
      {"echo 'home is not served' >&2; exit 1", "Worker Home login is unavailable; check Home in your Worker terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.za);
    opts_.programs["za"] = c.za;
    // The stub is part of the options, so the server restarts to take it up. The calls below still
    // use the pin from SetUp, so the host key must stay the same across restarts.
    ASSERT_TRUE(worker_->Restart(false, opts_));
    link = HomeLogin(core::Background(), target_.WorkerID, target_.IP, target_.KeyPath, target_.HostPublicKey);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().Message(), c.err);
  }
  // A host key other than the pin is an authentication failure.
  link = HomeLogin(core::Background(), target_.WorkerID, target_.IP, target_.KeyPath, std::string(32, 'x'));
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Message().starts_with("authenticate Worker SSH: ")) << link.error().Message();
  // The payload must still be found beneath the prefix that HomeLogin adds.
  EXPECT_NE(link.error().Find<hostIdentityError>(), nullptr);
}

}  // namespace
}  // namespace zanthera::clientssh
