#include "platform/ssh/client.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__aarch64__)
#include <sys/auxv.h>

#include <asm/hwcap.h>
#endif

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients use too

#include "core/base64.h"
#include "core/clock.h"
#include "core/os_error.h"
#include "platform/ssh/errors.h"
#include "platform/ssh/waker.h"

namespace zanthera::ssh {

// ---- Shared between a Channel and the I/O thread -----------------------------

struct Channel::State {
  std::mutex mu;
  bool opened = false;               // guarded by mu: the exec request was accepted
  bool done = false;                 // guarded by mu: the channel is over
  int exit_status = -1;              // guarded by mu
  std::optional<core::Err> failure;  // guarded by mu: why it ended early or never opened
  bool abandoned = false;            // guarded by mu: the Channel was destroyed
  core::Wakeup wake;                 // notified on every change above
};

namespace {

constexpr size_t kChunk = 32 * 1024;
// What the I/O thread moves at once, and what a bridge holds for a socket
// that does not take it yet before it stops reading the channel (libssh then
// holds the rest, within the window, and the window stops growing).
constexpr size_t kMove = 256 * 1024;
constexpr size_t kPendingCap = 256 * 1024;
// One poll of the session reads at most a few KiB of the socket; a turn
// lets libssh read on while the socket holds more, up to this many polls.
constexpr int kPullsPerTurn = 64;
constexpr uint64_t kUnseen = ~uint64_t{0};

using core::Fail;
using core::Ok;
using core::Result;

// Waits for the session's socket (and for what libssh wants to write) or the
// end of `ctx`; false once the context ended.
bool WaitIO(ssh_session session, const core::Context& ctx, const detail::ContextWaker& waker) {
  if (ctx.Done()) return false;
  const int flags = ::ssh_get_poll_flags(session);
  pollfd fds[2] = {{::ssh_get_fd(session), static_cast<short>(POLLIN | ((flags & SSH_WRITE_PENDING) ? POLLOUT : 0)), 0},
                   {waker.Fd(), POLLIN, 0}};
  const bool have_waker = waker.Fd() >= 0;
  // Without an eventfd the wait is sliced so that the context is still seen.
  (void)::poll(fds, have_waker ? 2 : 1, have_waker ? -1 : 50);
  return !ctx.Done();
}

// The kind of a libssh failure, judged from the connection itself: a socket
// that reports end of stream or an error is the network's doing; one still
// open means the protocol refused something.
Failure Classify(int own_fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(own_fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return Failure::kNetwork;
  pollfd p{own_fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0) {
    if (p.revents & POLLERR) return Failure::kNetwork;
    char c;
    const ssize_t n = ::recv(own_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Failure::kEndOfStream;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Failure::kNetwork;
  }
  return Failure::kNegotiation;
}

std::string LibraryText(ssh_session session) {
  const char* text = ::ssh_get_error(session);
  return text != nullptr && *text != '\0' ? text : "unknown failure";
}

// The failure of a step whose context may have ended: our own time limit
// reads as a timeout, the caller's end as its error.
core::Err ContextFailure(const std::string& what, const core::Context& caller) {
  if (caller.Done()) {
    const core::Err why = *caller.Err();
    return MakeFailure(Failure::kNetwork, what + ": " + why.Message(), {why});
  }
  return MakeFailure(Failure::kNetwork, what + ": i/o timeout");
}

// The ciphers offered, most wanted first, or null for the library's own
// order. Where the processor has AES and carry-less multiplication, AES-GCM
// encrypts bulk data several times faster than ChaCha20-Poly1305 (on both
// ends: a server decrypting a file upload is bound by it as well), so it
// leads; elsewhere ChaCha20-Poly1305, constant-time in software, stays first.
// The set is the library's default set either way.
const char* PreferredCiphers() {
  static const bool aes_hardware = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
    const unsigned long caps = ::getauxval(AT_HWCAP);
    return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
    return false;
#endif
  }();
  return aes_hardware ? "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                        "aes256-ctr,aes192-ctr,aes128-ctr"
                      : nullptr;
}

std::string WireKey(ssh_key key) {
  char* b64 = nullptr;
  if (::ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return {};
  std::string text(b64);
  ::ssh_string_free_char(b64);
  return core::Base64Decode(text).value_or("");
}

}  // namespace

Result<void> CheckPrivateKey(std::string_view text) {
  ssh_key key = nullptr;
  const std::string copy(text);
  if (::ssh_pki_import_privkey_base64(copy.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return Fail("invalid private key");
  }
  ::ssh_key_free(key);
  return Ok();
}

// ---- The I/O thread -----------------------------------------------------------
//
// One loop owns the session: run the queued tasks, let libssh read and
// write its socket, move each bridge's bytes, then poll the session socket,
// the task eventfd and every bridge socket for what the bridges can use.
//
//   bridge: kOpen --open_session--> kExec --request_exec--> kRun --close--> gone
//
// libssh reads the session socket inside many calls, not only in the
// session's poll: a channel read that finds its buffer empty, the flush of a
// write or of an EOF, an accept, a keepalive. What such a read brings is
// parsed at once into the buffer of whichever channel it is for, where no
// poll of the socket can see it any more. So a turn counts the bytes libssh
// took from the socket (its socket counter): a bridge looks into libssh
// again only when the count moved since it last found its channel empty,
// and the loop sleeps only after a turn in which the bridges' own calls took
// nothing, since what they took may be waiting for a bridge that had
// already looked. libssh grows a channel's window only as the channel is
// read, so bytes left unread there also stop the server's sending.
//
// Output: libssh writes its socket once per poll that finds it writable and
// queues the rest. While it holds unsent bytes (ssh_blocking_flush says
// SSH_AGAIN) no bridge feeds a channel; the loop waits for the socket to
// become writable instead of queueing a whole window in memory.

struct Client::IO {
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  core::UniqueFd own_fd;  // our copy of the connection, for classifying failures
  core::UniqueFd task_fd;
  std::thread thread;
  // The bytes libssh read from and wrote to the socket (the I/O thread's
  // only after the handshake; libssh updates it).
  ssh_counter_struct socket_count{};
  std::vector<char> scratch = std::vector<char>(kMove);  // the I/O thread's only
  bool out_blocked = false;                              // the I/O thread's only: see above

  std::mutex mu;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  bool stop = false;                        // guarded by mu
  bool alive = true;                        // guarded by mu

  // Bytes in order, taken from the front without moving the rest each time.
  class ByteQueue {
   public:
    bool empty() const { return head_ == data_.size(); }
    size_t size() const { return data_.size() - head_; }
    const char* data() const { return data_.data() + head_; }
    void Append(const char* p, size_t n) { data_.append(p, n); }
    void Consume(size_t n) {
      head_ += n;
      if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
      } else if (head_ >= kChunk && head_ * 2 >= data_.size()) {
        data_.erase(0, head_);
        head_ = 0;
      }
    }
    // Also gives the memory back.
    void Clear() {
      if (data_.capacity() > kChunk) {
        std::string().swap(data_);
      } else {
        data_.clear();
      }
      head_ = 0;
    }

   private:
    std::string data_;
    size_t head_ = 0;
  };

  struct Bridge {
    std::shared_ptr<Channel::State> state;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};  // registered on `channel` while it is ours
    core::UniqueFd sock;
    std::string command;
    enum Phase { kOpen, kExec, kRun } phase = kOpen;
    ByteQueue to_sock;
    ByteQueue to_channel;
    uint64_t looked = kUnseen;  // the socket count when the channel's buffer was last found empty
    bool sock_eof = false;      // the local writer shut its side
    bool eof_sent = false;      // we sent the channel's EOF
    bool channel_eof = false;   // the command's output ended
    bool sock_shut = false;     // we shut the socket's write side
    bool local_gone = false;    // the local reader is gone: output is dropped
    bool progress = false;      // this turn moved bytes or changed state
    bool forwarded = false;     // a channel the server opened for a remote forward
  };
  std::vector<std::unique_ptr<Bridge>> bridges;  // the I/O thread's only

  // Remote forwards: requests in the order asked (the I/O thread's only),
  // and the bridged sockets of forwarded connections not yet taken.
  struct ForwardRequest {
    std::string address;
    int port = 0;
    std::mutex mu;
    bool done = false;                 // guarded by mu
    std::optional<core::Err> failure;  // guarded by mu
    core::Wakeup wake;
  };
  std::deque<std::shared_ptr<ForwardRequest>> forward_requests;
  bool accepting = false;               // the I/O thread's only: a forward was granted
  std::deque<core::UniqueFd> accepted;  // guarded by mu
  core::Wakeup accept_wake;             // notified when `accepted` grows or the session ends

  static void Settle(ForwardRequest& r, std::optional<core::Err> failure) {
    {
      std::lock_guard lock(r.mu);
      r.done = true;
      r.failure = std::move(failure);
    }
    r.wake.Notify();
  }
  void StepForwardRequests();
  void AcceptChannels();

  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(fn));
    }
    const uint64_t one = 1;
    (void)!::write(task_fd.fd, &one, sizeof one);
  }

  static void Finish(Bridge& b, std::optional<core::Err> failure, int status) {
    {
      std::lock_guard lock(b.state->mu);
      if (!b.state->done) {
        b.state->done = true;
        b.state->exit_status = status;
        if (failure && !b.state->failure) b.state->failure = failure;
      }
    }
    b.state->wake.Notify();
  }

  // The channel's standard error is dropped as libssh parses it; its
  // standard output stays in libssh's buffer until the bridge reads it.
  static void Watch(Bridge& b) {
    b.callbacks = {};
    b.callbacks.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void*) -> int {
      return is_stderr ? static_cast<int>(len) : 0;
    };
    ssh_callbacks_init(&b.callbacks);
    (void)::ssh_set_channel_callbacks(b.channel, &b.callbacks);
  }
  // Frees the channel (closing it first when `close`); libssh may keep its
  // record until the server's close arrives, so the callbacks go first.
  static void Release(Bridge& b, bool close) {
    if (b.channel == nullptr) return;
    (void)::ssh_remove_channel_callbacks(b.channel, &b.callbacks);
    if (close) (void)::ssh_channel_close(b.channel);
    ::ssh_channel_free(b.channel);
    b.channel = nullptr;
  }

  void Run();
  void Pull();
  bool OutputClear();
  bool Step(Bridge& b);  // false when the bridge is over
  static void ToSock(Bridge& b, const char* data, size_t size);
  static void FlushToSock(Bridge& b);
  void EndAll(const core::Err& why);
};

void Client::IO::StepForwardRequests() {
  while (!forward_requests.empty()) {
    ForwardRequest& r = *forward_requests.front();
    const int rc = ::ssh_channel_listen_forward(session, r.address.c_str(), r.port, nullptr);
    if (rc == SSH_AGAIN) return;
    if (rc == SSH_OK) {
      accepting = true;
      Settle(r, std::nullopt);
    } else {
      Settle(r, MakeFailure(Classify(own_fd.fd), "forwarding refused: " + LibraryText(session)));
    }
    forward_requests.pop_front();
  }
}

void Client::IO::AcceptChannels() {
  for (;;) {
    int port = 0;
    ssh_channel ch = ::ssh_channel_open_forward_port(session, 0, &port, nullptr, nullptr);
    if (ch == nullptr) return;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      (void)::ssh_channel_close(ch);
      ::ssh_channel_free(ch);
      continue;
    }
    core::UniqueFd local(pair[0]);
    auto b = std::make_unique<Bridge>();
    b->state = std::make_shared<Channel::State>();
    b->state->opened = true;
    b->channel = ch;
    Watch(*b);
    b->sock = core::UniqueFd(pair[1]);
    (void)::fcntl(b->sock.fd, F_SETFL, ::fcntl(b->sock.fd, F_GETFL) | O_NONBLOCK);
    b->phase = Bridge::kRun;
    b->forwarded = true;
    bridges.push_back(std::move(b));
    {
      std::lock_guard lock(mu);
      accepted.push_back(std::move(local));
    }
    accept_wake.Notify();
  }
}

void Client::IO::EndAll(const core::Err& why) {
  for (auto& r : forward_requests) Settle(*r, why);
  forward_requests.clear();
  accept_wake.Notify();
  for (auto& b : bridges) {
    Release(*b, false);
    Finish(*b, why, -1);
  }
  bridges.clear();
}

void Client::IO::Pull() {
  for (int i = 0; i < kPullsPerTurn; ++i) {
    const uint64_t before = socket_count.in_bytes;
    (void)::ssh_event_dopoll(event, 0);
    if (socket_count.in_bytes == before) return;
  }
}

bool Client::IO::OutputClear() {
  if (!out_blocked && ::ssh_blocking_flush(session, 0) == SSH_AGAIN) out_blocked = true;
  return !out_blocked;
}

// Sends what the socket takes now, behind what already waits; the rest
// waits in `to_sock`.
void Client::IO::ToSock(Bridge& b, const char* data, size_t size) {
  size_t done = 0;
  while (done < size && b.to_sock.empty()) {
    const ssize_t n = ::send(b.sock.fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    b.local_gone = true;
    b.to_sock.Clear();
    return;
  }
  if (done < size) b.to_sock.Append(data + done, size - done);
}

void Client::IO::FlushToSock(Bridge& b) {
  while (!b.to_sock.empty() && !b.local_gone) {
    const ssize_t n = ::send(b.sock.fd, b.to_sock.data(), b.to_sock.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      b.to_sock.Consume(static_cast<size_t>(n));
      b.progress = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    b.local_gone = true;
    b.to_sock.Clear();
  }
}

bool Client::IO::Step(Bridge& b) {
  b.progress = false;
  {
    std::lock_guard lock(b.state->mu);
    if (b.state->abandoned) {
      Release(b, true);
      b.state->done = true;
      return false;
    }
  }
  auto fail = [&](const std::string& what) {
    Finish(b, MakeFailure(Failure::kNegotiation, what + ": " + LibraryText(session)), -1);
    Release(b, false);
    return false;
  };
  if (b.phase == Bridge::kOpen) {
    const int rc = ::ssh_channel_open_session(b.channel);
    if (rc == SSH_AGAIN) return true;
    if (rc != SSH_OK) return fail("open session channel");
    b.phase = Bridge::kExec;
  }
  if (b.phase == Bridge::kExec) {
    const int rc = ::ssh_channel_request_exec(b.channel, b.command.c_str());
    if (rc == SSH_AGAIN) return true;
    if (rc != SSH_OK) return fail("start command");
    b.phase = Bridge::kRun;
    {
      std::lock_guard lock(b.state->mu);
      b.state->opened = true;
    }
    b.state->wake.Notify();
  }
  char* const buf = scratch.data();
  // The socket's pending bytes first, then the command's output to it.
  FlushToSock(b);
  if (!b.channel_eof && b.looked != socket_count.in_bytes) {
    for (;;) {
      if (b.to_sock.size() >= kPendingCap) {
        b.looked = kUnseen;  // libssh may hold more: look again once the socket took some
        break;
      }
      const int n = ::ssh_channel_read_nonblocking(b.channel, buf, static_cast<uint32_t>(kMove), 0);
      if (n > 0) {
        b.progress = true;
        if (!b.local_gone) ToSock(b, buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 && !::ssh_channel_is_eof(b.channel) && !::ssh_channel_is_closed(b.channel)) {
        b.looked = socket_count.in_bytes;
        break;
      }
      b.channel_eof = true;
      b.progress = true;
      break;
    }
  }
  if (b.channel_eof && b.to_sock.empty() && !b.sock_shut) {
    ::shutdown(b.sock.fd, SHUT_WR);
    b.sock_shut = true;
  }
  // The socket to the command's input, within the window the server gave
  // and while libssh has sent what it holds.
  const bool open = ::ssh_channel_is_open(b.channel) && !::ssh_channel_is_closed(b.channel);
  while (open && !b.eof_sent) {
    if (!b.to_channel.empty()) {
      const uint32_t window = ::ssh_channel_window_size(b.channel);
      if (window == 0) break;
      const int n = ::ssh_channel_write(b.channel, b.to_channel.data(),
                                        static_cast<uint32_t>(std::min<size_t>(b.to_channel.size(), window)));
      if (n == SSH_ERROR) {
        b.sock_eof = true;
        b.to_channel.Clear();
        break;
      }
      if (n <= 0) break;  // a key exchange is under way
      b.to_channel.Consume(static_cast<size_t>(n));
      b.progress = true;
      continue;
    }
    if (b.sock_eof) {
      (void)::ssh_channel_send_eof(b.channel);
      b.eof_sent = true;
      b.progress = true;
      break;
    }
    const uint32_t window = ::ssh_channel_window_size(b.channel);
    if (window == 0 || !OutputClear()) break;
    const ssize_t n = ::recv(b.sock.fd, buf, std::min<size_t>(kMove, window), MSG_DONTWAIT);
    if (n > 0) {
      b.to_channel.Append(buf, static_cast<size_t>(n));
      b.progress = true;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      b.sock_eof = true;
    } else {
      break;
    }
  }
  if (b.forwarded && b.sock_eof && !b.local_gone) {
    // The local owner closed its end entirely (not just its sending).
    pollfd p{b.sock.fd, 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) b.local_gone = true;
  }
  if (b.forwarded && b.sock_eof && b.local_gone) {
    Release(b, true);
    Finish(b, std::nullopt, -1);
    return false;
  }
  if (::ssh_channel_is_closed(b.channel) && b.channel_eof && b.to_sock.empty()) {
    const int status = ::ssh_channel_get_exit_status(b.channel);
    Release(b, false);
    Finish(b, std::nullopt, status < 0 ? -1 : status);
    return false;
  }
  return true;
}

void Client::IO::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    std::deque<std::function<void()>> now;
    bool stopping;
    {
      std::lock_guard lock(mu);
      now.swap(tasks);
      stopping = stop;
    }
    uint64_t drained;
    while (::read(task_fd.fd, &drained, sizeof drained) > 0) {
    }
    for (auto& fn : now) fn();
    if (stopping) break;
    Pull();
    if (!::ssh_is_connected(session) || (::ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      const Failure kind = Classify(own_fd.fd) == Failure::kNetwork ? Failure::kNetwork : Failure::kEndOfStream;
      EndAll(MakeFailure(kind, "ssh connection ended: " + LibraryText(session)));
      std::lock_guard lock(mu);
      alive = false;
      accept_wake.Notify();
      // Tasks still arrive (Exec); they see the session gone and fail.
      if (stop) break;
    }
    bool connected;
    {
      std::lock_guard lock(mu);
      connected = alive;
    }
    if (connected) {
      StepForwardRequests();
      if (accepting) AcceptChannels();
    }
    const uint64_t taken = socket_count.in_bytes;
    out_blocked = false;
    bool busy = false;
    for (size_t i = 0; i < bridges.size();) {
      if (Step(*bridges[i])) {
        busy = busy || bridges[i]->progress;
        ++i;
      } else {
        busy = true;
        bridges.erase(bridges.begin() + static_cast<long>(i));
      }
    }
    // What the bridges' own calls read may wait for one that already looked.
    if (socket_count.in_bytes != taken) busy = true;
    fds.clear();
    fds.push_back({task_fd.fd, POLLIN, 0});
    if (connected) {
      const int flags = ::ssh_get_poll_flags(session);
      fds.push_back(
          {::ssh_get_fd(session), static_cast<short>(POLLIN | ((flags & SSH_WRITE_PENDING) ? POLLOUT : 0)), 0});
    }
    for (auto& b : bridges) {
      short events = 0;
      if (b->phase == Bridge::kRun && !b->sock_eof && b->to_channel.empty() && !b->eof_sent && !out_blocked &&
          ::ssh_channel_window_size(b->channel) > 0) {
        events |= POLLIN;
      }
      if (!b->to_sock.empty() && !b->local_gone) events |= POLLOUT;
      // A forwarded connection's owner may close its end after its EOF:
      // watched for the hang-up alone.
      if (events != 0 || (b->forwarded && b->sock_eof && !b->local_gone)) fds.push_back({b->sock.fd, events, 0});
    }
    (void)::poll(fds.data(), fds.size(), busy ? 0 : -1);
  }
  EndAll(MakeFailure(Failure::kEndOfStream, "ssh connection closed"));
  ::ssh_disconnect(session);
  ::ssh_event_free(event);
  ::ssh_free(session);
  session = nullptr;
  std::lock_guard lock(mu);
  alive = false;
  accept_wake.Notify();
}

// ---- Handshake ------------------------------------------------------------------

Result<std::unique_ptr<Client>> Client::Handshake(const core::Context& ctx, core::UniqueFd fd,
                                                  const ClientConfig& cfg) {
  auto io = std::make_shared<IO>();
  io->own_fd = std::move(fd);
  {
    // Small packets go out at once. Held back until the packet before them
    // is acknowledged, a request whose head and body leave in two writes
    // waits out the server's delayed acknowledgement (40 ms), and so does
    // each keystroke. A descriptor that is not TCP keeps what it has.
    const int on = 1;
    (void)::setsockopt(io->own_fd.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  io->task_fd = core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!io->task_fd.valid()) return Fail(core::ErrnoErr(errno, "eventfd"));
  // libssh closes the descriptor it is given; it gets a copy of its own.
  const int lib_fd = ::fcntl(io->own_fd.fd, F_DUPFD_CLOEXEC, 0);
  if (lib_fd < 0) return Fail(core::ErrnoErr(errno, "dup"));
  ssh_session s = ::ssh_new();
  if (s == nullptr) {
    ::close(lib_fd);
    return Fail("ssh: cannot allocate a session");
  }
  io->session = s;
  struct Guard {
    std::shared_ptr<IO>& io;
    bool keep = false;
    ~Guard() {
      if (!keep && io->session != nullptr) {
        ::ssh_free(io->session);
        io->session = nullptr;
      }
    }
  } guard{io};
  int verbosity = SSH_LOG_NOLOG;
  int no = 0;
  socket_t sock = lib_fd;
  if (::ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK) {
    ::close(lib_fd);
    return Fail("ssh: cannot use the connection");
  }
  (void)::ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  (void)::ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  (void)::ssh_options_set(s, SSH_OPTIONS_HOST, "worker");
  if (const char* ciphers = PreferredCiphers()) {
    (void)::ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
    (void)::ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
  }
  if (::ssh_options_set(s, SSH_OPTIONS_USER, cfg.user.c_str()) != SSH_OK ||
      ::ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, "ssh-ed25519") != SSH_OK) {
    return Fail("ssh: " + LibraryText(s));
  }
  ssh_key key = nullptr;
  if (::ssh_pki_import_privkey_base64(cfg.private_key.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return Fail("ssh: invalid private key");
  }
  struct KeyGuard {
    ssh_key k;
    ~KeyGuard() { ::ssh_key_free(k); }
  } key_guard{key};
  ::ssh_set_blocking(s, 0);
  ::ssh_set_counters(s, &io->socket_count, nullptr);

  auto [hs_ctx, cancel] = core::WithTimeout(ctx, cfg.handshake_timeout);
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } release{cancel};
  detail::ContextWaker waker(hs_ctx);

  for (;;) {
    const int rc = ::ssh_connect(s);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) {
      // A key exchange that found no common algorithm is refused by the
      // library itself; the server, which found none either, may already
      // have closed, so the socket's state says nothing about it.
      const std::string text = LibraryText(s);
      const Failure kind = text.starts_with("kex error") ? Failure::kNegotiation : Classify(io->own_fd.fd);
      return Fail(MakeFailure(kind, "ssh handshake: " + text));
    }
    if (!WaitIO(s, hs_ctx, waker)) return Fail(ContextFailure("ssh handshake", ctx));
  }
  ssh_key server_key = nullptr;
  if (::ssh_get_server_publickey(s, &server_key) != SSH_OK || server_key == nullptr) {
    return Fail(MakeFailure(Failure::kNegotiation, "ssh handshake: the server sent no host key"));
  }
  const std::string wire = WireKey(server_key);
  ::ssh_key_free(server_key);
  if (cfg.check_host_key) {
    if (auto ok = cfg.check_host_key(wire); !ok) {
      return Fail(MakeFailure(Failure::kHostIdentity, "ssh handshake: " + ok.error().Message(), {ok.error()}));
    }
  } else {
    return Fail(MakeFailure(Failure::kHostIdentity, "ssh handshake: no host key check was configured"));
  }
  for (;;) {
    const int rc = ::ssh_userauth_publickey(s, nullptr, key);
    if (rc == SSH_AUTH_SUCCESS) break;
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return Fail(MakeFailure(Failure::kAuthRefused, "ssh: the server refused the key for " + cfg.user));
    }
    if (rc != SSH_AUTH_AGAIN) return Fail(MakeFailure(Classify(io->own_fd.fd), "ssh authenticate: " + LibraryText(s)));
    if (!WaitIO(s, hs_ctx, waker)) return Fail(ContextFailure("ssh authenticate", ctx));
  }
  const char* banner = ::ssh_get_serverbanner(s);

  io->event = ::ssh_event_new();
  if (io->event == nullptr || ::ssh_event_add_session(io->event, s) != SSH_OK) {
    if (io->event != nullptr) ::ssh_event_free(io->event);
    io->event = nullptr;
    return Fail("ssh: cannot watch the session");
  }
  guard.keep = true;
  std::unique_ptr<Client> client(new Client());
  client->server_version_ = banner != nullptr ? banner : "";
  client->io_ = io;
  // Owner: the Client, which joins it in Close.
  client->stats_fd_ = core::UniqueFd(::fcntl(io->own_fd.fd, F_DUPFD_CLOEXEC, 0));
  io->thread = std::thread([raw = io.get()] { raw->Run(); });
  return client;
}

// ---- Client ------------------------------------------------------------------------

Client::~Client() { Close(); }

void Client::Close() {
  if (!io_) return;
  {
    std::lock_guard lock(io_->mu);
    io_->stop = true;
  }
  io_->Post([] {});
  if (io_->thread.joinable()) io_->thread.join();
  io_.reset();
}

bool Client::Alive() const {
  if (!io_) return false;
  std::lock_guard lock(io_->mu);
  return io_->alive && !io_->stop;
}

Result<std::unique_ptr<Channel>> Client::Exec(const core::Context& ctx, const std::string& command) {
  if (!io_ || !Alive()) return Fail(MakeFailure(Failure::kEndOfStream, "ssh connection closed"));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Fail(core::ErrnoErr(errno, "socketpair"));
  }
  core::UniqueFd local(pair[0]);
  core::UniqueFd remote(pair[1]);
  (void)::fcntl(remote.fd, F_SETFL, ::fcntl(remote.fd, F_GETFL) | O_NONBLOCK);
  auto state = std::make_shared<Channel::State>();
  auto bridge = std::make_unique<IO::Bridge>();
  bridge->state = state;
  bridge->sock = std::move(remote);
  bridge->command = command;
  IO* io = io_.get();
  io_->Post([io, b = std::shared_ptr<IO::Bridge>(std::move(bridge))]() mutable {
    bool connected;
    {
      std::lock_guard lock(io->mu);
      connected = io->alive;
    }
    if (!connected) {
      IO::Finish(*b, MakeFailure(Failure::kEndOfStream, "ssh connection closed"), -1);
      return;
    }
    b->channel = ::ssh_channel_new(io->session);
    if (b->channel == nullptr) {
      IO::Finish(*b, MakeFailure(Failure::kNegotiation, "open session channel: " + LibraryText(io->session)), -1);
      return;
    }
    auto owned = std::make_unique<IO::Bridge>(std::move(*b));
    IO::Watch(*owned);
    io->bridges.push_back(std::move(owned));
  });
  std::unique_ptr<Channel> ch(new Channel(state, std::move(local), io_));
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->opened) break;
      if (state->done) return Fail(state->failure.value_or(MakeFailure(Failure::kNegotiation, "command refused")));
    }
    if (core::Wait(ctx, std::nullopt, &state->wake) == core::Woke::kDone) {
      return Fail(ContextFailure("start command", ctx));
    }
  }
  return ch;
}

Result<void> Client::ListenForward(const core::Context& ctx, const std::string& address, int port) {
  if (!io_ || !Alive()) return Fail(MakeFailure(Failure::kEndOfStream, "ssh connection closed"));
  auto req = std::make_shared<IO::ForwardRequest>();
  req->address = address;
  req->port = port;
  IO* io = io_.get();
  io_->Post([io, req] {
    bool connected;
    {
      std::lock_guard lock(io->mu);
      connected = io->alive;
    }
    if (!connected) {
      IO::Settle(*req, MakeFailure(Failure::kEndOfStream, "ssh connection closed"));
      return;
    }
    io->forward_requests.push_back(req);
  });
  for (;;) {
    {
      std::lock_guard lock(req->mu);
      if (req->done) {
        if (req->failure) return Fail(*req->failure);
        return core::Ok();
      }
    }
    if (core::Wait(ctx, std::nullopt, &req->wake) == core::Woke::kDone) {
      return Fail(ContextFailure("request forwarding", ctx));
    }
  }
}

Result<core::UniqueFd> Client::AcceptForward(const core::Context& ctx) {
  if (!io_) return Fail(MakeFailure(Failure::kEndOfStream, "ssh connection closed"));
  for (;;) {
    {
      std::lock_guard lock(io_->mu);
      if (!io_->accepted.empty()) {
        core::UniqueFd fd = std::move(io_->accepted.front());
        io_->accepted.pop_front();
        return fd;
      }
      if (!io_->alive || io_->stop) return Fail(MakeFailure(Failure::kEndOfStream, "ssh connection closed"));
    }
    if (core::Wait(ctx, std::nullopt, &io_->accept_wake) == core::Woke::kDone) {
      return Fail(ContextFailure("accept forwarded connection", ctx));
    }
  }
}

void Client::SendKeepalive() {
  if (!io_) return;
  IO* io = io_.get();
  io_->Post([io] {
    // A forward request shares the session's one pending global request.
    if (!io->forward_requests.empty() || io->session == nullptr) return;
    // The first call collects the reply to the previous keepalive, when it
    // came, so that the second sends a new one.
    ::ssh_send_keepalive(io->session);
    ::ssh_send_keepalive(io->session);
  });
}

std::optional<uint64_t> Client::BytesReceived() const {
  if (!stats_fd_.valid()) return std::nullopt;
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(stats_fd_.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return info.tcpi_bytes_received;
}

Result<ExecOutput> Client::RunCapped(const core::Context& ctx, const std::string& command, size_t limit) {
  ZA_ASSIGN_OR_RETURN(auto ch, Exec(ctx, command));
  ::shutdown(ch->Fd(), SHUT_WR);
  ExecOutput out;
  ZA_ASSIGN_OR_RETURN(out.stdout_data, ch->ReadToEnd(ctx, limit));
  ZA_ASSIGN_OR_RETURN(out.exit_status, ch->Wait(ctx));
  return out;
}

// ---- Channel -----------------------------------------------------------------------

Channel::~Channel() {
  fd_.Close();
  bool done;
  {
    std::lock_guard lock(state_->mu);
    state_->abandoned = true;
    done = state_->done;
  }
  // Let the I/O thread close the channel now rather than at its next turn.
  if (!done) {
    if (auto io = std::static_pointer_cast<Client::IO>(io_.lock())) io->Post([] {});
  }
}

Result<std::string> Channel::ReadToEnd(const core::Context& ctx, size_t limit) {
  std::string data;
  detail::ContextWaker waker(ctx);
  char buf[kChunk];
  for (;;) {
    const ssize_t n = ::recv(fd_.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > limit) {
        return Fail(MakeFailure(Failure::kOutputLimit, fmt::format("command output exceeded {} bytes", limit)));
      }
      continue;
    }
    if (n == 0) return data;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(core::ErrnoErr(errno, "read", "command output"));
    pollfd fds[2] = {{fd_.fd, POLLIN, 0}, {waker.Fd(), POLLIN, 0}};
    (void)::poll(fds, waker.Fd() >= 0 ? 2 : 1, waker.Fd() >= 0 ? -1 : 50);
    if (ctx.Done()) return Fail(ContextFailure("read command output", ctx));
  }
}

Result<int> Channel::Wait(const core::Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->done) {
        if (state_->failure) return Fail(*state_->failure);
        return state_->exit_status;
      }
    }
    if (core::Wait(ctx, std::nullopt, &state_->wake) == core::Woke::kDone) {
      return Fail(ContextFailure("wait for command", ctx));
    }
  }
}

}  // namespace zanthera::ssh
