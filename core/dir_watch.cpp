/*
 * Turns inotify events on one directory into wake-ups for a few file names. Wait polls the inotify
 * queue together with an eventfd that the context's callback writes, so either can end the same
 * sleep, and hands queued events to Drain to pick out the names. Once Drain sees that the kernel
 * dropped the watch, gone_ makes later waits end at once.
 */
#include "core/dir_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/os_error.h"

namespace zanthera::core {

namespace {

constexpr uint32_t kChanges = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;

}  // namespace

Result<std::unique_ptr<DirWatch>> DirWatch::Start(const std::string& dir, std::vector<std::string> names) {
  // Owned from the start, so a failed return below closes whatever was opened; descriptors still
  // at -1 are skipped.
  std::unique_ptr<DirWatch> w(new DirWatch());
  w->names_ = std::move(names);
  w->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->inotify_ < 0) return Fail(ErrnoErr(errno, "inotify_init1"));
  if (::inotify_add_watch(w->inotify_, dir.c_str(), kChanges | IN_ONLYDIR) < 0) {
    return Fail(ErrnoErr(errno, "inotify_add_watch", dir));
  }
  w->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->wake_ < 0) return Fail(ErrnoErr(errno, "eventfd"));
  return w;
}

DirWatch::~DirWatch() {
  for (int fd : {inotify_, wake_})
    if (fd >= 0) ::close(fd);
}

// Empties the queue even after a match, so a burst of changes already queued gives one wake-up.
bool DirWatch::Drain() {
  bool named = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if ((ev->mask & IN_IGNORED) != 0) {
        // The directory is gone and the watch with it: nothing more will
        // arrive on this descriptor.
        gone_ = true;
        named = true;
      } else if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        named = true;
      } else if (ev->len > 0) {
        // The kernel may pad the name with NULs that len counts, so comparing len bytes could miss
        // a match.
        const std::string_view name(ev->name, ::strnlen(ev->name, ev->len));
        if (std::find(names_.begin(), names_.end(), name) != names_.end()) named = true;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return named;
}

DirWatch::Woke DirWatch::Wait(const Context& ctx, std::optional<std::chrono::nanoseconds> limit) {
  const int fd = wake_;
  auto registration = ctx.OnDone([fd] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  const auto until = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  Woke woke = Woke::kEnded;
  for (;;) {
    if (ctx.Done() || gone_) break;
    int timeout_ms = -1;
    if (until) {
      // Rounded up: 0.3 ms left would otherwise become a timeout of 0 and spin until the time is
      // up.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        woke = Woke::kTimeout;
        break;
      }
      // Capped to fit poll's int; a longer limit goes round the loop again.
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{.fd = inotify_, .events = POLLIN, .revents = 0}, {.fd = wake_, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // kEnded: a watch that cannot wait has ended
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    if ((fds[0].revents & POLLIN) != 0 && Drain()) {
      woke = Woke::kChanged;
      break;
    }
  }
  // Must come before the eventfd is emptied: a callback writing after that would leave it readable
  // and end the next Wait early.
  registration = CancelRegistration();  // no callback runs after this
  uint64_t drained = 0;
  while (::read(wake_, &drained, sizeof drained) > 0) {
  }
  return woke;
}

}  // namespace zanthera::core
