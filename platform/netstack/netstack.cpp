// The stack over lwIP's raw API. lwIP runs its own thread (tcpip_init), and
// with core locking any thread may call the raw API while holding the core
// lock; lwIP's callbacks run on its thread with that lock held. Lock order:
// the core lock, then a handle's or the stack's mutex; callbacks never wait.

#include "platform/netstack/netstack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

// Debian's lwipopts.h declares the core-lock functions without C linkage.
extern "C" {
#include "lwip/init.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
}
#include "core/clock.h"
#include "core/os_error.h"

namespace zanthera::netstack {

namespace {

using namespace std::chrono_literals;

// Datagrams held per UDP endpoint and connections per listener before more
// are dropped (UDP) or reset (TCP).
constexpr size_t kDatagramQueue = 256;
// Also handed to lwIP as the listen backlog, which is an 8-bit parameter there, so a value above
// 255 would not survive the call.
constexpr size_t kAcceptBacklog = 128;
// A blocked writer looks again this often even without a sent event, so a
// transient lack of lwIP memory cannot strand it.
constexpr auto kWriteRecheck = 50ms;

// Holds lwIP's core lock for a scope. A handle's mutex must not be held when one is constructed,
// because lwIP callbacks take those mutexes with the core lock already held.
class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Starts lwIP's thread once per process and blocks until its init callback has run; later calls
// return at once, and a concurrent first call waits too. Nothing here stops the thread, so a stack
// opened after a Close reuses it.
void StartLwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> up;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &up);
    up.get_future().wait();
  });
}

ip_addr_t ToLwip(const core::IPAddr& a) {
  ip_addr_t out;
  if (a.Is4()) {
    const auto b = a.As4();
    IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
  } else {
    const auto b = a.As16();
    uint32_t w[4];
    std::memcpy(w, b.data(), sizeof w);
    IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
  }
  return out;
}

core::IPAddr FromLwip(const ip_addr_t* a) {
  if (a == nullptr) return {};
  if (IP_IS_V4(a)) return core::IPAddr::FromBytes4(reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr));
  return core::IPAddr::FromBytes16(reinterpret_cast<const uint8_t*>(ip_2_ip6(a)->addr));
}

core::Err LwipErr(err_t e, std::string_view op) {
  int n = EIO;
  switch (e) {
    case ERR_MEM:
      n = ENOMEM;
      break;
    case ERR_BUF:
      n = ENOBUFS;
      break;
    case ERR_TIMEOUT:
      n = ETIMEDOUT;
      break;
    case ERR_RTE:
      n = ENETUNREACH;
      break;
    case ERR_INPROGRESS:
      n = EINPROGRESS;
      break;
    case ERR_VAL:
      n = EINVAL;
      break;
    case ERR_WOULDBLOCK:
      n = EWOULDBLOCK;
      break;
    case ERR_USE:
      n = EADDRINUSE;
      break;
    case ERR_ALREADY:
      n = EALREADY;
      break;
    case ERR_ISCONN:
      n = EISCONN;
      break;
    case ERR_CONN:
      n = ENOTCONN;
      break;
    case ERR_IF:
      n = ENETDOWN;
      break;
    case ERR_ABRT:
      n = ECONNABORTED;
      break;
    case ERR_RST:
      n = ECONNRESET;
      break;
    case ERR_CLSD:
      n = ENOTCONN;
      break;
    case ERR_ARG:
      n = EINVAL;
      break;
    default:
      break;
  }
  return core::ErrnoErr(n, op);
}

// Something Close of the stack must wake.
struct Breakable {
  virtual ~Breakable() = default;
  virtual void Break() = 0;
};

// Copies a function under its owner's lock, then calls it unlocked.
void Fire(std::mutex& mu, const Notify& fn) {
  // The copy lets SetNotify replace fn, or fn itself take mu, while the call runs. When an lwIP
  // callback or Emit leads here, the core lock is still held during the call.
  Notify copy;
  {
    std::lock_guard l(mu);
    copy = fn;
  }
  if (copy) copy();
}

}  // namespace

std::string Endpoint::String() const {
  const std::string host = addr.Is6() ? "[" + addr.String() + "]" : addr.String();
  return host + ":" + std::to_string(port);
}

const core::Err& WouldBlock() {
  // Allocated once and left alive to the end of the process, so the reference stays valid during
  // static destruction; the blocking calls compare errors against it to tell waiting from failing.
  static const core::Err& e = *new core::Err(core::ErrnoErr(EWOULDBLOCK, "netstack"));
  return e;
}

// --- the stack ---

struct Stack::State {
  struct netif netif {};
  core::IPAddr address;
  int mtu = 0;
  size_t queue = 0;
  std::atomic<bool> closed{false};
  // Held shared while a packet is handed to lwIP's queue, exclusively while
  // closing: once closed, no packet naming the interface can be queued.
  std::shared_mutex inject_mu;

  std::mutex mu;
  std::deque<std::vector<uint8_t>> out;  // guarded by mu
  Notify packet_notify;                  // guarded by mu
  uint64_t dropped = 0;                  // guarded by mu
  core::Wakeup out_wake;

  std::mutex reg_mu;
  std::vector<std::weak_ptr<Breakable>> handles;  // guarded by reg_mu

  void Register(const std::shared_ptr<Breakable>& h) {
    std::lock_guard l(reg_mu);
    std::erase_if(handles, [](const auto& w) { return w.expired(); });
    handles.push_back(h);
  }
};

namespace {

std::mutex g_open_mu;
Stack::State* g_open = nullptr;  // guarded by g_open_mu

bool SameAddress(const uint8_t* p, const core::IPAddr& a) { return std::memcmp(p, a.data(), a.size()) == 0; }

// Only the interface's own unicast traffic leaves it: this drops router
// solicitations, multicast listener reports and anything else lwIP sends
// for its own bookkeeping.
bool OutboundWanted(const std::vector<uint8_t>& p, const core::IPAddr& self) {
  if (p.empty()) return false;
  const int v = p[0] >> 4;
  if (v == 4 && self.Is4() && p.size() >= 20) {
    return SameAddress(&p[12], self) && p[16] < 224 && p[9] != 2 /* IGMP */;
  }
  // In IPv6 the source starts at byte 8 and the destination at 24; 0xff opens every multicast
  // address.
  if (v == 6 && self.Is6() && p.size() >= 40) return SameAddress(&p[8], self) && p[24] != 0xff;
  return false;
}

// Inbound packets must be addressed to the interface, so nothing is ever
// forwarded and router advertisements and other multicast never reach lwIP.
bool InboundWanted(std::span<const uint8_t> p, const core::IPAddr& self) {
  if (p.empty()) return false;
  const int v = p[0] >> 4;
  if (v == 4) return self.Is4() && p.size() >= 20 && SameAddress(&p[16], self);
  if (v == 6) return self.Is6() && p.size() >= 40 && SameAddress(&p[24], self);
  return false;
}

// Runs on whatever thread holds the core lock, copies lwIP's packet out of its possibly chained
// pbuf and queues it for TryReadPacket. Unwanted packets and those that find the queue full are
// reported as ERR_OK too, so to lwIP they look sent; TCP recovers by retransmitting, and only
// queue drops count in `dropped`.
err_t Emit(struct netif* n, struct pbuf* p) {
  auto* st = static_cast<Stack::State*>(n->state);
  std::vector<uint8_t> pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  if (!OutboundWanted(pkt, st->address)) return ERR_OK;
  {
    std::lock_guard l(st->mu);
    if (st->out.size() >= st->queue) {
      ++st->dropped;
      return ERR_OK;
    }
    st->out.push_back(std::move(pkt));
  }
  st->out_wake.Notify();
  Fire(st->mu, st->packet_notify);
  return ERR_OK;
}

// The next hop is ignored: there is no link layer, so packets for any destination go to the same
// queue.
err_t Output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return Emit(n, p); }
err_t Output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return Emit(n, p); }

err_t NetifInit(struct netif* n) {
  auto* st = static_cast<Stack::State*>(n->state);
  n->name[0] = 'z';
  n->name[1] = 'a';
  n->output = Output4;
  n->output_ip6 = Output6;
  n->mtu = static_cast<u16_t>(st->mtu);
#if LWIP_IPV6 && LWIP_ND6_ALLOW_RA_UPDATES
  n->mtu6 = static_cast<u16_t>(st->mtu);
#endif
  n->hwaddr_len = 0;
  n->flags = 0;  // no link layer, no broadcast, no IGMP/MLD membership
  return ERR_OK;
}

}  // namespace

// Validates the options, then starts lwIP and registers one interface holding the single address.
// `g_open` is set last, so a failed attempt leaves the slot free.
core::Result<std::unique_ptr<Stack>> Stack::Open(const StackOptions& opts) {
  const core::IPAddr addr = opts.address.Unmap();
  if (!addr.IsValid() || addr.IsUnspecified() || addr.IsMulticast()) return core::Fail("netstack: invalid address");
  // 1280 is the smallest MTU IPv6 allows; 65535 is the most the 16-bit field set in NetifInit can
  // hold.
  if (opts.mtu < 1280 || opts.mtu > 65535) {
    return core::Fail("netstack: mtu " + std::to_string(opts.mtu) + " is out of range (1280 to 65535)");
  }
  // Must come before any CoreLock, since tcpip_init creates the lock.
  StartLwip();
  auto st = std::make_shared<State>();
  st->address = addr.WithZone("");
  st->mtu = opts.mtu;
  st->queue = std::max<size_t>(opts.queue, 1);
  {
    std::lock_guard g(g_open_mu);
    if (g_open != nullptr) return core::Fail("netstack: a stack is already open in this process");
    CoreLock l;
    struct netif* n = nullptr;
    if (addr.Is4()) {
      ip4_addr_t ip, mask, gw;
      const auto b = addr.As4();
      IP4_ADDR(&ip, b[0], b[1], b[2], b[3]);
      IP4_ADDR(&mask, 255, 255, 255, 255);
      ip4_addr_set_zero(&gw);
      n = netif_add(&st->netif, &ip, &mask, &gw, st.get(), NetifInit, tcpip_input);
    } else {
      n = netif_add(&st->netif, nullptr, nullptr, nullptr, st.get(), NetifInit, tcpip_input);
    }
    if (n == nullptr) return core::Fail("netstack: add interface: lwIP refused it");
    if (addr.Is6()) {
      const ip_addr_t ip = ToLwip(addr);
      s8_t idx = -1;
      if (netif_add_ip6_address(&st->netif, ip_2_ip6(&ip), &idx) != ERR_OK || idx < 0) {
        netif_remove(&st->netif);
        return core::Fail("netstack: add interface: no room for the address");
      }
      // Preferred at once: no duplicate-address probe leaves the interface.
      netif_ip6_addr_set_state(&st->netif, idx, IP6_ADDR_PREFERRED);
    }
    netif_set_ip6_autoconfig_enabled(&st->netif, 0);
    netif_set_default(&st->netif);
    netif_set_up(&st->netif);
    netif_set_link_up(&st->netif);
    st->netif.rs_count = 0;  // no router solicitations
    g_open = st.get();
  }
  return std::unique_ptr<Stack>(new Stack(std::move(st)));
}

Stack::~Stack() { Close(); }

void Stack::Close() {
  {
    // Waits for injectors already inside InjectPacket. The exchange lets one caller through; a
    // repeated Close, the destructor's included, returns here.
    std::unique_lock inject(s_->inject_mu);
    if (s_->closed.exchange(true)) return;
  }
  {
    std::lock_guard g(g_open_mu);
    CoreLock l;
    netif_set_down(&s_->netif);
    netif_remove(&s_->netif);
    if (g_open == s_.get()) g_open = nullptr;
  }
  // Packets queued before the close name the interface's memory: let lwIP's
  // thread get past them before that memory may go.
  std::promise<void> drained;
  // Sent with the core lock released, because lwIP's thread needs that lock to work through its
  // queue. The queue is first in, first out, so this callback runs after the packets injected
  // earlier.
  if (tcpip_callback([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &drained) == ERR_OK) {
    drained.get_future().wait();
  }
  s_->out_wake.Notify();
  std::vector<std::shared_ptr<Breakable>> live;
  {
    std::lock_guard l(s_->reg_mu);
    for (auto& w : s_->handles)
      if (auto h = w.lock()) live.push_back(std::move(h));
    s_->handles.clear();
  }
  // Called without reg_mu and on strong references: a handle cannot disappear mid-call, and a
  // notify function that ends up in Register does not deadlock.
  for (auto& h : live) h->Break();
}

const core::IPAddr& Stack::Address() const { return s_->address; }
int Stack::MTU() const { return s_->mtu; }

uint64_t Stack::DroppedOutbound() const {
  std::lock_guard l(s_->mu);
  return s_->dropped;
}

void Stack::SetPacketNotify(Notify notify) {
  std::lock_guard l(s_->mu);
  s_->packet_notify = std::move(notify);
}

// Takes the oldest packet and never waits for one. Packets still queued when the stack closes are
// not delivered, since the closed check comes first.
core::Result<size_t> Stack::TryReadPacket(std::span<uint8_t> buf) {
  std::vector<uint8_t> pkt;
  {
    std::lock_guard l(s_->mu);
    if (s_->closed) return core::Fail(core::NetClosed());
    if (s_->out.empty()) return core::Fail(WouldBlock());
    pkt = std::move(s_->out.front());
    s_->out.pop_front();
  }
  // One packet per call: what does not fit is lost, so a 1400-byte packet read into 1280 bytes
  // returns 1280 and the other 120 are gone.
  const size_t n = std::min(pkt.size(), buf.size());
  std::memcpy(buf.data(), pkt.data(), n);
  return n;
}

// Tries first and waits after, so a packet queued earlier is returned without blocking. A wake is
// only a hint, as another reader may have emptied the queue, hence the loop; Read, Accept and
// ReadFrom work the same way.
core::Result<size_t> Stack::ReadPacket(const core::Context& ctx, std::span<uint8_t> buf) {
  for (;;) {
    auto r = TryReadPacket(buf);
    if (r || !r.error().Is(WouldBlock())) return r;
    if (core::Wait(ctx, std::nullopt, &s_->out_wake) == core::Woke::kDone) return core::Fail(*ctx.Err());
  }
}

bool Stack::InjectPacket(std::span<const uint8_t> packet) {
  if (packet.size() > 65535 || !InboundWanted(packet, s_->address)) return false;
  std::shared_lock inject(s_->inject_mu);
  if (s_->closed) return false;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return false;
  std::memcpy(p->payload, packet.data(), packet.size());
  // tcpip_input only queues the packet for lwIP's thread; a full queue drops it.
  if (s_->netif.input(p, &s_->netif) != ERR_OK) {
    pbuf_free(p);
    return false;
  }
  return true;
}

// --- TCP ---

struct TCPConn::State : Breakable, std::enable_shared_from_this<TCPConn::State> {
  explicit State(std::shared_ptr<Stack::State> st) : stack(std::move(st)) {}

  std::shared_ptr<Stack::State> stack;
  struct tcp_pcb* pcb = nullptr;  // guarded by the core lock; null once lwIP or we let go

  std::mutex mu;
  // Grows no further than lwIP's receive window, because TryRead reopens the window only for bytes
  // it has handed out.
  std::string rx;  // guarded by mu: received, not yet read (from rx_off)
  size_t rx_off = 0;
  bool eof = false;
  // Set by OnConnected for dialled connections and by OnAccept for accepted ones; OnErr reads it
  // to tell a refused dial from a later reset.
  bool connected = false;
  bool closed = false;
  bool wr_closed = false;
  std::optional<core::Err> err;  // guarded by mu
  Notify notify;                 // guarded by mu
  Endpoint local, remote;        // guarded by mu
  core::Wakeup rd, wr;

  void Signal() {
    rd.Notify();
    wr.Notify();
    Fire(mu, notify);
  }
  void Break() override { Signal(); }
  bool Closed() {
    std::lock_guard l(mu);
    return closed || stack->closed;
  }
};

// Shared by the TCPListener and lwIP's accept callback, which holds a bare pointer that Close
// clears. Queued connections already receive data and can fail before anyone accepts them.
struct TCPListener::State : Breakable {
  explicit State(std::shared_ptr<Stack::State> st) : stack(std::move(st)) {}

  std::shared_ptr<Stack::State> stack;
  struct tcp_pcb* pcb = nullptr;  // guarded by the core lock

  std::mutex mu;
  std::deque<std::shared_ptr<TCPConn::State>> queue;  // guarded by mu
  bool closed = false;                                // guarded by mu
  Notify notify;                                      // guarded by mu
  Endpoint local;
  core::Wakeup wake;

  void Signal() {
    wake.Notify();
    Fire(mu, notify);
  }
  void Break() override { Signal(); }
};

namespace {

using TCPState = TCPConn::State;

// Called by lwIP with the core lock held: appends the segment to rx, or records the peer's FIN
// when p is null. Returning ERR_OK takes ownership of p, so it is freed here. With a state
// attached the window stays as it is until TryRead has taken the bytes, which slows down a peer
// whose data nobody reads.
err_t OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* s = static_cast<TCPState*>(arg);
  if (s == nullptr) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  {
    std::lock_guard l(s->mu);
    if (p == nullptr) {
      s->eof = true;
    } else {
      // Drops the read prefix only once it is at least half the buffer, so bytes are not shifted
      // for each small read: with 1000 bytes held and 600 read, the 400 left move to the front;
      // with 400 read nothing moves.
      if (s->rx_off > 0 && s->rx_off >= s->rx.size() / 2) {
        s->rx.erase(0, s->rx_off);
        s->rx_off = 0;
      }
      const size_t at = s->rx.size();
      s->rx.resize(at + p->tot_len);
      pbuf_copy_partial(p, s->rx.data() + at, p->tot_len, 0);
    }
  }
  if (p != nullptr) pbuf_free(p);
  s->Signal();
  return ERR_OK;
}

err_t OnSent(void* arg, struct tcp_pcb*, u16_t) {
  if (auto* s = static_cast<TCPState*>(arg)) s->Signal();
  return ERR_OK;
}

// lwIP has freed the pcb already.
void OnErr(void* arg, err_t e) {
  auto* s = static_cast<TCPState*>(arg);
  if (s == nullptr) return;
  // Clearing pcb here keeps Detach and the read and write paths from touching freed memory.
  s->pcb = nullptr;
  {
    std::lock_guard l(s->mu);
    // A reset before the handshake completes is what a closed port answers, hence ECONNREFUSED;
    // after it, the same code becomes ECONNRESET.
    if (!s->connected && e == ERR_RST) {
      s->err = core::ErrnoErr(ECONNREFUSED, "dial tcp " + s->remote.String());
    } else {
      s->err = LwipErr(e, "tcp " + s->remote.String());
    }
  }
  s->Signal();
}

Endpoint LocalOf(const struct tcp_pcb* pcb) { return {FromLwip(&pcb->local_ip), pcb->local_port}; }
Endpoint RemoteOf(const struct tcp_pcb* pcb) { return {FromLwip(&pcb->remote_ip), pcb->remote_port}; }

err_t OnConnected(void* arg, struct tcp_pcb* pcb, err_t) {
  auto* s = static_cast<TCPState*>(arg);
  // Detach clears the argument but not this callback, so null has to be accepted.
  if (s == nullptr) return ERR_OK;
  {
    std::lock_guard l(s->mu);
    s->connected = true;
    s->local = LocalOf(pcb);
  }
  s->Signal();
  return ERR_OK;
}

// Under the core lock, ties the pcb to `s` by a bare pointer; Detach or OnErr must end the tie
// before `s` is destroyed. Nagle is switched off so that small writes are not held back for more
// data.
void Attach(TCPState* s, struct tcp_pcb* pcb) {
  s->pcb = pcb;
  tcp_arg(pcb, s);
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  tcp_nagle_disable(pcb);
}

// Under the core lock: lets go of the pcb (FIN, or a reset when asked or
// when a graceful close is impossible). No callback reaches `s` after this.
void Detach(TCPState* s, bool reset) {
  struct tcp_pcb* pcb = s->pcb;
  if (pcb == nullptr) return;
  s->pcb = nullptr;
  // Callbacks go before the close: tcp_abort would otherwise call OnErr on a state that is being
  // dropped.
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  if (reset || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

// Runs with the core lock held for each completed handshake and wraps the pcb in a state of its
// own. After tcp_abort lwIP must be told ERR_ABRT, as the pcb no longer exists.
err_t OnAccept(void* arg, struct tcp_pcb* pcb, err_t e) {
  auto* l = static_cast<TCPListener::State*>(arg);
  if (e != ERR_OK || pcb == nullptr) return ERR_VAL;
  if (l == nullptr) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto c = std::make_shared<TCPState>(l->stack);
  {
    std::lock_guard g(l->mu);
    if (l->closed || l->queue.size() >= kAcceptBacklog) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    c->connected = true;
    c->local = LocalOf(pcb);
    c->remote = RemoteOf(pcb);
    Attach(c.get(), pcb);
    l->queue.push_back(c);
  }
  l->stack->Register(c);
  l->Signal();
  return ERR_OK;
}

u8_t LwipType(const core::IPAddr& a) { return a.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6; }

// The destination in the stack's family, or EAFNOSUPPORT.
core::Result<core::IPAddr> Destination(const Stack::State& st, const Endpoint& to, std::string_view op) {
  const core::IPAddr a = to.addr.Unmap();
  if (!a.IsValid() || a.Is4() != st.address.Is4()) {
    return core::Fail(core::ErrnoErr(EAFNOSUPPORT, op, to.String()));
  }
  // The interface carries its own unicast flows only.
  if (a.IsMulticast() || a.IsUnspecified() || a == core::IPAddr::V4(255, 255, 255, 255)) {
    return core::Fail(core::ErrnoErr(ENETUNREACH, op, to.String()));
  }
  return a.WithZone("");
}

}  // namespace

// Starts the handshake under the core lock, then waits for OnConnected or OnErr to record the
// outcome and signal `rd`. `conn` owns the state from before the wait, so a failing return from
// the loop closes the pcb through its destructor.
core::Result<std::unique_ptr<TCPConn>> Stack::DialTCP(const core::Context& ctx, const Endpoint& to) {
  const std::string op = "dial tcp";
  ZA_ASSIGN_OR_RETURN(core::IPAddr dst, Destination(*s_, to, op));
  if (auto e = ctx.Err()) return core::Fail(*e);
  auto s = std::make_shared<TCPState>(s_);
  s->remote = {dst, to.port};
  {
    CoreLock l;
    // Checked under the core lock: Close sets the flag before it takes that lock to remove the
    // interface, so a pcb is not created on an interface already gone.
    if (s_->closed) return core::Fail(core::NetClosed());
    struct tcp_pcb* pcb = tcp_new_ip_type(LwipType(dst));
    if (pcb == nullptr) return core::Fail(LwipErr(ERR_MEM, op));
    const ip_addr_t local = ToLwip(s_->address);
    if (err_t e = tcp_bind(pcb, &local, 0); e != ERR_OK) {
      tcp_abort(pcb);
      return core::Fail(LwipErr(e, op));
    }
    Attach(s.get(), pcb);
    const ip_addr_t remote = ToLwip(dst);
    if (err_t e = tcp_connect(pcb, &remote, to.port, OnConnected); e != ERR_OK) {
      Detach(s.get(), true);
      return core::Fail(LwipErr(e, op + " " + s->remote.String()));
    }
  }
  // If Close of the stack slips in before this and misses the handle, the `closed` check in the
  // loop below catches it.
  s_->Register(s);
  auto conn = std::unique_ptr<TCPConn>(new TCPConn(s));
  for (;;) {
    {
      std::lock_guard l(s->mu);
      if (s->connected) return conn;
      if (s->err) return core::Fail(*s->err);
    }
    if (s_->closed) return core::Fail(core::NetClosed());
    if (core::Wait(ctx, std::nullopt, &s->rd) == core::Woke::kDone) {
      conn->Close();
      return core::Fail(*ctx.Err());
    }
  }
}

TCPConn::~TCPConn() { Close(); }

// The flag is set under mu, and mu is released before the core lock is taken, to keep the lock
// order. The close is graceful where possible, so lwIP may still send written data after the state
// is gone. Signal wakes blocked readers and writers, who then see NetClosed.
void TCPConn::Close() {
  {
    std::lock_guard l(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
  }
  {
    CoreLock l;
    Detach(s_.get(), false);
  }
  s_->Signal();
}

void TCPConn::SetNotify(Notify notify) {
  std::lock_guard l(s_->mu);
  s_->notify = std::move(notify);
}

Endpoint TCPConn::Local() const {
  std::lock_guard l(s_->mu);
  return s_->local;
}

Endpoint TCPConn::Remote() const {
  std::lock_guard l(s_->mu);
  return s_->remote;
}

// Hands out buffered bytes first; only with an empty buffer does it report an error, then end of
// stream as 0, then WouldBlock. An empty `buf` is refused, because a result of 0 would read as end
// of stream.
core::Result<size_t> TCPConn::TryRead(std::span<std::byte> buf) {
  if (buf.empty()) return core::Fail(core::ErrnoErr(EINVAL, "read"));
  size_t n = 0;
  {
    std::lock_guard l(s_->mu);
    if (s_->closed || s_->stack->closed) return core::Fail(core::NetClosed());
    const size_t avail = s_->rx.size() - s_->rx_off;
    if (avail == 0) {
      if (s_->err) return core::Fail(*s_->err);
      if (s_->eof) return size_t{0};
      return core::Fail(WouldBlock());
    }
    n = std::min(avail, buf.size());
    std::memcpy(buf.data(), s_->rx.data() + s_->rx_off, n);
    s_->rx_off += n;
    if (s_->rx_off == s_->rx.size()) {
      s_->rx.clear();
      s_->rx_off = 0;
    }
  }
  // Open the window by what the reader took.
  CoreLock l;
  if (s_->pcb != nullptr) {
    for (size_t left = n; left > 0;) {
      // tcp_recved takes 16 bits: 100000 bytes are returned in steps of 65535 and 34465.
      const auto step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      tcp_recved(s_->pcb, step);
      left -= step;
    }
  }
  return n;
}

core::Result<size_t> TCPConn::Read(const core::Context& ctx, std::span<std::byte> buf) {
  for (;;) {
    auto r = TryRead(buf);
    if (r || !r.error().Is(WouldBlock())) return r;
    if (core::Wait(ctx, std::nullopt, &s_->rd) == core::Woke::kDone) return core::Fail(*ctx.Err());
  }
}

// Queues as much as fits and returns that count, which may be less than asked: 100000 bytes with
// 20000 of send buffer free gives 20000. Write loops over the rest.
core::Result<size_t> TCPConn::TryWrite(std::span<const std::byte> data) {
  if (data.empty()) return size_t{0};
  {
    std::lock_guard l(s_->mu);
    if (s_->closed || s_->stack->closed) return core::Fail(core::NetClosed());
    if (s_->wr_closed) return core::Fail(core::ErrnoErr(EPIPE, "write"));
    if (s_->err) return core::Fail(*s_->err);
  }
  CoreLock l;
  struct tcp_pcb* pcb = s_->pcb;
  // The connection may have ended between the check above and taking the core lock.
  if (pcb == nullptr) return core::Fail(core::NetClosed());
  const size_t room = tcp_sndbuf(pcb);
  if (room == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN) return core::Fail(WouldBlock());
  const auto n = static_cast<u16_t>(std::min({room, data.size(), size_t{0xffff}}));
  if (err_t e = tcp_write(pcb, data.data(), n, TCP_WRITE_FLAG_COPY); e != ERR_OK) {
    // lwIP is short of memory rather than broken; no sent event need follow, which is why Write
    // also wakes on a timer.
    if (e == ERR_MEM) return core::Fail(WouldBlock());
    return core::Fail(LwipErr(e, "write"));
  }
  tcp_output(pcb);
  return size_t{n};
}

// Returns once all data is queued in lwIP, not once the peer has it. If the context ends midway,
// some of the data may already have been queued, and the error does not say how much.
core::Result<void> TCPConn::Write(const core::Context& ctx, std::span<const std::byte> data) {
  while (!data.empty()) {
    auto r = TryWrite(data);
    if (r) {
      data = data.subspan(*r);
      continue;
    }
    if (!r.error().Is(WouldBlock())) return core::Fail(r.error());
    if (core::Wait(ctx, core::Later(core::MonoNow(), kWriteRecheck), &s_->wr) == core::Woke::kDone) {
      return core::Fail(*ctx.Err());
    }
  }
  return core::Ok();
}

// Sends FIN after the queued data and leaves the receive side open, so reads go on; later writes
// fail with EPIPE. A second call succeeds without doing anything.
core::Result<void> TCPConn::CloseWrite() {
  {
    std::lock_guard l(s_->mu);
    if (s_->closed || s_->stack->closed) return core::Fail(core::NetClosed());
    if (s_->wr_closed) return core::Ok();
    s_->wr_closed = true;
  }
  CoreLock l;
  if (s_->pcb == nullptr) return core::Ok();
  if (err_t e = tcp_shutdown(s_->pcb, 0, 1); e != ERR_OK) return core::Fail(LwipErr(e, "shutdown"));
  return core::Ok();
}

core::Result<std::unique_ptr<TCPListener>> Stack::ListenTCP(uint16_t port) {
  auto s = std::make_shared<TCPListener::State>(s_);
  const std::string op = "listen tcp " + Endpoint{s_->address, port}.String();
  {
    CoreLock l;
    if (s_->closed) return core::Fail(core::NetClosed());
    struct tcp_pcb* pcb = tcp_new_ip_type(LwipType(s_->address));
    if (pcb == nullptr) return core::Fail(LwipErr(ERR_MEM, op));
    const ip_addr_t local = ToLwip(s_->address);
    if (err_t e = tcp_bind(pcb, &local, port); e != ERR_OK) {
      tcp_abort(pcb);
      return core::Fail(LwipErr(e, op));
    }
    err_t e = ERR_OK;
    // On success lwIP has freed `pcb` and returned a smaller listening one; on failure `pcb` is
    // still ours to abort.
    struct tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, kAcceptBacklog, &e);
    if (lpcb == nullptr) {
      tcp_abort(pcb);
      return core::Fail(LwipErr(e, op));
    }
    s->pcb = lpcb;
    s->local = {s_->address, lpcb->local_port};
    tcp_arg(lpcb, s.get());
    tcp_accept(lpcb, OnAccept);
  }
  s_->Register(s);
  return std::unique_ptr<TCPListener>(new TCPListener(std::move(s)));
}

TCPListener::~TCPListener() { Close(); }

// Takes the core lock first, so OnAccept cannot run meanwhile, then closes the listener and resets
// the connections nobody accepted. No TCPConn owns those yet, so their pcbs have to be let go
// here.
void TCPListener::Close() {
  std::deque<std::shared_ptr<TCPState>> pending;
  {
    CoreLock core;
    {
      std::lock_guard l(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      pending.swap(s_->queue);
    }
    if (s_->pcb != nullptr) {
      tcp_arg(s_->pcb, nullptr);
      tcp_accept(s_->pcb, nullptr);
      tcp_close(s_->pcb);
      s_->pcb = nullptr;
    }
    for (auto& c : pending) {
      {
        std::lock_guard l(c->mu);
        c->closed = true;
      }
      Detach(c.get(), true);
    }
  }
  s_->Signal();
}

void TCPListener::SetNotify(Notify notify) {
  std::lock_guard l(s_->mu);
  s_->notify = std::move(notify);
}

Endpoint TCPListener::Local() const { return s_->local; }

core::Result<std::unique_ptr<TCPConn>> TCPListener::TryAccept() {
  std::lock_guard l(s_->mu);
  if (s_->closed || s_->stack->closed) return core::Fail(core::NetClosed());
  if (s_->queue.empty()) return core::Fail(WouldBlock());
  auto c = std::move(s_->queue.front());
  s_->queue.pop_front();
  return std::unique_ptr<TCPConn>(new TCPConn(std::move(c)));
}

core::Result<std::unique_ptr<TCPConn>> TCPListener::Accept(const core::Context& ctx) {
  for (;;) {
    auto r = TryAccept();
    if (r || !r.error().Is(WouldBlock())) return r;
    if (core::Wait(ctx, std::nullopt, &s_->wake) == core::Woke::kDone) return core::Fail(*ctx.Err());
  }
}

// --- UDP ---

struct UDPConn::State : Breakable {
  explicit State(std::shared_ptr<Stack::State> st) : stack(std::move(st)) {}

  std::shared_ptr<Stack::State> stack;
  struct udp_pcb* pcb = nullptr;  // guarded by the core lock

  std::mutex mu;
  std::deque<std::pair<std::vector<std::byte>, Endpoint>> queue;  // guarded by mu
  bool closed = false;                                            // guarded by mu
  Notify notify;                                                  // guarded by mu
  Endpoint local, remote;
  core::Wakeup wake;

  void Signal() {
    wake.Notify();
    Fire(mu, notify);
  }
  void Break() override { Signal(); }
};

namespace {

// Copies the datagram before taking mu and frees the pbuf in every case, since lwIP gives it to
// this callback for good. When 256 are waiting the new one is dropped and the older ones stay.
// Signal comes after the lock is released, as Fire takes mu again.
void OnDatagram(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<UDPConn::State*>(arg);
  bool queued = false;
  if (s != nullptr) {
    std::vector<std::byte> data(p->tot_len);
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    std::lock_guard l(s->mu);
    if (!s->closed && s->queue.size() < kDatagramQueue) {
      s->queue.emplace_back(std::move(data), Endpoint{FromLwip(addr), port});
      queued = true;
    }
  }
  pbuf_free(p);
  if (queued) s->Signal();
}

}  // namespace

core::Result<std::unique_ptr<UDPConn>> Stack::ListenUDP(uint16_t port) {
  auto s = std::make_shared<UDPConn::State>(s_);
  const std::string op = "listen udp " + Endpoint{s_->address, port}.String();
  {
    CoreLock l;
    if (s_->closed) return core::Fail(core::NetClosed());
    struct udp_pcb* pcb = udp_new_ip_type(LwipType(s_->address));
    if (pcb == nullptr) return core::Fail(LwipErr(ERR_MEM, op));
    const ip_addr_t local = ToLwip(s_->address);
    if (err_t e = udp_bind(pcb, &local, port); e != ERR_OK) {
      udp_remove(pcb);
      return core::Fail(LwipErr(e, op));
    }
    s->pcb = pcb;
    s->local = {s_->address, pcb->local_port};
    udp_recv(pcb, OnDatagram, s.get());
  }
  s_->Register(s);
  return std::unique_ptr<UDPConn>(new UDPConn(std::move(s)));
}

// A dialled endpoint is a ListenUDP one on a port lwIP picks, connected afterwards: from then on
// lwIP passes up only datagrams from that peer, and Write knows where to send.
core::Result<std::unique_ptr<UDPConn>> Stack::DialUDP(const Endpoint& to) {
  ZA_ASSIGN_OR_RETURN(core::IPAddr dst, Destination(*s_, to, "dial udp"));
  ZA_ASSIGN_OR_RETURN(auto conn, ListenUDP(0));
  {
    CoreLock l;
    if (conn->s_->pcb == nullptr) return core::Fail(core::NetClosed());
    const ip_addr_t remote = ToLwip(dst);
    if (err_t e = udp_connect(conn->s_->pcb, &remote, to.port); e != ERR_OK) {
      return core::Fail(LwipErr(e, "dial udp " + to.String()));
    }
    conn->s_->remote = {dst, to.port};
  }
  return conn;
}

UDPConn::~UDPConn() { Close(); }

// With the core lock held no OnDatagram is running, and once the pcb is removed none can start, so
// lwIP's bare pointer to the state is out of use before the state can go.
void UDPConn::Close() {
  {
    CoreLock core;
    std::lock_guard l(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    if (s_->pcb != nullptr) {
      udp_remove(s_->pcb);
      s_->pcb = nullptr;
    }
  }
  s_->Signal();
}

void UDPConn::SetNotify(Notify notify) {
  std::lock_guard l(s_->mu);
  s_->notify = std::move(notify);
}

Endpoint UDPConn::Local() const { return s_->local; }
Endpoint UDPConn::Remote() const { return s_->remote; }

core::Result<Received> UDPConn::TryReadFrom(std::span<std::byte> buf) {
  std::lock_guard l(s_->mu);
  if (s_->closed || s_->stack->closed) return core::Fail(core::NetClosed());
  if (s_->queue.empty()) return core::Fail(WouldBlock());
  auto [data, from] = std::move(s_->queue.front());
  s_->queue.pop_front();
  // A datagram is consumed whole: 1500 bytes read into 1000 gives n 1000 and truncated true, and
  // the rest is discarded. An empty datagram is a success with n 0.
  const size_t n = std::min(data.size(), buf.size());
  std::memcpy(buf.data(), data.data(), n);
  return Received{.n = n, .from = from, .truncated = n < data.size()};
}

core::Result<Received> UDPConn::ReadFrom(const core::Context& ctx, std::span<std::byte> buf) {
  for (;;) {
    auto r = TryReadFrom(buf);
    if (r || !r.error().Is(WouldBlock())) return r;
    if (core::Wait(ctx, std::nullopt, &s_->wake) == core::Woke::kDone) return core::Fail(*ctx.Err());
  }
}

core::Result<void> UDPConn::WriteTo(std::span<const std::byte> data, const Endpoint& to) {
  const std::string op = "write udp " + to.String();
  ZA_ASSIGN_OR_RETURN(core::IPAddr dst, Destination(*s_->stack, to, op));
  // 65507 is 65535 less 20 bytes of IPv4 header and 8 of UDP header; the same limit is applied to
  // IPv6.
  if (data.size() > 65507) return core::Fail(core::ErrnoErr(EMSGSIZE, op));
  const bool connected = s_->remote.addr.IsValid();
  if (connected && !(s_->remote == Endpoint{dst, to.port})) return core::Fail(core::ErrnoErr(EISCONN, op));
  CoreLock l;
  {
    std::lock_guard g(s_->mu);
    if (s_->closed || s_->stack->closed || s_->pcb == nullptr) return core::Fail(core::NetClosed());
  }
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (p == nullptr) return core::Fail(LwipErr(ERR_MEM, op));
  std::memcpy(p->payload, data.data(), data.size());
  const ip_addr_t remote = ToLwip(dst);
  const err_t e = connected ? udp_send(s_->pcb, p) : udp_sendto(s_->pcb, p, &remote, to.port);
  // Sending does not take the pbuf over, so it is freed on success and failure alike.
  pbuf_free(p);
  if (e != ERR_OK) return core::Fail(LwipErr(e, op));
  return core::Ok();
}

core::Result<void> UDPConn::Write(std::span<const std::byte> data) {
  if (!s_->remote.addr.IsValid()) return core::Fail(core::ErrnoErr(EDESTADDRREQ, "write udp"));
  return WriteTo(data, s_->remote);
}

}  // namespace zanthera::netstack
