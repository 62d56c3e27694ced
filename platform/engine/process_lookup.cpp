/*
 * Names the local process behind a flow in two steps: a sock_diag query turns the flow's local end
 * into a socket inode and uid, then a walk of /proc finds a process whose descriptors link to that
 * inode. FindSocket is the first step for both LookupProcessName and IsOwnFlow; the latter looks
 * only at this process's own descriptors. MatchProcessName picks the cheaper of the two for a
 * rule. The netlink socket is kept per thread, so lookups on different threads share no
 * connection.
 */
#include "platform/engine/process_lookup.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "platform/netlink/socket.h"

namespace zanthera::engine {

using core::Result;

namespace {

// Header and payload go out as one netlink message, so they must stay adjacent and in this order;
// nlmsg_len covers both.
struct DiagRequest {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
};

// The 16-byte field is zeroed first because an address may be shorter than it; an invalid address
// leaves it all zero.
void PutAddr(const core::IPAddr& a, __be32 out[4]) {
  std::memset(out, 0, 16);
  if (a.IsValid()) std::memcpy(out, a.data(), a.size());
}

core::IPAddr AddrOf(int family, const __be32 in[4]) {
  const auto* b = reinterpret_cast<const uint8_t*>(in);
  return family == AF_INET ? core::IPAddr::FromBytes4(b) : core::IPAddr::FromBytes16(b).Unmap();
}

// One sock_diag request; every answered socket goes to `each`. Each
// thread keeps its socket (the bypass check runs on every flow); a failed
// exchange drops it, so no half-read answer is left for the next request.
Result<void> Diag(const DiagRequest& r, const std::function<void(const inet_diag_msg&)>& each) {
  thread_local netlink::Socket s;
  if (!s) {
    ZA_ASSIGN_OR_RETURN(s, netlink::OpenSocket(NETLINK_SOCK_DIAG));
  }
  DiagRequest copy = r;
  auto res = netlink::Exchange(s.get(), &copy.nlh, "sock_diag", [&](const nlmsghdr* nlh) {
    // A message too short for the struct is skipped, since the cast below would read past its end.
    if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY || nlh->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return;
    each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(nlh)));
  });
  // ENOENT is the kernel's full answer that no such socket exists, so the netlink socket stays
  // usable; after other errors the next call opens a new one.
  if (!res && core::ErrnoOf(res.error()) != ENOENT) s.reset();
  return res;
}

// Matches sockets in every state, and NOCOOKIE makes the kernel go by the tuple alone. Ports and
// addresses stay zero until the caller fills them in.
DiagRequest NewRequest(int family, int protocol, uint16_t flags) {
  DiagRequest r{};
  r.nlh.nlmsg_len = sizeof r;
  r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.nlh.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  r.req.sdiag_family = static_cast<uint8_t>(family);
  r.req.sdiag_protocol = static_cast<uint8_t>(protocol);
  r.req.idiag_states = ~0u;
  r.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

int FamilyOf(const core::IPAddr& a) { return a.Unmap().Is4() ? AF_INET : AF_INET6; }

// The exact TCP tuple; the kernel finds IPv4 flows of dual-stack sockets
// under AF_INET as well.
std::optional<SocketOwner> ExactTCP(const core::IPAddr& la, uint16_t lp, const core::IPAddr& ra, uint16_t rp) {
  const core::IPAddr l = la.Unmap(), r = ra.Unmap();
  // After unmapping, both ends of one connection have the same family; a mixed pair can match
  // nothing.
  if (l.Is4() != r.Is4()) return std::nullopt;
  // An exact lookup is not a dump and gets no NLMSG_DONE, so the requested ack marks the end of
  // the exchange.
  DiagRequest q = NewRequest(FamilyOf(l), IPPROTO_TCP, NLM_F_ACK);
  q.req.id.idiag_sport = htons(lp);
  q.req.id.idiag_dport = htons(rp);
  PutAddr(l, q.req.id.idiag_src);
  PutAddr(r, q.req.id.idiag_dst);
  std::optional<SocketOwner> found;
  auto res = Diag(q, [&](const inet_diag_msg& m) {
    // Inode 0 means that no file refers to the socket any more, as in TIME_WAIT, so no process
    // could be found for it.
    if (!found && m.idiag_inode != 0) found = SocketOwner{m.idiag_inode, m.idiag_uid};
  });
  if (!res) return std::nullopt;
  return found;
}

// Every socket of the protocol whose local port is `port` and whose local
// address is `addr` or unspecified; TCP only connected ones when `connected`.
std::optional<SocketOwner> DumpByLocal(int protocol, const core::IPAddr& addr, uint16_t port, bool connected) {
  const core::IPAddr want = addr.Unmap();
  std::optional<SocketOwner> exact, wildcard;
  // Both families are dumped even for an IPv4 address, because an IPv6 socket can carry IPv4
  // traffic.
  for (int family : {AF_INET, AF_INET6}) {
    DiagRequest q = NewRequest(family, protocol, NLM_F_DUMP);
    if (connected) q.req.idiag_states = 1u << 1;  // TCP_ESTABLISHED
    auto res = Diag(q, [&](const inet_diag_msg& m) {
      // The dump request names no port, so the filtering by port happens here.
      if (ntohs(m.id.idiag_sport) != port || m.idiag_inode == 0) return;
      core::IPAddr a = AddrOf(m.idiag_family, m.id.idiag_src);
      SocketOwner o{m.idiag_inode, m.idiag_uid};
      if (a == want) {
        if (!exact) exact = o;
      } else if (a.IsUnspecified() && !wildcard) {
        // A v6 wildcard socket takes IPv4 too; a v4 one never takes IPv6.
        if (want.Is4() || m.idiag_family == AF_INET6) wildcard = o;
      }
    });
    if (!res) continue;
  }
  return exact ? exact : wildcard;
}

// The descriptor number in the fd directory whose link reads `want`.
std::optional<int> FdDirFind(int dirfd, const std::string& want) {
  // A successful fdopendir takes over dirfd, and closedir then closes it; on failure it has to be
  // closed by hand. Either way the caller must not use dirfd again.
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return std::nullopt;
  }
  std::optional<int> found;
  // Enough for the link text of a 64-bit inode: 8 characters of prefix, up to 20 digits and a
  // bracket. A longer target is cut at 64 bytes and so cannot equal it.
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) == want.size() && std::memcmp(target, want.data(), want.size()) == 0) {
      found = core::ParseDecimal<int>(e->d_name);
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool FdDirHolds(int dirfd, const std::string& want) { return FdDirFind(dirfd, want).has_value(); }

bool ProcessHolds(const std::string& pid_dir, const std::string& want) {
  int fd = ::open((pid_dir + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened, because the process has exited or belongs to another user,
  // counts as not holding the socket.
  return fd >= 0 && FdDirHolds(fd, want);
}

std::string SocketLink(uint64_t inode) { return fmt::format("socket:[{}]", inode); }

}  // namespace

Result<SocketOwner> FindSocket(std::string_view network, const Socksaddr& local, const Socksaddr& remote) {
  if (!local.addr.IsValid() || local.port == 0)
    return core::Fail(core::ErrnoErr(ENOENT, "find socket", local.String()));
  std::optional<SocketOwner> found;
  if (network == "udp") {
    found = DumpByLocal(IPPROTO_UDP, local.addr, local.port, false);
  } else {
    // Every network other than "udp" is handled as TCP. Without a valid remote address there is no
    // tuple to ask for, and the search goes straight to the dump.
    if (remote.addr.IsValid()) found = ExactTCP(local.addr, local.port, remote.addr, remote.port);
    // A flow whose peer is not the address it dialled (a redirected or
    // translated connection): the connected socket at the local end.
    if (!found) found = DumpByLocal(IPPROTO_TCP, local.addr, local.port, true);
  }
  if (!found) return core::Fail(core::ErrnoErr(ENOENT, "find socket", local.String()));
  return *found;
}

bool OwnSocket(uint64_t inode) { return OwnSocketFd(inode).has_value(); }

// The number returned is borrowed: the descriptor still belongs to whoever opened it, so the
// caller must not close it.
std::optional<int> OwnSocketFd(uint64_t inode) {
  // Our own descriptors can be stat'ed directly, which is cheaper than
  // reading every link.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  std::optional<int> found;
  const int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    auto fd = core::ParseDecimal<int>(e->d_name);
    // The directory stream's own descriptor shows up in the listing and is passed over.
    if (!fd || *fd == self) continue;
    struct stat st {};
    // Inode numbers are unique only within one filesystem, so the socket check keeps a regular
    // file with the same number from matching.
    if (::fstat(*fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) {
      found = *fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::optional<pid_t> FindSocketProcess(uint64_t inode, uid_t uid) {
  const std::string want = SocketLink(inode);
  // Reading a process's descriptors is the costly part, so processes of the socket's owner are
  // tried first and the others only when none of those holds it.
  std::vector<pid_t> first, rest;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  while (dirent* e = ::readdir(proc)) {
    auto pid = core::ParseDecimal<int>(e->d_name);
    if (!pid) continue;
    struct stat st {};
    // A process may exit between the listing and this call; it is then skipped.
    if (::fstatat(::dirfd(proc), e->d_name, &st, 0) != 0) continue;
    (st.st_uid == uid ? first : rest).push_back(*pid);
  }
  ::closedir(proc);
  for (const auto* list : {&first, &rest}) {
    for (pid_t pid : *list) {
      if (ProcessHolds(fmt::format("/proc/{}", pid), want)) return pid;
    }
  }
  return std::nullopt;
}

std::string ProcessExeName(pid_t pid) {
  std::array<char, 4096> exe;
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), exe.data(), exe.size());
  // A result that fills the buffer may have been cut short, so it is treated as unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return {};
  std::string_view path(exe.data(), static_cast<size_t>(n));
  // The kernel adds this 10-character suffix once the file is unlinked: "/usr/bin/curl (deleted)"
  // still yields "curl".
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  return std::string(path.substr(path.rfind('/') + 1));
}

const std::string& SelfProcessName() {
  static const std::string name = ProcessExeName(::getpid());
  return name;
}

std::string LookupProcessName(std::string_view network, const Socksaddr& source, const Socksaddr& peer) {
  auto sock = FindSocket(network, source, peer);
  if (!sock && network == "udp") sock = FindSocket("tcp", source, peer);
  if (!sock) return {};
  // Checked before the /proc walk, so a flow of our own never pays for it.
  if (OwnSocket(sock->inode)) return SelfProcessName();
  auto pid = FindSocketProcess(sock->inode, sock->uid);
  return pid ? ProcessExeName(*pid) : std::string();
}

bool IsOwnFlow(std::string_view network, const Socksaddr& source, const Socksaddr& peer) {
  auto sock = FindSocket(network, source, peer);
  if (!sock && network == "udp") sock = FindSocket("tcp", source, peer);
  return sock && OwnSocket(sock->inode);
}

core::Seam<bool(std::string_view, const Socksaddr&, const Socksaddr&)> OwnFlow{IsOwnFlow};

bool MatchProcessName(Metadata& md, const std::vector<std::string>& names) {
  // A name already stored on the flow is compared as it is, with no new lookup.
  if (md.process_name) return std::find(names.begin(), names.end(), *md.process_name) != names.end();
  const std::string& self = SelfProcessName();
  bool only_self = !self.empty() && std::all_of(names.begin(), names.end(), [&](const auto& n) { return n == self; });
  // The program's socket is connected to the address the inbound was reached at, so inbound_local
  // serves as the peer.
  if (only_self) return OwnFlow(md.network, md.source, md.inbound_local);
  const std::string& name = md.ProcessName();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace zanthera::engine
