/*
 * Defines the lwIP functions the program calls, each passing its arguments unchanged through a
 * table of function pointers filled from the shared library. One macro list makes both the table's
 * slots and the lookups that fill them; the forwarders at the end are written by hand, each with
 * its own result for a failed load. A call gets the shared table from LwipProcess, tests ok() and
 * then goes through the slot. To forward one more function, add it to the list and write its
 * forwarder.
 */
#include "platform/lazylib/lwip_load.h"

// Debian's lwipopts.h declares the core-lock functions without C linkage.
extern "C" {
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

#include "platform/lazylib/lazy_library.h"

// Every function forwarded.
#define ZA_LWIP_FUNCTIONS(X)         \
  X(netif_add)                       \
  X(netif_add_ip6_address)           \
  X(netif_ip6_addr_set_state)        \
  X(netif_remove)                    \
  X(netif_set_default)               \
  X(netif_set_down)                  \
  X(netif_set_link_up)               \
  X(netif_set_up)                    \
  X(pbuf_alloc)                      \
  X(pbuf_copy_partial)               \
  X(pbuf_free)                       \
  X(sys_lock_tcpip_core)             \
  X(sys_unlock_tcpip_core)           \
  X(tcp_abort)                       \
  X(tcp_accept)                      \
  X(tcp_arg)                         \
  X(tcp_bind)                        \
  X(tcp_close)                       \
  X(tcp_connect)                     \
  X(tcp_err)                         \
  X(tcp_listen_with_backlog_and_err) \
  X(tcp_new_ip_type)                 \
  X(tcp_output)                      \
  X(tcp_recv)                        \
  X(tcp_recved)                      \
  X(tcp_sent)                        \
  X(tcp_shutdown)                    \
  X(tcp_write)                       \
  X(tcpip_callback)                  \
  X(tcpip_init)                      \
  X(tcpip_input)                     \
  X(udp_bind)                        \
  X(udp_connect)                     \
  X(udp_new_ip_type)                 \
  X(udp_recv)                        \
  X(udp_remove)                      \
  X(udp_send)                        \
  X(udp_sendto)

namespace zanthera::lazylib {
namespace {

// A slot has the name of its function, so in a forwarder api.tcp_bind(...) is the library's
// function, while a bare tcp_bind(...) would call the forwarder itself without end.
struct Api : Table {
// For pbuf_free this gives decltype(&::pbuf_free) pbuf_free = nullptr, a u8_t (*)(struct pbuf*).
// The :: picks the function declared by the lwIP headers, not the member of the same name.
#define ZA_SLOT(name) decltype(&::name) name = nullptr;
  ZA_LWIP_FUNCTIONS(ZA_SLOT)
#undef ZA_SLOT
};

// Names are looked up in list order and the error tells of the first one missing: for libz.so.1 it
// is "liblwip has no netif_add". The test expects that text, so netif_add has to stay first in the
// list.
Api Load(const char* library) {
  return LoadTable<Api>(library, [](Opened& lib, Api& api) {
// #name makes the symbol's text from the same entry as the slot, so tcp_bind becomes
// lib.Resolve("liblwip", "tcp_bind", api.tcp_bind) and the two cannot differ.
#define ZA_RESOLVE(name) lib.Resolve("liblwip", #name, api.name);
    ZA_LWIP_FUNCTIONS(ZA_RESOLVE)
#undef ZA_RESOLVE
  });
}

// The static keeps a failed load as well as a good one: the library is not tried again, and ok()
// gives the same answer for the rest of the process. Forwarders check ok() alone, so it has to
// mean that every slot was filled.
const Api& LwipProcess() {
  static const Api api = Load(kLwipLibrary);
  return api;
}

}  // namespace

// Fills a table of its own and keeps just the error, so a probe of another library leaves the one
// behind LwipProcess as it was.
std::string ProbeLwip(const char* library) { return Load(library).error; }

// Asking for the error loads the library if nothing has called lwIP yet.
const std::string& LwipLoadError() { return LwipProcess().error; }

}  // namespace zanthera::lazylib

using zanthera::lazylib::LwipProcess;

extern "C" {

// Null is also lwIP's answer when init fails, so one check covers both; after a failed load init
// is not run.
struct netif* netif_add(struct netif* netif, const ip4_addr_t* ipaddr, const ip4_addr_t* netmask, const ip4_addr_t* gw,
                        void* state, netif_init_fn init, netif_input_fn input) {
  const auto& api = LwipProcess();
  return api.ok() ? api.netif_add(netif, ipaddr, netmask, gw, state, init, input) : nullptr;
}

err_t netif_add_ip6_address(struct netif* netif, const ip6_addr_t* ip6addr, s8_t* chosen_idx) {
  const auto& api = LwipProcess();
  return api.ok() ? api.netif_add_ip6_address(netif, ip6addr, chosen_idx) : static_cast<err_t>(ERR_IF);
}

void netif_ip6_addr_set_state(struct netif* netif, s8_t addr_idx, u8_t state) {
  const auto& api = LwipProcess();
  if (api.ok()) api.netif_ip6_addr_set_state(netif, addr_idx, state);
}

void netif_remove(struct netif* netif) {
  const auto& api = LwipProcess();
  if (api.ok()) api.netif_remove(netif);
}

void netif_set_default(struct netif* netif) {
  const auto& api = LwipProcess();
  if (api.ok()) api.netif_set_default(netif);
}

void netif_set_down(struct netif* netif) {
  const auto& api = LwipProcess();
  if (api.ok()) api.netif_set_down(netif);
}

void netif_set_link_up(struct netif* netif) {
  const auto& api = LwipProcess();
  if (api.ok()) api.netif_set_link_up(netif);
}

void netif_set_up(struct netif* netif) {
  const auto& api = LwipProcess();
  if (api.ok()) api.netif_set_up(netif);
}

struct pbuf* pbuf_alloc(pbuf_layer l, u16_t length, pbuf_type type) {
  const auto& api = LwipProcess();
  return api.ok() ? api.pbuf_alloc(l, length, type) : nullptr;
}

// The result is the number of bytes copied: 3 bytes from offset 2 of "hello" give 3 and "llo".
// After a failed load dataptr is left untouched.
u16_t pbuf_copy_partial(const struct pbuf* p, void* dataptr, u16_t len, u16_t offset) {
  const auto& api = LwipProcess();
  return api.ok() ? api.pbuf_copy_partial(p, dataptr, len, offset) : 0;
}

u8_t pbuf_free(struct pbuf* p) {
  const auto& api = LwipProcess();
  return api.ok() ? api.pbuf_free(p) : 0;
}

// Forwarders do not take this lock themselves, so the caller holds it around raw lwIP calls made
// outside the stack's thread. As the table never changes, lock and unlock both forward or both do
// nothing.
void sys_lock_tcpip_core() {
  const auto& api = LwipProcess();
  if (api.ok()) api.sys_lock_tcpip_core();
}

void sys_unlock_tcpip_core() {
  const auto& api = LwipProcess();
  if (api.ok()) api.sys_unlock_tcpip_core();
}

void tcp_abort(struct tcp_pcb* pcb) {
  const auto& api = LwipProcess();
  if (api.ok()) api.tcp_abort(pcb);
}

void tcp_accept(struct tcp_pcb* pcb, tcp_accept_fn accept) {
  const auto& api = LwipProcess();
  if (api.ok()) api.tcp_accept(pcb, accept);
}

void tcp_arg(struct tcp_pcb* pcb, void* arg) {
  const auto& api = LwipProcess();
  if (api.ok()) api.tcp_arg(pcb, arg);
}

err_t tcp_bind(struct tcp_pcb* pcb, const ip_addr_t* ipaddr, u16_t port) {
  const auto& api = LwipProcess();
  return api.ok() ? api.tcp_bind(pcb, ipaddr, port) : static_cast<err_t>(ERR_IF);
}

err_t tcp_close(struct tcp_pcb* pcb) {
  const auto& api = LwipProcess();
  return api.ok() ? api.tcp_close(pcb) : static_cast<err_t>(ERR_IF);
}

err_t tcp_connect(struct tcp_pcb* pcb, const ip_addr_t* ipaddr, u16_t port, tcp_connected_fn connected) {
  const auto& api = LwipProcess();
  return api.ok() ? api.tcp_connect(pcb, ipaddr, port, connected) : static_cast<err_t>(ERR_IF);
}

void tcp_err(struct tcp_pcb* pcb, tcp_err_fn err) {
  const auto& api = LwipProcess();
  if (api.ok()) api.tcp_err(pcb, err);
}

// On success lwIP frees pcb and returns another in its place, so the caller goes on with the
// result. After a failed load *err is not written and the null result is the only sign.
struct tcp_pcb* tcp_listen_with_backlog_and_err(struct tcp_pcb* pcb, u8_t backlog, err_t* err) {
  const auto& api = LwipProcess();
  return api.ok() ? api.tcp_listen_with_backlog_and_err(pcb, backlog, err) : nullptr;
}

struct tcp_pcb* tcp_new_ip_type(u8_t type) {
  const auto& api = LwipProcess();
  return api.ok() ? api.tcp_new_ip_type(type) : nullptr;
}

err_t tcp_output(struct tcp_pcb* pcb) {
  const auto& api = LwipProcess();
  return api.ok() ? api.tcp_output(pcb) : static_cast<err_t>(ERR_IF);
}

void tcp_recv(struct tcp_pcb* pcb, tcp_recv_fn recv) {
  const auto& api = LwipProcess();
  if (api.ok()) api.tcp_recv(pcb, recv);
}

void tcp_recved(struct tcp_pcb* pcb, u16_t len) {
  const auto& api = LwipProcess();
  if (api.ok()) api.tcp_recved(pcb, len);
}

void tcp_sent(struct tcp_pcb* pcb, tcp_sent_fn sent) {
  const auto& api = LwipProcess();
  if (api.ok()) api.tcp_sent(pcb, sent);
}

err_t tcp_shutdown(struct tcp_pcb* pcb, int shut_rx, int shut_tx) {
  const auto& api = LwipProcess();
  return api.ok() ? api.tcp_shutdown(pcb, shut_rx, shut_tx) : static_cast<err_t>(ERR_IF);
}

err_t tcp_write(struct tcp_pcb* pcb, const void* dataptr, u16_t len, u8_t apiflags) {
  const auto& api = LwipProcess();
  return api.ok() ? api.tcp_write(pcb, dataptr, len, apiflags) : static_cast<err_t>(ERR_IF);
}

// After a failed load function is not run, so whatever ctx points to stays with the caller.
err_t tcpip_callback(tcpip_callback_fn function, void* ctx) {
  const auto& api = LwipProcess();
  return api.ok() ? api.tcpip_callback(function, ctx) : static_cast<err_t>(ERR_IF);
}

void tcpip_init(tcpip_init_done_fn tcpip_init_done, void* arg) {
  const auto& api = LwipProcess();
  if (api.ok()) {
    // Here lwIP calls the done function from its own thread; in the branch below it runs on the
    // caller's thread before tcpip_init returns, so it must not wait for a lock the caller holds.
    api.tcpip_init(tcpip_init_done, arg);
  } else if (tcpip_init_done != nullptr) {
    // No stack will start: the caller waiting for it goes on to calls that fail.
    tcpip_init_done(arg);
  }
}

// lwIP takes over p only when the result is ERR_OK; on an error the caller still has to free it.
err_t tcpip_input(struct pbuf* p, struct netif* inp) {
  const auto& api = LwipProcess();
  return api.ok() ? api.tcpip_input(p, inp) : static_cast<err_t>(ERR_IF);
}

err_t udp_bind(struct udp_pcb* pcb, const ip_addr_t* ipaddr, u16_t port) {
  const auto& api = LwipProcess();
  return api.ok() ? api.udp_bind(pcb, ipaddr, port) : static_cast<err_t>(ERR_IF);
}

err_t udp_connect(struct udp_pcb* pcb, const ip_addr_t* ipaddr, u16_t port) {
  const auto& api = LwipProcess();
  return api.ok() ? api.udp_connect(pcb, ipaddr, port) : static_cast<err_t>(ERR_IF);
}

struct udp_pcb* udp_new_ip_type(u8_t type) {
  const auto& api = LwipProcess();
  return api.ok() ? api.udp_new_ip_type(type) : nullptr;
}

void udp_recv(struct udp_pcb* pcb, udp_recv_fn recv, void* recv_arg) {
  const auto& api = LwipProcess();
  if (api.ok()) api.udp_recv(pcb, recv, recv_arg);
}

void udp_remove(struct udp_pcb* pcb) {
  const auto& api = LwipProcess();
  if (api.ok()) api.udp_remove(pcb);
}

err_t udp_send(struct udp_pcb* pcb, struct pbuf* p) {
  const auto& api = LwipProcess();
  return api.ok() ? api.udp_send(pcb, p) : static_cast<err_t>(ERR_IF);
}

err_t udp_sendto(struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* dst_ip, u16_t dst_port) {
  const auto& api = LwipProcess();
  return api.ok() ? api.udp_sendto(pcb, p, dst_ip, dst_port) : static_cast<err_t>(ERR_IF);
}

}  // extern "C"
