#pragma once
// UniqueFd: a file descriptor closed when its owner ends.
//
//   core::UniqueFd dir{::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
//   if (dir.fd < 0) return Fail(ErrnoErr(errno, "open", path));
//
// Move-only; not thread-safe (one owner).

#include <unistd.h>

#include <utility>

namespace zanthera::core {

struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Close();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  bool valid() const { return fd >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd, -1); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace zanthera::core
