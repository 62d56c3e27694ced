/*
 * Opens a port on a Worker by SSH remote forwarding and hands its incoming connections out as
 * streams. SSHListen checks its arguments, dials, authenticates both ends, requires the Worker's
 * marker in the server version and requests the forwards; only then does it build the listener
 * that owns the client. From there Accept waits for forwarded connections while a thread of the
 * listener's own watches that the Worker is still heard. Whichever of them meets a failure calls
 * Close, which ends the shared context and so stops the other.
 */
#include "device/share/ssh_listen.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ip.h"
#include "core/os_error.h"
#include "device/ssh/target.h"
#include "platform/ssh/client.h"
#include "platform/ssh/dial.h"

namespace zanthera::clientshare {

using core::Fail;
using core::Result;

namespace {

constexpr char kMarker[] = "zanthera-port-publishing-v2";
constexpr auto kSetup = std::chrono::seconds(15);
constexpr auto kCheck = std::chrono::seconds(1);

// The listener SSHListen returns. The SSH client is closed only when the
// listener ends (its I/O thread is joined then); Close shuts the connection
// down, which every task sees at once.
class sshListener final : public RemoteListener {
 public:
  sshListener(std::unique_ptr<ssh::Client> client, core::UniqueFd raw, uint16_t port, const core::Context& parent)
      : client_(std::move(client)), raw_(std::move(raw)), port_(port) {
    // A child of the caller's context, so done_ ends with the caller or with Close, whichever
    // comes first.
    auto [c, cancel] = core::WithCancel(parent);
    done_ = c;
    cancel_ = cancel;
  }

  // Registers the context watcher and starts the liveness task.
  void Start(const core::Context& ctx) {
    watch_ = ctx.OnDone([fd = raw_.fd] { ::shutdown(fd, SHUT_RDWR); });
    // Owner: this listener; its destructor joins it.
    keepalive_ = std::thread([this] { Keepalive(); });
  }

  ~sshListener() override {
    Close();
    // Close has ended done_, which takes the thread out of its sleep. The join must come before
    // client_->Close(), because the loop still uses client_.
    if (keepalive_.joinable()) keepalive_.join();
    client_->Close();
  }

  Result<std::unique_ptr<net::Stream>> Accept() override {
    auto fd = client_->AcceptForward(done_);
    if (!fd) {
      // Read before Close, which itself ends done_: asked afterwards, a broken connection would
      // look like an ordinary close and its error would be lost.
      const bool closed = done_.Done();
      Close();
      if (closed) return Fail(core::NetClosed());
      return Fail(fd.error());
    }
    return net::AdoptStream(net::Runtime::Process().Executor(), fd->release());
  }

  void Close() override {
    // Accept, the liveness thread and the destructor may all get here, at the same time too; the
    // shutdown runs once.
    std::call_once(once_, [&] {
      watch_ = {};
      cancel_();
      ::shutdown(raw_.fd, SHUT_RDWR);
    });
  }

  std::string Addr() const override { return fmt::format("127.0.0.1:{}", port_); }

 private:
  // Ends the listener when the client is no longer alive or no new bytes have come for kSilence.
  // Any change in the received count is a sign of life, so forwarded traffic counts as well as
  // keepalive replies. A missing count leaves `heard` as it was.
  void Keepalive() {
    std::optional<uint64_t> seen = client_->BytesReceived();
    core::MonoTime heard = core::MonoNow();
    core::MonoTime next_keepalive = core::Later(heard, detail::kKeepalive);
    while (done_.SleepFor(kCheck)) {
      const core::MonoTime now = core::MonoNow();
      if (!client_->Alive()) break;
      if (auto bytes = client_->BytesReceived(); bytes && bytes != seen) {
        seen = bytes;
        heard = now;
      }
      if (now - heard >= detail::kSilence) break;
      if (now >= next_keepalive) {
        client_->SendKeepalive();
        next_keepalive = core::Later(now, detail::kKeepalive);
      }
    }
    Close();
  }

  std::unique_ptr<ssh::Client> client_;
  core::UniqueFd raw_;  // a copy of the connection, to shut it down
  uint16_t port_;
  core::Context done_;
  std::function<void()> cancel_;
  core::CancelRegistration watch_;
  std::once_flag once_;
  std::thread keepalive_;
};

}  // namespace

namespace detail {
// The marker must be a whole word between spaces: "x zanthera-port-publishing-v2" matches,
// "zanthera-port-publishing-v21" does not.
bool OffersPortPublishing(std::string_view version) {
  size_t i = 0;
  while (i < version.size()) {
    while (i < version.size() && std::isspace(static_cast<unsigned char>(version[i]))) ++i;
    size_t j = i;
    while (j < version.size() && !std::isspace(static_cast<unsigned char>(version[j]))) ++j;
    if (j > i && version.substr(i, j - i) == kMarker) return true;
    i = j;
  }
  return false;
}
}  // namespace detail

SSHDialFunc PlainSSHDialer(std::chrono::nanoseconds timeout) {
  return
      [timeout](const core::Context& ctx, const std::string& address) { return ssh::DialTCP(ctx, address, timeout); };
}

Result<std::unique_ptr<RemoteListener>> SSHListen(const core::Context& ctx, const std::string& /*worker_id*/,
                                                  const std::string& worker_ip, uint16_t port,
                                                  const std::string& access, const std::string& private_key,
                                                  const std::string& host_key, const SSHDialFunc& dial) {
  auto ip = core::IPAddr::Parse(worker_ip);
  // Checked before dialling, so bad input costs no connection. Ports start at 1024, and only a
  // specific IPv4 unicast address passes the IP checks.
  if (!ip || !ip->Is4() || ip->IsUnspecified() || ip->IsMulticast() || port < 1024 ||
      host_key.size() != clientssh::kHostKeySize || (access != "private" && access != "worker")) {
    return Fail("Worker port, access or SSH identity is not ready");
  }
  if (auto k = ssh::CheckPrivateKey(private_key); !k) {
    return Fail(core::Wrap(k.error(), "read Device SSH identity"));
  }
  const std::string pinned = clientssh::Ed25519Wire(host_key);
  ZA_ASSIGN_OR_RETURN(core::UniqueFd fd, dial(ctx, ssh::JoinHostPort(worker_ip, clientssh::kSSHPort)));
  // Taken before Handshake gets fd. Both descriptors name one socket, so a shutdown through this
  // one also ends reads and writes that the client has blocked on its own.
  core::UniqueFd raw(::fcntl(fd.fd, F_DUPFD_CLOEXEC, 0));
  if (!raw.valid()) return Fail(core::ErrnoErr(errno, "dup"));
  // Set-up, from the dial to the end of the forward requests, within 15 s;
  // the caller's end stops it at once (the connection is shut down).
  auto [setup, cancel_setup] = core::WithTimeout(ctx, kSetup);
  // Cancels the set-up context on every return path, early failures included.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{cancel_setup};
  auto watch = setup.OnDone([fd = raw.fd] { ::shutdown(fd, SHUT_RDWR); });
  ssh::ClientConfig cfg{.user = clientssh::kSSHUser,
                        .private_key = private_key,
                        .check_host_key = [&](std::string_view wire) -> Result<void> {
                          if (wire != pinned) return Fail("host key does not match the pinned Worker key");
                          return core::Ok();
                        },
                        .handshake_timeout = kSetup};
  auto client = ssh::Client::Handshake(setup, std::move(fd), cfg);
  if (!client) return Fail(core::Wrap(client.error(), "authenticate Worker SSH"));
  if (!detail::OffersPortPublishing((*client)->ServerVersion())) {
    (*client)->Close();
    return Fail(WorkerUpgradeRequired());
  }
  std::vector<std::string> binds = {"127.0.0.1"};
  if (access == "private") binds.push_back(ip->String());
  for (const auto& bind : binds) {
    if (auto f = (*client)->ListenForward(setup, bind, port); !f) {
      (*client)->Close();
      return Fail(core::Err(fmt::format("{} ({}:{}): {}", PortUnavailable().Message(), bind, port, f.error().Message()),
                            {PortUnavailable(), f.error()}));
    }
  }
  // Set-up is over: its deadline must no longer shut down the connection, which now follows the
  // listener's own watcher on ctx.
  watch = {};
  auto listener = std::make_unique<sshListener>(std::move(*client), std::move(raw), port, ctx);
  listener->Start(ctx);
  return std::unique_ptr<RemoteListener>(std::move(listener));
}

}  // namespace zanthera::clientshare
