/*
 * Starts openssl s_server or gnutls-serv as a child process on a free loopback port and returns
 * once the kernel lists that port as listening. The OpensslServer object exists before anything
 * can fail, so an early return lets its destructor kill the child, if there is one, and close the
 * pipe.
 */
#include "testing/shadowtls/openssl_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/process.h"

namespace zanthera::shadowtls {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Whether something listens on the port, found in the kernel's socket
// tables rather than by connecting (a probe connection would be the
// server's first client, and s_server -stateless handles every client
// after a failed one statefully) or binding (which would take the port
// from the server starting up).
bool Listening(int port) {
  // The tables show ports as four hex digits, so 8080 is looked for as :1F90 followed by a space.
  // Only the port is compared, which also matches a server bound to every address, in the IPv6
  // table too.
  const std::string want = fmt::format(":{:04X} ", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && (local + " ").ends_with(want)) return true;  // TCP_LISTEN
    }
  }
  return false;
}

}  // namespace

// Binding port 0 makes the kernel pick a port, which getsockname reads back. The socket is closed
// again, so the port is free but not reserved; 0 means that a step failed.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

core::Result<std::unique_ptr<OpensslServer>> OpensslServer::Start(const OpensslServerSpec& spec) {
  std::unique_ptr<OpensslServer> srv(new OpensslServer());
  srv->port_ = FreeLoopbackPort();
  int in[2];
  // The child reads from in[0] while in[1] stays here unwritten, so its stdin neither delivers
  // data nor ends. Close-on-exec keeps the child from holding the write end of its own input.
  if (::pipe2(in, O_CLOEXEC) != 0) return core::Fail("openssl s_server: pipe failed");
  srv->stdin_ = in[1];
  const bool gnutls = spec.program == TlsServerProgram::kGnutls;
  std::vector<std::string> argv =
      gnutls ? std::vector<std::string>{"gnutls-serv",    "--port",  std::to_string(srv->port_),
                                        "--x509certfile", spec.cert, "--x509keyfile",
                                        spec.key,         "--quiet"}
             : std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(srv->port_),
                                        "-cert",   spec.cert,  "-key",    spec.key,
                                        "-quiet"};
  argv.insert(argv.end(), spec.extra.begin(), spec.extra.end());
  auto pid = core::SpawnProcess({.path = gnutls ? "/usr/bin/gnutls-serv" : "/usr/bin/openssl",
                                 .argv = argv,
                                 .stdin_fd = in[0],
                                 .stdout_fd = spec.stdout_fd});
  ::close(in[0]);
  if (!pid) return core::Fail(pid.error());
  srv->pid_ = *pid;
  // 250 rounds of 20 ms make the 5 s limit.
  for (int i = 0; i < 250; ++i) {
    if (Listening(srv->port_)) return srv;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return core::Fail(gnutls ? "gnutls-serv did not start" : "openssl s_server did not start");
}

OpensslServer::~OpensslServer() {
  // pid_ is -1 when nothing was spawned, and kill with -1 would signal every process this user may
  // signal. SIGKILL cannot be ignored, so the waitpid needs no limit.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdin_ >= 0) ::close(stdin_);
}

std::string OpensslServer::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace zanthera::shadowtls
