/*
 * Takes in TCP connections that nftables redirects to local listeners and routes them to the
 * destinations they were first meant for. Start opens an IPv4 and an IPv6 listener, installs a
 * table pointing at their ports and only then begins accepting; Close removes the table before it
 * stops the acceptors. Each accepted stream is asked for its original destination and handed to
 * the router. The routing mark holds this together: the rules let marked packets through, which
 * keeps the engine's own dials from being redirected back to it.
 */
#include "platform/engine/redirect.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nftables/libnftables.h>

#include "core/format.h"
#include "core/os_error.h"
#include "platform/engine/logger.h"
#include "platform/engine/process_lookup.h"
#include "platform/net/acceptor.h"
#include "platform/net/listener.h"

namespace zanthera::engine {

using core::Result;

namespace {

// <linux/netfilter_ipv4.h> and <linux/netfilter_ipv6/ip6_tables.h> clash
// with the libc headers; both options are 80.
constexpr int kSoOriginalDst = 80;
constexpr int kIp6tSoOriginalDst = 80;

// Without CAP_NET_ADMIN every netfilter request fails with EPERM, and
// libnftables then writes "Operation not permitted (you must be root)" to
// the process's standard error itself, past its buffered error output. Such
// a process gets the refusal as an error of ours instead. A failed query
// leaves the answer to libnftables.
bool MayAdministerNetwork() {
  // Version 3 spreads the capabilities over two 32-bit words, hence the array; pid 0 means the
  // calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  // CAP_NET_ADMIN is 12, so this tests bit 12 of word 0, the mask 0x1000.
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

Result<void> RealRunNft(const std::string& commands) {
  if (!MayAdministerNetwork()) return core::Fail(core::ErrnoErr(EPERM, "nftables", "inet tables"));
  std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!ctx) return core::Fail("nftables: cannot create a context");
  // Buffering keeps libnftables from printing its messages, so the error text can be returned to
  // the caller.
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  // The whole string is applied as one transaction: if a command in it fails, none of them takes
  // effect.
  if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0) {
    const char* err = nft_ctx_get_error_buffer(ctx.get());
    std::string text(core::TrimSpace(err ? err : ""));
    return core::Fail(text.empty() ? std::string("nftables: command failed") : text);
  }
  return core::Ok();
}

std::string AddressSet(const std::vector<core::IPPrefix>& p, bool v4) {
  std::vector<std::string> items;
  for (const auto& x : p) {
    if (x.IsValid() && x.Addr().Is4() == v4) items.push_back(x.Masked().String());
  }
  return items.empty() ? std::string() : fmt::format("{{ {} }}", fmt::join(items, ", "));
}

}  // namespace

core::Seam<Result<void>(const std::string&)> RunNftCommands{RealRunNft};

std::string DeleteTableCommands(std::string_view table) {
  // Adding first makes the deletion of a missing table a no-op.
  return fmt::format("add table inet {0}\ndelete table inet {0}\n", table);
}

std::string RedirectRuleset(const RedirectOptions& o) {
  std::string pass;
  // These returns come before the redirect rules, since the first verdict decides. A mark of 255
  // becomes "meta mark 0xff return".
  if (o.mark != 0) pass += fmt::format("    meta mark {:#x} return\n", o.mark);
  pass += "    ip daddr 127.0.0.0/8 return\n    ip6 daddr ::1 return\n";
  if (auto v4 = AddressSet(o.exclude, true); !v4.empty()) pass += fmt::format("    ip daddr {} return\n", v4);
  if (auto v6 = AddressSet(o.exclude, false); !v6.empty()) pass += fmt::format("    ip6 daddr {} return\n", v6);
  // Each family has its own rule because the listeners may have different ports; a port6 of 0
  // sends IPv6 to `port` as well.
  const std::string redirect = fmt::format(
      "    meta nfproto ipv4 meta l4proto tcp counter redirect to :{}\n"
      "    meta nfproto ipv6 meta l4proto tcp counter redirect to :{}\n",
      o.port, o.port6 != 0 ? o.port6 : o.port);
  // The text opens with the deletion, so a table left by an earlier run is replaced rather than
  // added to. The output chain catches connections of local programs; the prerouting chain catches
  // those arriving from other hosts, except the ones addressed to this machine.
  return DeleteTableCommands(o.table) + fmt::format(
                                            "table inet {} {{\n"
                                            "  chain output {{\n"
                                            "    type nat hook output priority -100; policy accept;\n"
                                            "    oifname \"lo\" return\n"
                                            "{}{}"
                                            "  }}\n"
                                            "  chain prerouting {{\n"
                                            "    type nat hook prerouting priority -100; policy accept;\n"
                                            "    iifname \"lo\" return\n"
                                            "    fib daddr type local return\n"
                                            "{}{}"
                                            "  }}\n"
                                            "}}\n",
                                            o.table, pass, redirect, pass, redirect);
}

Result<std::unique_ptr<NftRedirect>> NftRedirect::Start(RedirectOptions o) {
  if (o.port == 0) return core::Fail("engine: auto_redirect: no listener port");
  // The object is created only after the rules are in place, so a failed start leaves none whose
  // destructor would delete the table.
  ZA_RETURN_IF_ERROR(RunNftCommands(RedirectRuleset(o)));
  return std::unique_ptr<NftRedirect>(new NftRedirect(std::move(o)));
}

// Removes the table if Close was not called; a destructor has no way to return the error, so it is
// dropped.
NftRedirect::~NftRedirect() { (void)Close(); }

Result<void> NftRedirect::Close() {
  if (closed_) return core::Ok();
  // Set before the commands run, so only the first call runs them and reports their result; later
  // calls, the destructor's included, return Ok.
  closed_ = true;
  return RunNftCommands(DeleteTableCommands(o_.table));
}

Result<Socksaddr> OriginalDestination(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Needed only for the address family, which decides the option to ask for below.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return core::Fail(core::ErrnoErr(errno, "getsockname", "redirect"));
  }
  bool v6 = ss.ss_family == AF_INET6;
  if (v6) {
    // An IPv4 flow on a dual-stack socket keeps its IPv4 original.
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
    v6 = !IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr);
  }
  Socksaddr out;
  if (v6) {
    sockaddr_in6 a{};
    len = sizeof a;
    // Returns the destination from before the redirect, as connection tracking recorded it; it
    // fails when there is no such record.
    if (::getsockopt(fd, SOL_IPV6, kIp6tSoOriginalDst, &a, &len) != 0) {
      return core::Fail(core::ErrnoErr(errno, "getsockopt IP6T_SO_ORIGINAL_DST", "redirect"));
    }
    out.addr = core::IPAddr::FromBytes16(reinterpret_cast<const uint8_t*>(&a.sin6_addr)).Unmap();
    out.port = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    len = sizeof a;
    if (::getsockopt(fd, SOL_IP, kSoOriginalDst, &a, &len) != 0) {
      return core::Fail(core::ErrnoErr(errno, "getsockopt SO_ORIGINAL_DST", "redirect"));
    }
    out.addr = core::IPAddr::FromBytes4(reinterpret_cast<const uint8_t*>(&a.sin_addr));
    out.port = ntohs(a.sin_port);
  }
  return out;
}

Result<Socksaddr> OriginalDestination(const net::Stream& s) {
  Socksaddr local = Socksaddr::FromEndpointText(s.LocalAddr());
  Socksaddr remote = Socksaddr::FromEndpointText(s.RemoteAddr());
  // The descriptor is reached through the stream's address texts: the two ends give the socket's
  // inode, and the inode gives our descriptor. This works only while the stream is open.
  ZA_ASSIGN_OR_RETURN(SocketOwner sock, FindSocket("tcp", local, remote));
  // The descriptor still belongs to the stream; it is used for the query and never closed here.
  auto fd = OwnSocketFd(sock.inode);
  if (!fd) return core::Fail(core::ErrnoErr(EBADF, "find descriptor", local.String()));
  return OriginalDestination(*fd);
}

namespace {

// Owns the nftables table and the acceptors for as long as it runs. The acceptors' callbacks hold
// a plain `this`, so Close has to stop them before the object goes away, and the destructor calls
// it for that reason.
class RedirectInbound final : public Inbound {
 public:
  RedirectInbound(Services& s, std::string tag, RedirectInboundOptions o)
      : s_(s), tag_(std::move(tag)), o_(std::move(o)) {}
  ~RedirectInbound() override { Close(); }

  std::string_view Type() const override { return "redirect"; }
  const std::string& Tag() const override { return tag_; }

  Result<void> Start() override {
    // The inbound's own mark takes precedence over the engine's; the chosen one goes into the
    // rules and must be the one the engine's sockets carry.
    const uint32_t mark = o_.mark != 0 ? o_.mark : s_.RoutingMark();
    // Without a mark on the engine's own sockets its dials would come back
    // to it through the redirect.
    if (mark == 0) return core::Fail("engine: auto_redirect: the engine's sockets carry no routing mark");
    // Redirected flows arrive at 127.0.0.1, ::1 or the address of the
    // interface they came in on.
    auto l4 = net::Listen(s_.Executor(), "tcp", fmt::format("0.0.0.0:{}", o_.listen_port));
    if (!l4) return core::Fail(l4.error());
    // From here on each failure has to close what was opened before it, so that an unsuccessful
    // Start leaves no listener behind.
    auto l6 = net::Listen(s_.Executor(), "tcp", fmt::format("[::]:{}", o_.listen_port6));
    if (!l6) {
      (*l4)->Close();
      return core::Fail(l6.error());
    }
    // Uses the ports the listeners really got, so the rules are right even when a configured port
    // is 0 and the kernel chose one.
    RedirectOptions nft{o_.table, (*l4)->Addr().port, (*l6)->Addr().port, mark, o_.exclude};
    auto table = NftRedirect::Start(nft);
    if (!table) {
      (*l4)->Close();
      (*l6)->Close();
      return core::Fail(core::Wrap(table.error(), "engine: auto_redirect"));
    }
    nft_ = std::move(*table);
    // The listeners move into the acceptors here, so l4 and l6 must not be used afterwards.
    for (auto* l : {&*l4, &*l6}) {
      acceptors_.push_back(std::make_unique<net::Acceptor>(
          s_.Executor(), std::move(*l), [this](std::unique_ptr<net::Stream> s) { return Handle(std::move(s)); }));
      acceptors_.back()->Start();
    }
    return core::Ok();
  }

  void Close() override {
    // The table goes first, so that no new connection is redirected to a listener that is about to
    // stop. A failure is only logged and the shutdown goes on. After a first Close there is
    // nothing left to do, so a second is harmless.
    if (nft_) {
      if (auto r = nft_->Close(); !r) s_.Log().Warn(fmt::format("[{}] remove redirect: {}", tag_, r.error().Message()));
      nft_.reset();
    }
    for (auto& a : acceptors_) a->Stop();
    acceptors_.clear();
  }

 private:
  // One accepted connection, owned by the acceptor (which closes it when
  // the inbound closes); a redirected one is counted as a flow of the
  // instance.
  asio::awaitable<void> Handle(std::unique_ptr<net::Stream> stream) {
    Metadata md;
    md.inbound = tag_;
    // Flows carry "tun" while Type() returns "redirect", so whatever reads inbound_type sees them
    // as tun flows.
    md.inbound_type = "tun";
    md.network = "tcp";
    md.source = Socksaddr::FromEndpointText(stream->RemoteAddr());
    Socksaddr local = Socksaddr::FromEndpointText(stream->LocalAddr());
    auto original = OriginalDestination(*stream);
    if (!original || (original->addr == local.addr && original->port == local.port)) {
      // Not redirected: somebody dialled the listener itself.
      s_.Log().Warn(fmt::format("[{}] refused connection from {}: {}", tag_, md.source.String(),
                                original ? "not redirected" : original.error().Message()));
      stream->Close();
      co_return;
    }
    // Also used as the peer in process lookups, where it has to equal the remote end of the
    // program's socket for the exact TCP match.
    md.destination = *original;
    // The program's socket is connected to the original destination.
    md.inbound_local = *original;
    // Counted only after the refusals above, so each FlowStarted here is paired with the FlowEnded
    // after routing finishes.
    s_.FlowStarted();
    s_.Log().Info(fmt::format("[{}] inbound redirected connection to {}", tag_, md.destination.String()));
    co_await s_.Handler().RouteConnection(s_.Context(), std::move(stream), std::move(md));
    s_.FlowEnded();
  }

  // Held by reference, so the services must outlive this inbound.
  Services& s_;
  std::string tag_;
  RedirectInboundOptions o_;
  // Set only between a successful Start and Close.
  std::unique_ptr<NftRedirect> nft_;
  std::vector<std::unique_ptr<net::Acceptor>> acceptors_;
};

}  // namespace

// Opens nothing yet; the listeners and the table come with Start.
Result<std::unique_ptr<Inbound>> NewRedirectInbound(Services& s, const std::string& tag, RedirectInboundOptions o) {
  return std::unique_ptr<Inbound>(std::make_unique<RedirectInbound>(s, tag, std::move(o)));
}

}  // namespace zanthera::engine
