// The client against a real sshd on a Worker namespace.
//
//   device namespace (this test) 10.64.0.1 ──veth── Worker namespace 10.64.0.2
//   ssh::Client over DialTCP                        sshd :22 (testing/workersshd)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/process.h"
#include "platform/ssh/client.h"
#include "platform/ssh/dial.h"
#include "platform/ssh/errors.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/workersshd/worker_sshd.h"

namespace zanthera::ssh {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using workersshd::WorkerSSHD;

// The device key: an OpenSSH Ed25519 key made by ssh-keygen.
struct DeviceKey {
  std::string private_pem;
  std::string authorized;
};

DeviceKey MakeKey(const std::string& path) {
  auto r = core::RunCombinedOutput(core::Background(),
                                   core::Command{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path}});
  EXPECT_TRUE(r) << r.error().Message();
  std::string pub = testsupport::ReadAll(path + ".pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == ' ')) pub.pop_back();
  return {testsupport::ReadAll(path), pub};
}

std::string Ed25519Wire(const std::string& raw) {
  auto put = [](std::string& out, const std::string& s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += s;
  };
  std::string w;
  put(w, "ssh-ed25519");
  put(w, raw);
  return w;
}

// One direction of a bridged stream: `data` is written into `in` (whose
// sending is then shut) and read back from `out` to its end.
struct Flow {
  int in = -1;
  int out = -1;
  std::string data;
  std::string got;
  size_t sent = 0;
  bool ended = false;
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Moves every flow at once, on this thread. With `hold`, the readers first
// read nothing until the writers stall (every buffer and window between the
// two ends is full), then read on to the end. Fails when nothing moves for
// 10 s: bytes a bridge holds while it sleeps never arrive.
::testing::AssertionResult Move(std::vector<Flow>& flows, bool hold) {
  bool holding = hold;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    bool all_ended = true;
    std::vector<pollfd> fds;
    for (auto& f : flows) {
      all_ended = all_ended && f.ended;
      const bool writing = f.sent < f.data.size();
      const bool reading = !holding && !f.ended;
      fds.push_back({writing ? f.in : -1, POLLOUT, 0});
      fds.push_back({reading ? f.out : -1, POLLIN, 0});
    }
    if (all_ended) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() - moved > 10s) {
      auto r = ::testing::AssertionFailure() << "the flows stalled:";
      for (auto& f : flows) r << " sent " << f.sent << " of " << f.data.size() << ", read " << f.got.size() << ";";
      return r;
    }
    if (::poll(fds.data(), fds.size(), holding ? 300 : 1000) == 0 && holding) holding = false;
    for (size_t i = 0; i < flows.size(); ++i) {
      Flow& f = flows[i];
      if (fds[2 * i].revents != 0) {
        const ssize_t k = ::send(f.in, f.data.data() + f.sent, f.data.size() - f.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k < 0 && errno != EAGAIN && errno != EINTR) return ::testing::AssertionFailure() << "send: " << errno;
        if (k > 0) {
          f.sent += static_cast<size_t>(k);
          moved = std::chrono::steady_clock::now();
        }
        if (f.sent == f.data.size()) ::shutdown(f.in, SHUT_WR);
      }
      if (fds[2 * i + 1].revents != 0) {
        char buf[65536];
        const ssize_t k = ::recv(f.out, buf, sizeof buf, MSG_DONTWAIT);
        if (k < 0 && errno != EAGAIN && errno != EINTR) return ::testing::AssertionFailure() << "recv: " << errno;
        if (k > 0) f.got.append(buf, static_cast<size_t>(k));
        if (k >= 0) moved = std::chrono::steady_clock::now();
        if (k == 0) f.ended = true;
      }
    }
  }
}

class SSHClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root: sshd runs in namespaces of its own";
    if (::access("/usr/sbin/sshd", X_OK) != 0) ZA_SKIP_MISSING() << "sshd (openssh-server) is not installed";
    key_ = MakeKey(dir_ / "device_key");
  }

  void StartServer(workersshd::Options opts = {}) {
    opts.authorized_key = key_.authorized;
    auto w = WorkerSSHD::Start(dir_ / "worker", std::move(opts));
    ASSERT_TRUE(w) << w.error().Message();
    worker_ = std::move(*w);
  }

  ClientConfig Config() {
    ClientConfig cfg;
    cfg.user = "zanthera";
    cfg.private_key = key_.private_pem;
    const std::string want = Ed25519Wire(worker_->Pin());
    cfg.check_host_key = [want](std::string_view wire) -> core::Result<void> {
      if (wire != want) return core::Fail("host key differs");
      return core::Ok();
    };
    return cfg;
  }

  // `socket`, when given, gets a descriptor of the connection's socket.
  core::Result<std::unique_ptr<Client>> Connect(const ClientConfig& cfg, const core::Context& ctx = {},
                                                core::UniqueFd* socket = nullptr) {
    ZA_ASSIGN_OR_RETURN(auto fd, DialTCP(ctx, JoinHostPort(workersshd::kWorkerIP, 22), 10s));
    if (socket != nullptr) *socket = core::UniqueFd(::fcntl(fd.fd, F_DUPFD_CLOEXEC, 0));
    return Client::Handshake(ctx, std::move(fd), cfg);
  }

  TempDir dir_;
  DeviceKey key_;
  std::unique_ptr<WorkerSSHD> worker_;
};

TEST_F(SSHClientTest, OffersOnlyEd25519HostKeysAndRunsCappedCommands) {
  StartServer();
  core::UniqueFd socket;
  auto c = Connect(Config(), {}, &socket);
  ASSERT_TRUE(c) << c.error().Message() << "\n" << worker_->Log();
  EXPECT_NE((*c)->ServerVersion().find("zanthera-port-publishing-v2"), std::string::npos) << (*c)->ServerVersion();
  // Small packets are not held back for the acknowledgement of the one before.
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(socket.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
  // sshd logs the client's proposal: only one host key algorithm in it.
  const std::string log = worker_->Log();
  const size_t peer = log.find("peer client KEXINIT proposal");
  ASSERT_NE(peer, std::string::npos) << log;
  const size_t algs = log.find("host key algorithms: ", peer);
  ASSERT_NE(algs, std::string::npos) << log;
  std::string line = log.substr(algs, log.find('\n', algs) - algs);
  line = line.substr(0, line.find_first_of(" \r", sizeof "host key algorithms:"));
  EXPECT_EQ(line, "host key algorithms: ssh-ed25519");
  // The library's ciphers, AES-GCM first where the processor has AES and
  // carry-less multiplication.
  const size_t ciphers = log.find("ciphers ctos: ", peer);
  ASSERT_NE(ciphers, std::string::npos) << log;
  std::string offered = log.substr(ciphers + std::strlen("ciphers ctos: "));
  offered = offered.substr(0, offered.find_first_of(" \r\n"));
  for (const char* want : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
                           "aes256-ctr", "aes128-ctr"}) {
    EXPECT_NE(("," + offered + ",").find(std::string(",") + want + ","), std::string::npos) << want << ": " << offered;
  }
#if defined(__x86_64__)
  if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul")) {
    EXPECT_TRUE(offered.starts_with("aes128-gcm@openssh.com,")) << offered;
  }
#endif

  struct Case {
    const char* command;
    size_t bytes;
    bool ok;
    int status;
  } cases[] = {
      {"head -c 4096 /dev/zero; echo noise >&2", 4096, true, 0},
      {"head -c 4097 /dev/zero", 4097, false, 0},
      {"printf abc; exit 7", 3, true, 7},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    auto out = (*c)->RunCapped(core::Background(), k.command, 4096);
    if (!k.ok) {
      ASSERT_FALSE(out);
      EXPECT_EQ(FailureOf(out.error()), Failure::kOutputLimit);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->stdout_data.size(), k.bytes);
    EXPECT_EQ(out->exit_status, k.status);
  }
  // A bridged cat echoes what it is given and ends when our side half-closes.
  auto ch = (*c)->Exec(core::Background(), "cat");
  ASSERT_TRUE(ch) << ch.error().Message();
  const std::string data(100000, 'x');
  std::string got;
  size_t sent = 0;
  bool shut = false;
  for (int guard = 0; guard < 10000; ++guard) {
    if (sent < data.size()) {
      ssize_t n = ::send((*ch)->Fd(), data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    } else if (!shut) {
      ::shutdown((*ch)->Fd(), SHUT_WR);
      shut = true;
    }
    char buf[8192];
    ssize_t n = ::recv((*ch)->Fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
    if (n < 0) ::usleep(1000);
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(got, data);
  auto [wctx, wcancel] = core::WithTimeout(core::Background(), 10s);
  auto status = (*ch)->Wait(wctx);
  wcancel();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 0);
}

// Streams through both kinds of bridge, both ways at once, in sizes around
// the channel windows (libssh opens a command's channel with 64000 bytes,
// grows a window to 1280000 as it is read; sshd offers 2 MiB), with readers
// that first let everything back up. The server renews its keys every MiB,
// so the longer streams cross key exchanges too.
TEST_F(SSHClientTest, BridgesCarryStreamsAroundTheWindows) {
  workersshd::Options opts;
  opts.extra_config = {"RekeyLimit 1M"};
  StartServer(opts);
  auto c = Connect(Config());
  ASSERT_TRUE(c) << c.error().Message() << "\n" << worker_->Log();
  constexpr int kPort = 18090;
  ASSERT_TRUE((*c)->ListenForward(core::Background(), workersshd::kWorkerIP, kPort));
  // The two kinds of bridge: a command's channel, where cat echoes its
  // input, and a forwarded connection, with one stream each way.
  unsigned seed = 1;
  auto cat = [&](size_t bytes, std::vector<Flow>& flows) {
    auto ch = (*c)->Exec(core::Background(), "cat");
    EXPECT_TRUE(ch) << ch.error().Message();
    if (!ch) return std::unique_ptr<Channel>();
    Flow& f = flows.emplace_back();
    f.in = f.out = (*ch)->Fd();
    f.data = RandomBytes(bytes, seed++);
    return std::move(*ch);
  };
  auto forward = [&](size_t bytes, std::vector<Flow>& flows, core::UniqueFd& tcp, core::UniqueFd& fwd) {
    tcp = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ::inet_pton(AF_INET, workersshd::kWorkerIP, &a.sin_addr);
    ASSERT_EQ(::connect(tcp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
    auto [actx, acancel] = core::WithTimeout(core::Background(), 10s);
    auto accepted = (*c)->AcceptForward(actx);
    acancel();
    ASSERT_TRUE(accepted) << accepted.error().Message();
    fwd = std::move(*accepted);
    flows.push_back({.in = tcp.fd, .out = fwd.fd, .data = RandomBytes(bytes, seed++)});
    flows.push_back({.in = fwd.fd, .out = tcp.fd, .data = RandomBytes(bytes, seed++)});
  };
  auto check = [](const std::vector<Flow>& flows) {
    for (size_t i = 0; i < flows.size(); ++i) {
      EXPECT_TRUE(flows[i].got == flows[i].data)
          << "flow " << i << ": read " << flows[i].got.size() << " of " << flows[i].data.size();
    }
  };
  auto exited = [](Channel& ch) {
    auto [wctx, wcancel] = core::WithTimeout(core::Background(), 10s);
    auto status = ch.Wait(wctx);
    wcancel();
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, 0);
  };

  // Whether a stream stalls depends on where packets fall between libssh's
  // calls, so the short ones go round several times.
  struct Case {
    size_t bytes;
    bool hold;
    int rounds;
  } cases[] = {
      {64000, false, 4},  {65536, true, 4},   {100000, false, 4},  {100000, true, 4},
      {1280001, true, 1}, {6 << 20, true, 1}, {6 << 20, false, 1},
  };
  for (const auto& k : cases) {
    for (int round = 0; round < k.rounds; ++round) {
      SCOPED_TRACE(::testing::Message() << k.bytes << " bytes" << (k.hold ? ", held" : ""));
      {
        std::vector<Flow> flows;
        auto ch = cat(k.bytes, flows);
        ASSERT_TRUE(ch);
        ASSERT_TRUE(Move(flows, k.hold));
        check(flows);
        exited(*ch);
      }
      {
        std::vector<Flow> flows;
        core::UniqueFd tcp, fwd;
        forward(k.bytes, flows, tcp, fwd);
        ASSERT_EQ(flows.size(), 2u);
        ASSERT_TRUE(Move(flows, k.hold));
        check(flows);
      }
    }
  }
  // Both kinds at once, each bridge's calls reading the others' packets.
  std::vector<Flow> flows;
  auto ch = cat(6 << 20, flows);
  ASSERT_TRUE(ch);
  core::UniqueFd tcp, fwd;
  forward(6 << 20, flows, tcp, fwd);
  ASSERT_EQ(flows.size(), 3u);
  ASSERT_TRUE(Move(flows, true));
  check(flows);
  exited(*ch);
  EXPECT_TRUE((*c)->Alive());
}

TEST_F(SSHClientTest, RefusalsAreClassified) {
  StartServer();
  // Another host key than the pin: the check's failure, before any login.
  ClientConfig wrong_pin = Config();
  wrong_pin.check_host_key = [](std::string_view) -> core::Result<void> { return core::Fail("not the pin"); };
  auto r = Connect(wrong_pin);
  ASSERT_FALSE(r);
  EXPECT_EQ(FailureOf(r.error()), Failure::kHostIdentity);

  // A key the server does not know.
  ClientConfig stranger = Config();
  stranger.private_key = MakeKey(dir_ / "stranger").private_pem;
  r = Connect(stranger);
  ASSERT_FALSE(r);
  EXPECT_EQ(FailureOf(r.error()), Failure::kAuthRefused) << r.error().Message();

  // Without an Ed25519 host key there is nothing to agree on.
  workersshd::Options no_ed25519;
  no_ed25519.authorized_key = key_.authorized;
  no_ed25519.host_key_types = {"rsa", "ecdsa"};
  ASSERT_TRUE(worker_->Restart(false, no_ed25519));
  r = Connect(Config());
  ASSERT_FALSE(r);
  EXPECT_EQ(FailureOf(r.error()), Failure::kNegotiation) << r.error().Message();
}

// Whichever one cipher of the offered set a server allows is agreed on, and
// a stream crosses it both ways.
TEST_F(SSHClientTest, EachOfferedCipherCarriesAStream) {
  StartServer();
  for (const char* cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes256-ctr"}) {
    SCOPED_TRACE(cipher);
    workersshd::Options only;
    only.authorized_key = key_.authorized;
    only.extra_config = {std::string("Ciphers ") + cipher};
    ASSERT_TRUE(worker_->Restart(false, only));
    auto c = Connect(Config());
    ASSERT_TRUE(c) << c.error().Message() << "\n" << worker_->Log();
    auto ch = (*c)->Exec(core::Background(), "wc -c && head -c 300000 /dev/zero");
    ASSERT_TRUE(ch) << ch.error().Message();
    const std::string data(300000, 'u');
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send((*ch)->Fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<size_t>(n);
    }
    ::shutdown((*ch)->Fd(), SHUT_WR);
    auto [rctx, rcancel] = core::WithTimeout(core::Background(), 60s);
    auto out = (*ch)->ReadToEnd(rctx, 1 << 20);
    rcancel();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, "300000\n" + std::string(300000, '\0'));
  }
}

TEST_F(SSHClientTest, StoppedServerEndsTheHandshakeAtItsDeadline) {
  StartServer();
  ASSERT_EQ(::kill(worker_->Pid(), SIGSTOP), 0);
  ClientConfig cfg = Config();
  cfg.handshake_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto r = Connect(cfg);
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(worker_->Pid(), SIGCONT);
  ASSERT_FALSE(r);
  EXPECT_EQ(FailureOf(r.error()), Failure::kNetwork) << r.error().Message();
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos) << r.error().Message();
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace zanthera::ssh
