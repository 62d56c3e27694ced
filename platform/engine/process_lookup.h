#pragma once
// Which local program opened a flow, for the process_name rules.
//
//   auto sock = engine::FindSocket("tcp", source, peer);   // sock_diag
//   if (sock && engine::OwnSocket(sock->inode)) ...        // /proc/self/fd only
//   std::string name = engine::LookupProcessName("tcp", source, peer);  // "curl"
//
// The kernel's socket diagnostics (NETLINK_SOCK_DIAG) give the socket's
// inode and owner: a TCP socket by its exact tuple, a UDP socket by its bound
// port. The program is the one holding that inode in /proc/<pid>/fd, the
// processes of the socket's owner searched first, and its name is the base
// name of /proc/<pid>/exe. Whether a flow is this program's own is answered
// from /proc/self/fd alone, which is what the bypass rule of our own traffic
// asks on every flow; only a rule naming another program pays for the scan.
//
// Thread-safe; every call opens its own netlink socket.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/seam.h"
#include "platform/engine/flow.h"

namespace zanthera::engine {

struct SocketOwner {
  uint64_t inode = 0;
  uid_t uid = 0;
};

// The local socket of a flow whose local end is `local`: "tcp" connected to
// `remote` (when no socket has that exact tuple, the one connected from
// `local` to anywhere), "udp" bound to local's port (on its address or on
// every address). ENOENT when there is none.
core::Result<SocketOwner> FindSocket(std::string_view network, const Socksaddr& local, const Socksaddr& remote);

// True when this process holds the socket.
bool OwnSocket(uint64_t inode);
// This process's descriptor of the socket.
std::optional<int> OwnSocketFd(uint64_t inode);

// The process holding the socket, those of `uid` searched first.
std::optional<pid_t> FindSocketProcess(uint64_t inode, uid_t uid);

// The base name of the process's executable ("" when it cannot be read).
std::string ProcessExeName(pid_t pid);
// This program's own name, read once.
const std::string& SelfProcessName();

// The name of the program behind the flow ("" when none is found). A
// UDP flow with no UDP socket at `source` (a SOCKS association names its
// control connection) is looked up as TCP.
std::string LookupProcessName(std::string_view network, const Socksaddr& source, const Socksaddr& peer);

// True when the flow's socket is this process's own.
bool IsOwnFlow(std::string_view network, const Socksaddr& source, const Socksaddr& peer);
extern core::Seam<bool(std::string_view network, const Socksaddr& source, const Socksaddr& peer)> OwnFlow;

// A rule's process_name entries against the flow: a list naming only this
// program asks OwnFlow, anything else looks the name up (once per flow).
bool MatchProcessName(Metadata& md, const std::vector<std::string>& names);

}  // namespace zanthera::engine
