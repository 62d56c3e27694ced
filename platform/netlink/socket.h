#pragma once
// The netlink socket under netlink.h (rtnetlink) and the WireGuard client's
// generic netlink: opened in the calling thread's network namespace, bound, with
// every reply wait bounded by netlink::kReplyTimeout.
//
//   ZA_ASSIGN_OR_RETURN(auto s, netlink::OpenSocket(NETLINK_GENERIC));
//   ZA_RETURN_IF_ERROR(netlink::Exchange(s.get(), nlh, "look up family", on_message));
//
// A socket belongs to one thread at a time.

#include <functional>
#include <memory>
#include <string_view>

#include "core/err.h"

struct mnl_socket;
struct nlmsghdr;

namespace zanthera::netlink {

struct SocketCloser {
  void operator()(mnl_socket* s) const;
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// Failures keep their errno ("socket", "bind", "setsockopt").
core::Result<Socket> OpenSocket(int protocol);

using MessageFn = std::function<void(const nlmsghdr*)>;

// Sends one request (its sequence number is set here) and reads until the
// kernel's acknowledgement or the end of a dump, handing every data message
// to `on_message` (may be empty). A refusal keeps the kernel's errno; no
// answer within the timeout is ETIMEDOUT.
core::Result<void> Exchange(mnl_socket* s, nlmsghdr* nlh, std::string_view op, const MessageFn& on_message);

}  // namespace zanthera::netlink
