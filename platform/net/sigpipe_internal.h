#pragma once
// Private to platform/net: a system call that may raise SIGPIPE (a write or
// splice into a pipe or socket whose reader is gone), made with the signal
// blocked; a SIGPIPE it raised is taken before the signal is unblocked, so
// the process never sees it, and errno is the call's.

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>

namespace zanthera::net::detail {

template <class Call>
ssize_t WithoutSigpipe(Call call) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t k = call();
  const int saved = errno;
  if (k < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return k;
}

}  // namespace zanthera::net::detail
