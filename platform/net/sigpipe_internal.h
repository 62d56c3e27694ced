#pragma once
// Private to platform/net: a system call that may raise SIGPIPE (a write or
// splice into a pipe or socket whose reader is gone), made with the signal
// blocked; a SIGPIPE it raised is taken before the signal is unblocked, so
// the process never sees it, and errno is the call's.
//
// A Runtime's threads keep SIGPIPE blocked for their whole life
// (BlockSigpipeOnThisThread), so that the moves of the data path make no
// signal-mask calls there: only a call that failed with EPIPE takes the
// signal it raised. Elsewhere each call blocks and restores the mask.

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>

namespace zanthera::net::detail {

// True on a thread that blocked SIGPIPE for good.
inline thread_local bool sigpipe_blocked_here = false;

// Blocks SIGPIPE on the calling thread for the rest of its life. For
// threads of our own only: a caller's thread keeps its mask. Children get a
// clean mask from core's process runner.
inline void BlockSigpipeOnThisThread() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr) == 0) sigpipe_blocked_here = true;
}

template <class Call>
ssize_t WithoutSigpipe(Call call) {
  if (sigpipe_blocked_here) {
    ssize_t k = call();
    const int saved = errno;
    if (k < 0 && saved == EPIPE) {
      // The signal the call raised is pending on this thread: take it, so
      // that none lingers.
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    errno = saved;
    return k;
  }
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
