/*
 * Opens a bound netlink socket and runs one request at a time over it. Exchange stamps the request
 * with a fresh sequence number, sends it and keeps receiving until libmnl reports the end, passing
 * data messages through Dispatch to the caller's function. The request must ask for an
 * acknowledgement or a dump, since nothing else ends the loop successfully.
 */
#include "platform/netlink/socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include <libmnl/libmnl.h>

#include "core/os_error.h"
#include "platform/netlink/netlink.h"

namespace zanthera::netlink {

void SocketCloser::operator()(mnl_socket* s) const { mnl_socket_close(s); }

core::Result<Socket> OpenSocket(int protocol) {
  Socket s(mnl_socket_open2(protocol, SOCK_CLOEXEC));
  if (!s) return core::Fail(core::ErrnoErr(errno, "socket", "netlink"));
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) return core::Fail(core::ErrnoErr(errno, "bind", "netlink"));
  // The kernel answers at once; a bound wait keeps a wedged stack from
  // holding the caller forever.
  timeval tv{};
  tv.tv_sec = kReplyTimeout.count();
  if (::setsockopt(mnl_socket_get_fd(s.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
    return core::Fail(core::ErrnoErr(errno, "setsockopt", "netlink"));
  // Errors come back with their request only, not a copy of it.
  int one = 1;
  (void)mnl_socket_setsockopt(s.get(), NETLINK_CAP_ACK, &one, sizeof one);
  (void)mnl_socket_setsockopt(s.get(), NETLINK_EXT_ACK, &one, sizeof one);
  return s;
}

namespace {

int Dispatch(const nlmsghdr* nlh, void* data) {
  const auto* fn = static_cast<const MessageFn*>(data);
  if (*fn) (*fn)(nlh);
  return MNL_CB_OK;
}

uint32_t NextSeq() {
  // Seeded from the clock and shared by all threads; mnl_cb_run compares the number with each
  // reply, so an answer to another request is not taken for this one.
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(::time(nullptr))};
  return seq.fetch_add(1);
}

}  // namespace

core::Result<void> Exchange(mnl_socket* s, nlmsghdr* nlh, std::string_view op, const MessageFn& on_message) {
  nlh->nlmsg_seq = NextSeq();
  if (mnl_socket_sendto(s, nlh, nlh->nlmsg_len) < 0) return core::Fail(core::ErrnoErr(errno, op, "netlink"));
  const uint32_t portid = mnl_socket_get_portid(s);
  std::vector<char> buf(32768);  // a dump part of the kernel fits
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoErr(errno == EAGAIN ? ETIMEDOUT : errno, op, "netlink"));
    }
    errno = 0;
    int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid, Dispatch,
                       const_cast<MessageFn*>(&on_message));
    // MNL_CB_ERROR covers kernel refusals too, whose code libmnl leaves in errno; clearing errno
    // above lets EIO mark an error that came without one.
    if (r == MNL_CB_ERROR) return core::Fail(core::ErrnoErr(errno != 0 ? errno : EIO, op, "netlink"));
    if (r == MNL_CB_STOP) return core::Ok();
  }
}

}  // namespace zanthera::netlink
