// The control socket: a unix socket per device, served by one poll loop and
// a few workers (see UAPIServer in uapi.h).

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/wireguard/constants.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/uapi.h"

namespace zanthera::platform::wireguard {

core::Result<std::unique_ptr<UAPIListener>> UAPIListener::Listen(const std::string& dir, const std::string& name) {
  ZA_ASSIGN_OR_RETURN(auto l, Open(dir, name));
  ZA_RETURN_IF_ERROR(l->StartListening());
  return l;
}

core::Result<std::unique_ptr<UAPIListener>> UAPIListener::Open(const std::string& dir, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return core::Fail(fmt::format("invalid interface name {}", name));
  // A missing directory is created world-readable like the usual control
  // socket directory; the socket inside it is what is kept owner-only.
  if (::mkdir(dir.c_str(), 0755) == 0) {
    ::chmod(dir.c_str(), 0755);
  } else if (errno != EEXIST) {
    return core::Fail(core::ErrnoErr(errno, "mkdir", dir));
  }
  const std::string path = dir + "/" + name + ".sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return core::Fail(fmt::format("socket path too long: {}", path));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  // A live socket belongs to someone else; a dead one is left over.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(probe);
    if (live) return core::Fail("unix socket in use");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return core::Fail(fmt::format("{} exists and is not a socket", path));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::Fail(core::ErrnoErr(errno, "socket", path));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    int e = errno;
    ::close(fd);
    return core::Fail(core::ErrnoErr(e, "bind", path));
  }
  // Owner only: the socket hands out the private key. Nobody can connect
  // before StartListening, so the mode is set before the first connection.
  struct stat own {};
  if (::chmod(path.c_str(), 0600) < 0 || ::lstat(path.c_str(), &own) < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return core::Fail(core::ErrnoErr(e, "chmod", path));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return core::Fail(core::ErrnoErr(e, "eventfd", path));
  }
  return std::unique_ptr<UAPIListener>(new UAPIListener(fd, wake, path, own.st_dev, own.st_ino));
}

core::Result<void> UAPIListener::StartListening() {
  if (::listen(fd_, SOMAXCONN) < 0) return core::Fail(core::ErrnoErr(errno, "listen", path_));
  return core::Ok();
}

UAPIListener::~UAPIListener() {
  Close();
  ::close(fd_);
  ::close(wake_);
}

core::Result<int> UAPIListener::Accept() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Fail(core::NetClosed());
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN) return core::Fail(core::ErrnoErr(errno, "accept", path_));
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    ::poll(p, 2, -1);
  }
}

void UAPIListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // A successor may have replaced a file it found dead; its socket stays.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

// ---- The server ----

namespace {

using Clock = std::chrono::steady_clock;

// Where a request ends: the empty line after its lines. Also refuses what
// cannot become a request: an unknown operation, a line or a request over
// the limits.
enum class Scan { kMore, kComplete, kInvalid, kTooLong };

}  // namespace

struct UAPIServer::Loop {
  struct Conn {
    int fd = -1;
    std::string in;      // bytes read and not yet part of a handled request
    size_t scanned = 0;  // `in` up to here holds no request end
    size_t line_start = 0;
    Clock::time_point deadline;
    bool busy = false;   // a worker has it
    bool close = false;  // set by the worker: drop after its reply
  };
  struct Job {
    std::shared_ptr<Conn> conn;
    std::string request;  // empty for a refusal
    std::string reply;    // set for a refusal
  };

  std::shared_ptr<Device> device;
  UAPIServerOptions options;
  int returned = -1;  // eventfd: a worker handed a connection back
  std::atomic<size_t>* open = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;                            // guarded by mu
  std::vector<std::shared_ptr<Conn>> handed_back;  // guarded by mu
  std::vector<int> busy_fds;                       // guarded by mu: for shutdown
  bool stopping = false;                           // guarded by mu

  ~Loop() {
    if (returned >= 0) ::close(returned);
  }

  static Scan ScanRequest(Conn& c, size_t& end) {
    for (size_t i = c.scanned; i < c.in.size(); ++i) {
      if (c.in[i] != '\n') continue;
      const std::string_view line(c.in.data() + c.line_start, i - c.line_start);
      if (c.line_start == 0 && line != "get=1" && line != "set=1") return Scan::kInvalid;
      c.line_start = i + 1;
      if (line.empty()) {
        end = i;
        return Scan::kComplete;
      }
    }
    c.scanned = c.in.size();
    if (c.in.size() - c.line_start > kMaxUAPILine) return Scan::kTooLong;
    if (c.in.size() > kMaxUAPIRequest) return Scan::kTooLong;
    return Scan::kMore;
  }

  // Takes the next whole request off `c` to a worker, if there is one;
  // false when the connection must go.
  bool Dispatch(const std::shared_ptr<Conn>& c) {
    size_t end = 0;
    Job job{c, {}, {}};
    switch (ScanRequest(*c, end)) {
      case Scan::kMore:
        return true;
      case Scan::kTooLong:
        if (c->in.size() > kMaxUAPIRequest) {
          job.reply = ErrnoLine(IpcErr(EMSGSIZE, "request too large"));
          break;
        }
        return false;
      case Scan::kInvalid:
        device->Log().Errorf("UAPI: invalid operation");
        job.reply = ErrnoLine(IpcErr(EINVAL, "invalid operation"));
        break;
      case Scan::kComplete:
        // The request without the empty line that ended it.
        job.request = c->in.substr(0, end);
        std::fill(c->in.begin(), c->in.begin() + static_cast<ptrdiff_t>(end + 1), '\0');
        c->in.erase(0, end + 1);
        c->scanned = 0;
        c->line_start = 0;
        break;
    }
    if (job.request.empty()) {
      WipeString(c->in);
      c->close = true;
    }
    c->busy = true;
    {
      std::lock_guard lock(mu);
      busy_fds.push_back(c->fd);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
    return true;
  }

  // Writes all of `s` before the deadline.
  static bool WriteAll(int fd, const std::string& s, Clock::time_point deadline) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000))) < 0 && errno != EINTR) return false;
    }
    return true;
  }

  void RunWorker() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      std::string reply = job.request.empty() ? std::move(job.reply) : device->IpcReply(job.request);
      WipeString(job.request);
      if (!WriteAll(job.conn->fd, reply, job.conn->deadline)) job.conn->close = true;
      WipeString(reply);
      {
        std::lock_guard lock(mu);
        std::erase(busy_fds, job.conn->fd);
        handed_back.push_back(std::move(job.conn));
      }
      const uint64_t one = 1;
      (void)!::write(returned, &one, sizeof one);
    }
  }

  void Run(UAPIListener& listener) {
    std::vector<std::shared_ptr<Conn>> conns;
    auto drop = [&](size_t i) {
      WipeString(conns[i]->in);
      ::close(conns[i]->fd);
      conns[i] = conns.back();
      conns.pop_back();
      open->store(conns.size());
    };
    std::vector<pollfd> fds;
    std::vector<size_t> polled;  // index into conns of fds[3 + k]
    char buf[65536];
    for (;;) {
      const auto now = Clock::now();
      // Deadlines: a connection that has not finished its request in time goes.
      for (size_t i = 0; i < conns.size();) {
        if (!conns[i]->busy && now >= conns[i]->deadline)
          drop(i);
        else
          ++i;
      }
      fds.assign({{listener.Fd(), POLLIN, 0}, {listener.ClosedFd(), POLLIN, 0}, {returned, POLLIN, 0}});
      polled.clear();
      std::optional<Clock::time_point> next;
      for (size_t i = 0; i < conns.size(); ++i) {
        if (conns[i]->busy) continue;
        fds.push_back({conns[i]->fd, POLLIN, 0});
        polled.push_back(i);
        if (!next || conns[i]->deadline < *next) next = conns[i]->deadline;
      }
      int timeout = -1;
      if (next)
        timeout = static_cast<int>(
            std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count(), 0, 60'000));
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;  // the listener closed: stop
      const auto after = Clock::now();

      // Reads first: until now no connection has gone, so `polled` holds.
      std::vector<size_t> gone;
      for (size_t k = 0; k < polled.size(); ++k) {
        if (fds[3 + k].revents == 0) continue;
        const size_t i = polled[k];
        auto& c = conns[i];
        const ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          gone.push_back(i);
          continue;
        }
        // A set request carries keys: what it outgrows is wiped.
        AppendWiping(c->in, std::string_view(buf, static_cast<size_t>(n)));
        if (!Dispatch(c)) gone.push_back(i);
      }
      std::sort(gone.rbegin(), gone.rend());
      for (size_t i : gone) drop(i);
      Wipe({reinterpret_cast<uint8_t*>(buf), sizeof buf});

      if (fds[2].revents != 0) {
        uint64_t v;
        (void)!::read(returned, &v, sizeof v);
        std::vector<std::shared_ptr<Conn>> back;
        {
          std::lock_guard lock(mu);
          back.swap(handed_back);
        }
        for (auto& c : back) {
          c->busy = false;
          c->deadline = after + options.request_timeout;
          auto it = std::find(conns.begin(), conns.end(), c);
          if (it == conns.end()) continue;
          const size_t i = static_cast<size_t>(it - conns.begin());
          // A request that was already read behind the last one goes on at once.
          if (c->close || !Dispatch(c)) drop(i);
        }
      }

      if (fds[0].revents != 0) {
        for (;;) {
          const int fd = ::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          if (conns.size() >= options.max_connections) {
            // Room for the newcomer: the waiting connection closest to its
            // deadline goes, or the newcomer when every one is being served.
            size_t victim = conns.size();
            for (size_t i = 0; i < conns.size(); ++i)
              if (!conns[i]->busy && (victim == conns.size() || conns[i]->deadline < conns[victim]->deadline))
                victim = i;
            if (victim == conns.size()) {
              ::close(fd);
              continue;
            }
            drop(victim);
          }
          auto c = std::make_shared<Conn>();
          c->fd = fd;
          c->deadline = after + options.request_timeout;
          conns.push_back(std::move(c));
          open->store(conns.size());
        }
      }
    }
    // Stop: workers finish what they carry out; their replies fail fast.
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (int fd : busy_fds) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    // What is not busy is ours to close now; the workers' connections close
    // after they are joined.
    for (size_t i = 0; i < conns.size();) {
      if (!conns[i]->busy)
        drop(i);
      else
        ++i;
    }
    remaining = std::move(conns);
  }

  std::vector<std::shared_ptr<Conn>> remaining;  // busy at stop; closed after the workers are joined
};

core::Result<std::unique_ptr<UAPIServer>> UAPIServer::Start(std::shared_ptr<Device> device, const std::string& dir,
                                                            const std::string& name, UAPIServerOptions options) {
  auto l = UAPIListener::Listen(dir, name);
  if (!l) return std::unexpected(l.error());
  return Serve(std::move(device), std::move(*l), options);
}

core::Result<std::unique_ptr<UAPIServer>> UAPIServer::Serve(std::shared_ptr<Device> device,
                                                            std::unique_ptr<UAPIListener> listener,
                                                            UAPIServerOptions options) {
  std::unique_ptr<UAPIServer> s(new UAPIServer(std::move(listener)));
  auto loop = std::make_shared<Loop>();
  loop->device = std::move(device);
  loop->options = options;
  loop->options.workers = std::max<size_t>(options.workers, 1);
  loop->options.max_connections = std::max<size_t>(options.max_connections, 1);
  loop->open = &s->open_;
  loop->returned = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->returned < 0) return core::Fail(core::ErrnoErr(errno, "eventfd", s->Path()));
  s->loop_ = loop;
  // Owner of these threads: this server; the destructor joins them.
  for (size_t i = 0; i < loop->options.workers; ++i) s->workers_.emplace_back([loop] { loop->RunWorker(); });
  s->poller_ = std::thread([loop, listener = s->listener_.get()] { loop->Run(*listener); });
  return s;
}

UAPIServer::~UAPIServer() {
  listener_->Close();
  poller_.join();
  for (auto& t : workers_) t.join();
  for (auto& c : loop_->remaining) {
    WipeString(c->in);
    ::close(c->fd);
  }
  loop_->remaining.clear();
  open_ = 0;
}

}  // namespace zanthera::platform::wireguard
