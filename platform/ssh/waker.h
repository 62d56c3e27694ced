#pragma once
// An eventfd that becomes readable when a Context ends, so that a poll(2)
// over sockets also wakes for cancellation and deadlines (deadlines run on
// core's clock, so a test's FakeClock ends the wait too). Internal to the
// package. One owner; the registration is dropped before the descriptor
// closes.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "core/context.h"
#include "core/unique_fd.h"

namespace zanthera::ssh::detail {

class ContextWaker {
 public:
  explicit ContextWaker(const core::Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_.fd >= 0) {
      const int fd = fd_.fd;
      reg_ = ctx.OnDone([fd] {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
  }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;
  ~ContextWaker() { reg_ = core::CancelRegistration(); }

  // Readable once the context ended; -1 when no eventfd could be made (the
  // caller then polls in slices).
  int Fd() const { return fd_.fd; }

 private:
  core::UniqueFd fd_;
  core::CancelRegistration reg_;
};

}  // namespace zanthera::ssh::detail
