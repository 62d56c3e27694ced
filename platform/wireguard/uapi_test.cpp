/*
 * Plays the client against a running device and its control server in one process, and compares
 * what comes over the unix socket with direct calls to IpcSet, IpcGet and IpcReply. The UAPITest
 * fixture owns the device, the server and the directory that holds the socket; UAPILimits starts a
 * second, tighter server on the same device. Tests that must hold a get halfway, or need unusual
 * endpoint texts, build their own device on a memory network behind a wrapping bind. Servers have
 * to go before the device they call into, and the device before the directory is removed.
 */
#include "platform/wireguard/uapi.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wireguard/device.h"
#include "platform/wireguard/testing/test_pair.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/wait.h"

namespace zanthera::platform::wireguard {
namespace {

// A device on a memory TUN and a real UDP bind, with its control socket in
// a temporary directory, and every log line kept.
class UAPITest : public testing::Test {
 protected:
  // Hands the server a directory that does not exist yet, so that opening the listener has to
  // create it; SocketIsOwnerOnlyAndNotStolen later checks its mode.
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/wguapiXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Lines arrive on whichever thread logs, the server's poll loop among them, hence the lock.
    // The sink holds a pointer to the fixture, which therefore has to outlive the device.
    auto sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    dev_ = Device::Create(std::make_shared<MemoryTun>("t", 1420), NewUdpBind(), Logger{sink, sink}, {.workers = 1});
    auto s = UAPIServer::Start(dev_, dir_ + "/run", "wgt");
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // Destroying the server joins its poller and workers, so no request is still running in the
    // device when it is closed next.
    server_.reset();
    // TearDown also runs after a failed SetUp, when the device may not have been created.
    if (dev_) dev_->Close();
    std::filesystem::remove_all(dir_);
  }

  // One request over the socket; returns the whole reply.
  std::string Exchange(const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so a terminator remains
    // whatever the length of the path.
    std::strncpy(sa.sun_path, server_->Path().c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    // Reads to the end of the stream, not to the empty line. After SHUT_WR the server's next read
    // of this connection returns 0, and its poll loop closes the connection, which ends this loop;
    // without the shutdown the loop would wait for the request deadline.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply;
  }

  std::string dir_;
  std::shared_ptr<Device> dev_;
  std::unique_ptr<UAPIServer> server_;
  // Guards log_, which the sink may extend while a test is reading it.
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Sends a full configuration through the socket, then looks for its values in a get, and finally
// edits and removes the peer.
TEST_F(UAPITest, SetThenGetRoundTrip) {
  // The device marks its sockets when it comes up, which the kernel allows
  // only with CAP_NET_ADMIN.
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root: the device applies fwmark to its sockets";
  const Key priv = GeneratePrivateKey(), peer = PublicKeyOf(GeneratePrivateKey()), psk = GeneratePrivateKey();
  // Port 0 leaves the choice to the system, so the get below is compared with dev_->ListenPort()
  // instead of a fixed number.
  const std::string set = fmt::format(
      "set=1\nprivate_key={}\nlisten_port=0\nfwmark=7\npublic_key={}\npreshared_key={}\nendpoint=192.0.2.10:51820\n"
      "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::/64\n"
      "protocol_version=1\n\n",
      KeyToHex(priv), KeyToHex(peer), KeyToHex(psk));
  EXPECT_EQ(Exchange(set), "errno=0\n\n");
  // The device comes up before the get because the listen_port line is expected to show the port
  // really bound.
  ASSERT_TRUE(dev_->Up());
  const std::string got = Exchange("get=1\n\n");
  // Searching line by line leaves the order of the reply open. The newline in each text keeps a
  // longer value from matching: "fwmark=7\n" is not found in "fwmark=70\n".
  for (const std::string& want :
       {fmt::format("private_key={}\n", KeyToHex(priv)), fmt::format("listen_port={}\n", dev_->ListenPort()),
        std::string("fwmark=7\n"), fmt::format("public_key={}\n", KeyToHex(peer)),
        fmt::format("preshared_key={}\n", KeyToHex(psk)), std::string("endpoint=192.0.2.10:51820\n"),
        std::string("persistent_keepalive_interval=25\n"), std::string("allowed_ip=10.0.0.2/32\n"),
        std::string("allowed_ip=fd00::/64\n"), std::string("last_handshake_time_sec=0\n"), std::string("rx_bytes=0\n"),
        std::string("protocol_version=1\n")}) {
    SCOPED_TRACE(want);
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
  EXPECT_TRUE(got.ends_with("errno=0\n\n"));
  EXPECT_NE(dev_->ListenPort(), 0);

  // replace_allowed_ips swaps the whole set; remove drops the peer.
  EXPECT_EQ(Exchange(fmt::format("set=1\npublic_key={}\nreplace_allowed_ips=true\nallowed_ip=10.9.0.0/16\n\n",
                                 KeyToHex(peer))),
            "errno=0\n\n");
  // Read directly from the device, so this shows the state the socket's set left behind and not
  // another socket reply.
  const std::string after = *dev_->IpcGet();
  EXPECT_EQ(after.find("allowed_ip=10.0.0.2/32"), std::string::npos);
  EXPECT_NE(after.find("allowed_ip=10.9.0.0/16"), std::string::npos);
  EXPECT_EQ(Exchange(fmt::format("set=1\npublic_key={}\nremove=true\n\n", KeyToHex(peer))), "errno=0\n\n");
  EXPECT_EQ(dev_->IpcGet()->find("public_key="), std::string::npos);
}

// A reader that keeps its side open reads up to the empty line after
// "errno=", then may ask again on the same connection.
TEST_F(UAPITest, AnswerEndsWithAnEmptyLineOnAnOpenConnection) {
  // Prefixes as configurations carry them: host bits set.
  ASSERT_TRUE(dev_->IpcSet(fmt::format("public_key={}\nallowed_ip=10.1.2.3/24\nallowed_ip=fd00::1:2/112\n",
                                       KeyToHex(PublicKeyOf(GeneratePrivateKey())))));
  // Exchange would hide what is tested here, since it closes its sending side and reads to the end
  // of the stream. This client keeps both directions open.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, server_->Path().c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Three seconds without data make recv fail, so a reply that lacks its closing empty line fails
  // the test instead of hanging it.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The second round passes only if the server hands the connection back after the first reply and
  // scans the next request from a fresh start.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(::send(fd, "get=1\n\n", 7, MSG_NOSIGNAL), 7);
    std::string reply;
    char buf[4096];
    while (!reply.ends_with("\n\n")) {
      // A reply may arrive in several pieces, so the loop tests the collected text and not the
      // latest piece.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "answer not closed by an empty line: " << reply;
      reply.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(reply.ends_with("\nerrno=0\n\n")) << reply;
    EXPECT_NE(reply.find("allowed_ip=10.1.2.0/24\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("allowed_ip=fd00::1:0/112\n"), std::string::npos) << reply;
  }
  ::close(fd);
}

TEST_F(UAPITest, ErrorsComeBackAsErrnoLines) {
  const std::string peer = KeyToHex(PublicKeyOf(GeneratePrivateKey()));
  // The body is what follows the "set=1" line. The expected errno is kept positive, as
  // IpcErrorCode returns it; the minus sign is added for the socket reply.
  struct Case {
    std::string body;
    int want;
  } cases[] = {
      {"listen_port=abc\n", EINVAL},
      {"listen_port=70000\n", EINVAL},
      {"no_equals_sign\n", EPROTO},
      {"bogus_key=1\n", EINVAL},
      {"private_key=1234\n", EINVAL},
      {"replace_peers=false\n", EINVAL},
      {"public_key=nothex\n", EINVAL},
      {"public_key=" + peer + "\nendpoint=example.com:51820\n", EINVAL},
      {"public_key=" + peer + "\nallowed_ip=10.0.0.0/33\n", EINVAL},
      {"public_key=" + peer + "\nprotocol_version=2\n", EINVAL},
      {"public_key=" + peer + "\npersistent_keepalive_interval=-1\n", EINVAL},
      {"public_key=" + peer + "\nunknown=1\n", EINVAL},
  };
  // Each case goes through the socket and then straight into IpcSet, so the reply line and the
  // error code must agree. The body ends its own last line, and the extra newline forms the empty
  // line that completes the request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Exchange("set=1\n" + c.body + "\n"), fmt::format("errno=-{}\n\n", c.want));
    auto r = dev_->IpcSet(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(IpcErrorCode(r.error()), c.want);
  }
  // An unknown operation does not reach a set or get: ScanRequest rejects the first line, and a
  // worker merely writes the prepared refusal before the connection is dropped.
  EXPECT_EQ(Exchange("frobnicate=1\n\n"), fmt::format("errno=-{}\n\n", EINVAL));
}

TEST_F(UAPITest, ListenPortInUseIsAddrInUse) {
  // Binding the zeroed address takes a free port on all interfaces, and getsockname reads back
  // which one. The socket stays open until after the check, so the port remains taken.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  // With the device up, a new listen_port has to be bound during the set itself, which is where it
  // meets the occupied port.
  ASSERT_TRUE(dev_->Up());
  EXPECT_EQ(Exchange(fmt::format("set=1\nlisten_port={}\n\n", ntohs(sa.sin_port))),
            fmt::format("errno=-{}\n\n", EADDRINUSE));
  ::close(s);
}

// Two kinds of peer section are accepted without adding a peer: update_only for an unknown key,
// and a section naming the device's own public key.
TEST_F(UAPITest, UpdateOnlyAndOwnKeyDoNotCreatePeers) {
  const Key priv = GeneratePrivateKey();
  const std::string other = KeyToHex(PublicKeyOf(GeneratePrivateKey()));
  // The private key is set first, because the device can recognise its own public key only once it
  // has the private one.
  ASSERT_TRUE(dev_->IpcSet(fmt::format("private_key={}\n", KeyToHex(priv))));
  ASSERT_TRUE(dev_->IpcSet(fmt::format("public_key={}\nupdate_only=true\nallowed_ip=10.0.0.1/32\n", other)));
  ASSERT_TRUE(dev_->IpcSet(fmt::format("public_key={}\nallowed_ip=10.0.0.2/32\n", KeyToHex(PublicKeyOf(priv)))));
  // Both sets above succeeded, so the missing public_key line means the sections were skipped, not
  // refused.
  EXPECT_EQ(dev_->IpcGet()->find("public_key="), std::string::npos);
  // replace_peers clears what is there.
  ASSERT_TRUE(dev_->IpcSet(fmt::format("public_key={}\n", other)));
  ASSERT_TRUE(dev_->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(dev_->IpcGet()->find("public_key="), std::string::npos);
}

// Runs a good set, a failing set and a get, each involving secrets, then searches the collected
// log for them.
TEST_F(UAPITest, PrivateKeyNeverLogged) {
  const Key priv = GeneratePrivateKey(), psk = GeneratePrivateKey();
  const std::string peer = KeyToHex(PublicKeyOf(GeneratePrivateKey()));
  Exchange(
      fmt::format("set=1\nprivate_key={}\npublic_key={}\npreshared_key={}\n\n", KeyToHex(priv), peer, KeyToHex(psk)));
  // A failing set that carries the key, too.
  Exchange(fmt::format("set=1\nprivate_key={}\nbogus=1\n\n", KeyToHex(priv)));
  Exchange("get=1\n\n");
  // The server is still running, so the sink could append while the lines are being walked.
  std::lock_guard lock(mu_);
  // Without this, an empty log would let the loop below pass without having checked anything.
  ASSERT_FALSE(log_.empty());
  for (const std::string& line : log_) {
    SCOPED_TRACE(line);
    for (const Key& secret : {priv, psk}) {
      EXPECT_EQ(line.find(KeyToHex(secret)), std::string::npos);
      // Twenty base64 characters cover the first 15 bytes of a key, so a line that logs a
      // shortened form is caught as well as one with the full text.
      EXPECT_EQ(line.find(KeyToBase64(secret).substr(0, 20)), std::string::npos);
    }
  }
}

TEST_F(UAPITest, SocketIsOwnerOnlyAndNotStolen) {
  struct stat st {};
  ASSERT_EQ(::stat(server_->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The mode is exact whatever the umask, because Open calls chmod after creating the directory.
  ASSERT_EQ(::stat((dir_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A live socket is somebody's: a second listener is refused.
  auto again = UAPIListener::Listen(dir_ + "/run", "wgt");
  // Open probes the path with a connect before it touches the file; the fixture's server is
  // listening there, so the probe succeeds and the file is left alone.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "unix socket in use");
  // A dead one is replaced; closing removes it.
  server_.reset();
  // The server's destructor closes its listener, which unlinks the path while it still names that
  // same socket.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/wgt.sock"));
  // Makes a stale socket by hand: bind creates the file, and closing the descriptor does not
  // remove it. A connect to it is refused, which is how Open tells it from a live one.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = dir_ + "/run/wgt.sock";
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);  // bound, never listening: stale
  auto fresh = UAPIListener::Listen(dir_ + "/run", "wgt");
  EXPECT_TRUE(fresh) << (fresh ? "" : fresh.error().Message());
  // A slash in the name is refused before any directory or socket is created, so a name cannot
  // lead out of the directory.
  EXPECT_FALSE(UAPIListener::Listen(dir_ + "/run", "../x"));
}

// Checks the two opening steps one after the other, then that a listener's Close compares the
// identity of the file and not just its path.
TEST_F(UAPITest, OpenAndListenAreSeparateStepsAndCloseRemovesOnlyItsOwnFile) {
  const std::string dir = dir_ + "/two";
  auto first = UAPIListener::Open(dir, "wgx");
  ASSERT_TRUE(first) << first.error().Message();
  const std::string path = (*first)->Path();
  // The file is there after Open alone, since bind creates it; connections become possible with
  // StartListening.
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE((*first)->StartListening());
  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  // The connect completes from the listen backlog, with no Accept running yet.
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(c);
  // The client has already closed its end, but the connection is still queued and Accept returns
  // it. The caller owns the descriptor.
  auto accepted = (*first)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  ::close(*accepted);

  // The file vanishes under the first listener and a successor takes the
  // path; closing the first must not delete the successor's socket.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The path is free again, so this listener creates a new file with its own inode number.
  auto second = UAPIListener::Listen(dir, "wgx");
  ASSERT_TRUE(second) << second.error().Message();
  (*first)->Close();
  // Accept checks the closed flag before it looks at the socket, so it fails at once instead of
  // waiting.
  EXPECT_TRUE((*first)->Accept().error().Is(core::NetClosed()));
  // The first listener's Close found a different inode at the path and left the file in place.
  EXPECT_TRUE(std::filesystem::exists(path));
  (*second)->Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Returns a connected socket the caller must close, or -1. Reads on it give up after five seconds,
// so a server that does not answer makes a test fail and not hang.
int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads up to the empty line that ends a reply, or to the end.
std::string ReadReply(int fd) {
  std::string reply;
  char buf[4096];
  while (!reply.ends_with("\n\n")) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of stream, an error and the receive timeout all stop the loop. What has arrived so far
    // is returned, so callers check how the text ends.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

// Counts the entries of /proc/self/task, where Linux keeps one directory per thread of the
// process.
int Threads() { return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {})); }

// Many clients at once, connected before any is served: all are answered.
TEST_F(UAPITest, BurstOfClientsIsAllServed) {
  std::vector<int> fds;
  // 200 stays under the default limit of 256 connections, so none of these clients is displaced to
  // make room for another.
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectTo(server_->Path());
    ASSERT_GE(fd, 0) << "connect " << i << " refused: " << std::strerror(errno);
    fds.push_back(fd);
  }
  // Requests go out only after the last connect, so the default four workers face a queue. Replies
  // not yet read wait in the socket buffers.
  for (int fd : fds) ASSERT_EQ(::send(fd, "get=1\n\n", 7, MSG_NOSIGNAL), 7);
  for (int fd : fds) {
    EXPECT_TRUE(ReadReply(fd).ends_with("errno=0\n\n"));
    ::close(fd);
  }
}

// A server with small limits, to show what they bound.
class UAPILimits : public UAPITest {
 protected:
  // Starts a server on the fixture's device under a second socket name, beside the one SetUp
  // started. Returns null when the start failed, which callers assert on. The result must be
  // destroyed before TearDown closes the device, as a local in the test body is.
  std::unique_ptr<UAPIServer> Limited(UAPIServerOptions options) {
    auto s = UAPIServer::Start(dev_, dir_ + "/run", "wgl", options);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
};

// Idle clients cost no thread and at most the connection limit: a real
// request still gets through, and idle ones go at their deadline.
TEST_F(UAPILimits, IdleClientsAreBoundedAndDropped) {
  auto server = Limited({.max_connections = 32, .workers = 2, .request_timeout = std::chrono::milliseconds(1500)});
  ASSERT_TRUE(server);
  // Counted after the start, so the poller and both workers are already included and any increase
  // would come from the clients.
  const int threads = Threads();
  std::vector<int> idle;
  // From the 33rd client on, the server drops the waiting connection closest to its deadline to
  // admit the newcomer. The connects themselves keep succeeding.
  for (int i = 0; i < 500; ++i) {
    const int fd = ConnectTo(server->Path());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_EQ(Threads(), threads);
  EXPECT_TRUE(testsupport::WaitFor([&] { return server->Connections() == 32; })) << server->Connections();
  // This client finds the server full as well. Its deadline is later than those of the idle ones,
  // so one of them makes room.
  const int fd = ConnectTo(server->Path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "get=1\n\n", 7, MSG_NOSIGNAL), 7);
  EXPECT_TRUE(ReadReply(fd).ends_with("errno=0\n\n"));
  ::close(fd);
  EXPECT_LE(server->Connections(), 32u);
  // Past the deadline every idle connection is closed from the server's side.
  EXPECT_TRUE(testsupport::WaitFor([&] { return server->Connections() == 0; })) << server->Connections();
  // 0 is an orderly end of stream from the server, both for clients displaced early and for those
  // that reached their deadline. A connection still open would give -1 after the receive timeout.
  for (int c : idle) {
    char b;
    EXPECT_EQ(::recv(c, &b, 1, 0), 0);
    ::close(c);
  }
}

// The deadline is for the whole request: a client that trickles bytes in
// is dropped all the same, and a finished connection goes at once.
TEST_F(UAPILimits, TricklingClientIsDroppedAndFinishedOnesReapedAtOnce) {
  auto server = Limited({.request_timeout = std::chrono::milliseconds(400)});
  ASSERT_TRUE(server);
  const int fd = ConnectTo(server->Path());
  ASSERT_GE(fd, 0);
  // 206 bytes at 10 ms each take at least 2.06 s, against a limit of 400 ms. The second line has
  // no newline, so the request does not complete on the way.
  const std::string request = "set=1\n" + std::string(200, '#');
  bool dropped = false;
  for (size_t i = 0; i < request.size() && !dropped; ++i) {
    // Once the server has closed its end, send fails; MSG_NOSIGNAL makes that an error return
    // where SIGPIPE would end the process. Bytes that arrive do not extend the deadline, which
    // moves only when a worker hands the connection back.
    dropped = ::send(fd, &request[i], 1, MSG_NOSIGNAL) != 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dropped) << "a request trickling for two seconds was still read";
  ::close(fd);

  const int done = ConnectTo(server->Path());
  ASSERT_GE(done, 0);
  ASSERT_EQ(::send(done, "get=1\n\n", 7, MSG_NOSIGNAL), 7);
  EXPECT_TRUE(ReadReply(done).ends_with("errno=0\n\n"));
  ::close(done);
  // After the reply the connection is polled again, and the client's close shows up as end of
  // stream, for which the server drops it.
  EXPECT_TRUE(testsupport::WaitFor([&] { return server->Connections() == 0; }));
}

// An endpoint whose text the get operation waits on until the test opens
// the gate, so a get can be held in the middle of its listing.
struct Gate {
  // Guards both flags. The condition variable serves both directions: the endpoint announces that
  // it was reached, and the test announces that the gate is open.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
};

class GatedEndpoint final : public Endpoint {
 public:
  explicit GatedEndpoint(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  core::IPAddr SrcIP() const override { return {}; }
  core::IPAddr DstIP() const override { return {}; }
  std::string DstToString() const override {
    std::unique_lock lock(gate_->mu);
    gate_->reached = true;
    gate_->cv.notify_all();
    // The wait releases the mutex, so the test can see the flag and open the gate. Ten seconds
    // outlast the five the test grants the set, yet still free the get if the gate is not opened.
    gate_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate_->open; });
    return "gated:1";
  }
  std::vector<uint8_t> DstToBytes() const override { return {}; }

 private:
  std::shared_ptr<Gate> gate_;
};

// Passes calls on to the inner bind, except that one endpoint text yields the gated endpoint.
// DstToString returns that same text, so the get prints what was set.
class GatedBind final : public Bind {
 public:
  GatedBind(std::shared_ptr<Bind> inner, std::shared_ptr<Gate> g) : inner_(std::move(inner)), gate_(std::move(g)) {}
  core::Result<BindOpen> Open(uint16_t port) override { return inner_->Open(port); }
  core::Result<void> Close() override { return inner_->Close(); }
  core::Result<void> SetMark(uint32_t m) override { return inner_->SetMark(m); }
  core::Result<void> Send(std::span<const std::span<const uint8_t>> b, const EndpointPtr& ep) override {
    return inner_->Send(b, ep);
  }
  core::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    if (text == "gated:1") return EndpointPtr(std::make_shared<GatedEndpoint>(gate_));
    return inner_->ParseEndpoint(text);
  }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  std::shared_ptr<Bind> inner_;
  std::shared_ptr<Gate> gate_;
};

TEST(UAPIConcurrency, GetInProgressDoesNotHoldUpSet) {
  auto gate = std::make_shared<Gate>();
  auto net = MemoryNetwork::Create();
  auto dev = Device::Create(std::make_shared<MemoryTun>("t", 1420),
                            std::make_shared<GatedBind>(net->NewBind("t"), gate), Logger{}, {.workers = 1});
  ASSERT_TRUE(
      dev->IpcSet(fmt::format("public_key={}\nendpoint=gated:1\n", KeyToHex(PublicKeyOf(GeneratePrivateKey())))));
  // The async policy gives the get a thread of its own; a deferred call would not start until its
  // result was asked for.
  auto get = std::async(std::launch::async, [&] { return dev->IpcGet(); });
  {
    std::unique_lock lock(gate->mu);
    // Waits until the get is inside DstToString. Starting the set earlier could let it finish
    // before the get began, which would prove nothing.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->reached; }));
  }
  // The get is stuck in its listing; a set still goes through.
  const std::string other = KeyToHex(PublicKeyOf(GeneratePrivateKey()));
  auto set = std::async(std::launch::async,
                        [&] { return dev->IpcSet(fmt::format("public_key={}\nallowed_ip=10.5.0.0/16\n", other)); });
  // The outcome is stored and checked after the gate is open, so that a set that did wait can
  // still finish and the get is not left to run out its ten seconds.
  const bool set_finished = set.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  {
    // Changing the flag under the mutex keeps the endpoint from missing the notification between
    // testing the flag and going to sleep.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(set_finished) << "the set waited for the get";
  EXPECT_TRUE(set.get());
  auto text = get.get();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("endpoint=gated:1\n"), std::string::npos);
  // The gate stays open, so this second get passes through without waiting.
  auto after = dev->IpcGet();
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("public_key=" + other + "\n"), std::string::npos);
  EXPECT_NE(after->find("allowed_ip=10.5.0.0/16\n"), std::string::npos);
  dev->Close();
}

}  // namespace
// A bind that takes any endpoint text as a route name and prints it back,
// as a carrier bind does.
class NamedEndpoint final : public Endpoint {
 public:
  explicit NamedEndpoint(std::string text) : text_(std::move(text)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  core::IPAddr SrcIP() const override { return {}; }
  core::IPAddr DstIP() const override { return {}; }
  std::string DstToString() const override { return text_; }
  std::vector<uint8_t> DstToBytes() const override { return {text_.begin(), text_.end()}; }

 private:
  std::string text_;
};

// Delegates to the inner bind except for parsing, which accepts whatever it is given.
class NamedBind final : public Bind {
 public:
  explicit NamedBind(std::shared_ptr<Bind> inner) : inner_(std::move(inner)) {}
  core::Result<BindOpen> Open(uint16_t port) override { return inner_->Open(port); }
  core::Result<void> Close() override { return inner_->Close(); }
  core::Result<void> SetMark(uint32_t m) override { return inner_->SetMark(m); }
  core::Result<void> Send(std::span<const std::span<const uint8_t>> b, const EndpointPtr& ep) override {
    return inner_->Send(b, ep);
  }
  core::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    // Even a port such as 65536 passes here, so a set succeeds for each case and the choice of
    // what to show is left to the get reply.
    return EndpointPtr(std::make_shared<NamedEndpoint>(std::string(text)));
  }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  std::shared_ptr<Bind> inner_;
};

// wg(8) resolves every endpoint it reads from the control socket and fails
// (or crashes) on a route name, so the socket shows only numeric endpoints;
// the program's own reading keeps the route name.
TEST(UAPIGet, ControlSocketShowsOnlyNumericEndpoints) {
  const struct {
    const char* endpoint;
    // Whether IpcReply should print the endpoint. The texts expected to be hidden have a route or
    // host name, a port above 65535 or none, an IPv6 zone, or an IPv6 address without brackets.
    bool on_socket;
  } cases[] = {
      {"192.0.2.10:51820", true}, {"[2001:db8::1]:51820", true},   {"tls://YWJj/ZGVm/10.231.1.2:8444", false},
      {"tls-route:8444", false},  {"example.com:51820", false},    {"192.0.2.10:65536", false},
      {"192.0.2.10:", false},     {"[fe80::1%eth0]:51820", false}, {"2001:db8::1:51820", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto net = MemoryNetwork::Create();
    auto dev = Device::Create(std::make_shared<MemoryTun>("t", 1420), std::make_shared<NamedBind>(net->NewBind("t")),
                              Logger{}, {.workers = 1});
    const std::string peer = KeyToHex(PublicKeyOf(GeneratePrivateKey()));
    ASSERT_TRUE(dev->IpcSet(fmt::format("public_key={}\nendpoint={}\n", peer, c.endpoint)));
    const std::string line = fmt::format("endpoint={}\n", c.endpoint);
    auto own = dev->IpcGet();
    ASSERT_TRUE(own);
    EXPECT_NE(own->find(line), std::string::npos);
    // The request is given without its closing empty line, just as Dispatch cuts it before a
    // worker calls IpcReply.
    const std::string reply = dev->IpcReply("get=1");
    EXPECT_NE(reply.find("public_key=" + peer + "\n"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("errno=0\n\n"));
    EXPECT_EQ(reply.find(line) != std::string::npos, c.on_socket) << reply;
    // Looking for the bare key as well shows that a hidden endpoint loses its whole line and is
    // not printed empty or altered, while the peer itself stays listed.
    EXPECT_EQ(reply.find("endpoint=") != std::string::npos, c.on_socket) << reply;
    dev->Close();
  }
}

// The get reply carries the private and preshared keys: it is allocated once
// at its full size, so no copy of them is left in memory freed by a growth
// (a string that grew holds at least half again what it needed). Many
// peers and long allowed-IP lists are what used to outgrow the estimate.
TEST(UAPIGet, ReplyWithKeysIsAllocatedOnceAtItsFullSize) {
  // Covers an empty device, one small peer, one peer with a long list, and many peers with medium
  // lists.
  const struct { int peers, allowed_ips; } cases[] = {{0, 0}, {1, 1}, {1, 3000}, {40, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} peers with {} allowed IPs", c.peers, c.allowed_ips));
    auto net = MemoryNetwork::Create();
    auto dev = Device::Create(std::make_shared<MemoryTun>("t", 1420), net->NewBind("t"), Logger{}, {.workers = 1});
    std::string set = fmt::format("private_key={}\n", KeyToHex(GeneratePrivateKey()));
    for (int p = 0; p < c.peers; ++p) {
      set += fmt::format("public_key={}\npreshared_key={}\n", KeyToHex(PublicKeyOf(GeneratePrivateKey())),
                         KeyToHex(GeneratePrivateKey()));
      for (int i = 0; i < c.allowed_ips; ++i) set += fmt::format("allowed_ip=10.{}.{}.{}/32\n", p, i / 256, i % 256);
    }
    ASSERT_TRUE(dev->IpcSet(set));
    auto own = dev->IpcGet();
    ASSERT_TRUE(own);
    // There must be spare room for the nine bytes of the closing errno line and its empty line.
    EXPECT_GE(own->capacity(), own->size() + std::string_view("errno=0\n\n").size());
    // At most 16 bytes may be spare. A string that had grown on the way would normally hold far
    // more for replies of this length.
    EXPECT_LE(own->capacity(), own->size() + kIpcReplyTail) << "the reply grew after its keys were written";
    const std::string reply = dev->IpcReply("get=1");
    ASSERT_TRUE(reply.ends_with("errno=0\n\n"));
    EXPECT_EQ(reply.size() - std::string_view("errno=0\n\n").size(), own->size());
    // A capacity no larger than that of the bare listing means the errno line fitted into the
    // reserved tail.
    EXPECT_LE(reply.capacity(), own->capacity()) << "the errno line made the reply grow";
    dev->Close();
  }
}

}  // namespace zanthera::platform::wireguard
