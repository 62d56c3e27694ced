/*
 * Defines the libmnl functions the program calls and forwards each through a table of function
 * pointers read from the shared library at the first call. Forwarders meet a failed load in one of
 * two ways. The socket calls and mnl_cb_run ask MnlProcess, set errno to ELIBACC and return their
 * error value; the message and attribute calls go through MnlNeeded, which prints the reason and
 * aborts. A caller that opens its socket first thus gets a null socket to handle before it comes
 * to the calls that abort. A forwarded function needs a slot, a Resolve line and a forwarder that
 * agree.
 */
#include "platform/lazylib/mnl_load.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <libmnl/libmnl.h>

#include "platform/lazylib/lazy_library.h"

namespace zanthera::lazylib {
namespace {

// Slots drop the mnl_ prefix, so attr_put holds mnl_attr_put. They are null until Load fills them,
// and forwarders call them with no null check of their own, relying on ok().
struct Api : Table {
  // decltype takes the type from libmnl's header without calling anything: attr_get_u32 becomes
  // uint32_t (*)(const struct nlattr*). A forwarder whose arguments do not fit then fails to
  // compile.
  decltype(&::mnl_attr_get_payload) attr_get_payload = nullptr;
  decltype(&::mnl_attr_get_payload_len) attr_get_payload_len = nullptr;
  decltype(&::mnl_attr_get_str) attr_get_str = nullptr;
  decltype(&::mnl_attr_get_type) attr_get_type = nullptr;
  decltype(&::mnl_attr_get_u16) attr_get_u16 = nullptr;
  decltype(&::mnl_attr_get_u32) attr_get_u32 = nullptr;
  decltype(&::mnl_attr_get_u64) attr_get_u64 = nullptr;
  decltype(&::mnl_attr_get_u8) attr_get_u8 = nullptr;
  decltype(&::mnl_attr_nest_cancel) attr_nest_cancel = nullptr;
  decltype(&::mnl_attr_nest_end) attr_nest_end = nullptr;
  decltype(&::mnl_attr_nest_start) attr_nest_start = nullptr;
  decltype(&::mnl_attr_nest_start_check) attr_nest_start_check = nullptr;
  decltype(&::mnl_attr_parse) attr_parse = nullptr;
  decltype(&::mnl_attr_parse_nested) attr_parse_nested = nullptr;
  decltype(&::mnl_attr_put) attr_put = nullptr;
  decltype(&::mnl_attr_put_check) attr_put_check = nullptr;
  decltype(&::mnl_attr_put_strz) attr_put_strz = nullptr;
  decltype(&::mnl_attr_put_strz_check) attr_put_strz_check = nullptr;
  decltype(&::mnl_attr_put_u16_check) attr_put_u16_check = nullptr;
  decltype(&::mnl_attr_put_u32) attr_put_u32 = nullptr;
  decltype(&::mnl_attr_put_u32_check) attr_put_u32_check = nullptr;
  decltype(&::mnl_attr_put_u64) attr_put_u64 = nullptr;
  decltype(&::mnl_attr_put_u8) attr_put_u8 = nullptr;
  decltype(&::mnl_attr_put_u8_check) attr_put_u8_check = nullptr;
  decltype(&::mnl_cb_run) cb_run = nullptr;
  decltype(&::mnl_nlmsg_get_payload) nlmsg_get_payload = nullptr;
  decltype(&::mnl_nlmsg_next) nlmsg_next = nullptr;
  decltype(&::mnl_nlmsg_ok) nlmsg_ok = nullptr;
  decltype(&::mnl_nlmsg_put_extra_header) nlmsg_put_extra_header = nullptr;
  decltype(&::mnl_nlmsg_put_header) nlmsg_put_header = nullptr;
  decltype(&::mnl_socket_bind) socket_bind = nullptr;
  decltype(&::mnl_socket_close) socket_close = nullptr;
  decltype(&::mnl_socket_get_fd) socket_get_fd = nullptr;
  decltype(&::mnl_socket_get_portid) socket_get_portid = nullptr;
  decltype(&::mnl_socket_open2) socket_open2 = nullptr;
  decltype(&::mnl_socket_recvfrom) socket_recvfrom = nullptr;
  decltype(&::mnl_socket_sendto) socket_sendto = nullptr;
  decltype(&::mnl_socket_setsockopt) socket_setsockopt = nullptr;
};

Api Load(const char* library) {
  return LoadTable<Api>(library, [](Opened& lib, Api& t) {
    // The symbol's text and the slot are paired by hand and the compiler cannot compare them:
    // "mnl_attr_get_u16" beside t.attr_get_u8 would build, and the slot would then call the wrong
    // function. A slot with no line here stays null without being reported as missing, and fails
    // when it is first called.
    lib.Resolve("libmnl", "mnl_attr_get_payload", t.attr_get_payload);
    lib.Resolve("libmnl", "mnl_attr_get_payload_len", t.attr_get_payload_len);
    lib.Resolve("libmnl", "mnl_attr_get_str", t.attr_get_str);
    lib.Resolve("libmnl", "mnl_attr_get_type", t.attr_get_type);
    lib.Resolve("libmnl", "mnl_attr_get_u16", t.attr_get_u16);
    lib.Resolve("libmnl", "mnl_attr_get_u32", t.attr_get_u32);
    lib.Resolve("libmnl", "mnl_attr_get_u64", t.attr_get_u64);
    lib.Resolve("libmnl", "mnl_attr_get_u8", t.attr_get_u8);
    lib.Resolve("libmnl", "mnl_attr_nest_cancel", t.attr_nest_cancel);
    lib.Resolve("libmnl", "mnl_attr_nest_end", t.attr_nest_end);
    lib.Resolve("libmnl", "mnl_attr_nest_start", t.attr_nest_start);
    lib.Resolve("libmnl", "mnl_attr_nest_start_check", t.attr_nest_start_check);
    lib.Resolve("libmnl", "mnl_attr_parse", t.attr_parse);
    lib.Resolve("libmnl", "mnl_attr_parse_nested", t.attr_parse_nested);
    lib.Resolve("libmnl", "mnl_attr_put", t.attr_put);
    lib.Resolve("libmnl", "mnl_attr_put_check", t.attr_put_check);
    lib.Resolve("libmnl", "mnl_attr_put_strz", t.attr_put_strz);
    lib.Resolve("libmnl", "mnl_attr_put_strz_check", t.attr_put_strz_check);
    lib.Resolve("libmnl", "mnl_attr_put_u16_check", t.attr_put_u16_check);
    lib.Resolve("libmnl", "mnl_attr_put_u32", t.attr_put_u32);
    lib.Resolve("libmnl", "mnl_attr_put_u32_check", t.attr_put_u32_check);
    lib.Resolve("libmnl", "mnl_attr_put_u64", t.attr_put_u64);
    lib.Resolve("libmnl", "mnl_attr_put_u8", t.attr_put_u8);
    lib.Resolve("libmnl", "mnl_attr_put_u8_check", t.attr_put_u8_check);
    lib.Resolve("libmnl", "mnl_cb_run", t.cb_run);
    lib.Resolve("libmnl", "mnl_nlmsg_get_payload", t.nlmsg_get_payload);
    lib.Resolve("libmnl", "mnl_nlmsg_next", t.nlmsg_next);
    lib.Resolve("libmnl", "mnl_nlmsg_ok", t.nlmsg_ok);
    lib.Resolve("libmnl", "mnl_nlmsg_put_extra_header", t.nlmsg_put_extra_header);
    lib.Resolve("libmnl", "mnl_nlmsg_put_header", t.nlmsg_put_header);
    lib.Resolve("libmnl", "mnl_socket_bind", t.socket_bind);
    lib.Resolve("libmnl", "mnl_socket_close", t.socket_close);
    lib.Resolve("libmnl", "mnl_socket_get_fd", t.socket_get_fd);
    lib.Resolve("libmnl", "mnl_socket_get_portid", t.socket_get_portid);
    lib.Resolve("libmnl", "mnl_socket_open2", t.socket_open2);
    lib.Resolve("libmnl", "mnl_socket_recvfrom", t.socket_recvfrom);
    lib.Resolve("libmnl", "mnl_socket_sendto", t.socket_sendto);
    lib.Resolve("libmnl", "mnl_socket_setsockopt", t.socket_setsockopt);
  });
}

// A failed load is kept like a good one, so each later call gets the same answer without opening
// the library again.
const Api& MnlProcess() {
  static const Api api = Load(kMnlLibrary);
  return api;
}

// The table of a process that could open the library; without it the
// process ends here with the reason (see mnl_load.h).
const Api& MnlNeeded() {
  const Api& api = MnlProcess();
  // Checked at each call, not only at the load: MnlLoadError or a socket call may have met the
  // failure earlier and returned normally.
  if (!api.ok()) {
    // Printed before abort, which need not flush open streams; stderr is not fully buffered and
    // the text ends in a newline, so the reason gets out.
    std::fprintf(stderr, "zanthera: netlink needs %s: %s\n", kMnlLibrary, api.error.c_str());
    std::abort();
  }
  // A table returned from here has passed ok(), so the forwarders can call a slot in the same
  // expression.
  return api;
}

}  // namespace

// Works on a table of its own, so it neither loads nor changes the one the forwarders share.
std::string ProbeMnl(const char* library) { return Load(library).error; }

// Goes through MnlProcess rather than MnlNeeded, so a failed load comes back as text and the
// caller can ask here before it builds a message.
const std::string& MnlLoadError() { return MnlProcess().error; }

}  // namespace zanthera::lazylib

using zanthera::lazylib::MnlNeeded;
using zanthera::lazylib::MnlProcess;

extern "C" {

void* mnl_attr_get_payload(const struct nlattr* attr) { return MnlNeeded().attr_get_payload(attr); }

uint16_t mnl_attr_get_payload_len(const struct nlattr* attr) { return MnlNeeded().attr_get_payload_len(attr); }

const char* mnl_attr_get_str(const struct nlattr* attr) { return MnlNeeded().attr_get_str(attr); }

uint16_t mnl_attr_get_type(const struct nlattr* attr) { return MnlNeeded().attr_get_type(attr); }

uint16_t mnl_attr_get_u16(const struct nlattr* attr) { return MnlNeeded().attr_get_u16(attr); }

// Each uint32_t is a possible attribute value, so the result has no room for an error; a failed
// load ends the process in MnlNeeded instead.
uint32_t mnl_attr_get_u32(const struct nlattr* attr) { return MnlNeeded().attr_get_u32(attr); }

uint64_t mnl_attr_get_u64(const struct nlattr* attr) { return MnlNeeded().attr_get_u64(attr); }

uint8_t mnl_attr_get_u8(const struct nlattr* attr) { return MnlNeeded().attr_get_u8(attr); }

void mnl_attr_nest_cancel(struct nlmsghdr* nlh, struct nlattr* start) { MnlNeeded().attr_nest_cancel(nlh, start); }

void mnl_attr_nest_end(struct nlmsghdr* nlh, struct nlattr* start) { MnlNeeded().attr_nest_end(nlh, start); }

struct nlattr* mnl_attr_nest_start(struct nlmsghdr* nlh, uint16_t type) {
  return MnlNeeded().attr_nest_start(nlh, type);
}

// buflen is the size of the whole buffer, not what is left of it. Null means the nest does not
// fit; as a failed load aborts, null has no second meaning here.
struct nlattr* mnl_attr_nest_start_check(struct nlmsghdr* nlh, size_t buflen, uint16_t type) {
  return MnlNeeded().attr_nest_start_check(nlh, buflen, type);
}

// offset is the size of the family header between nlmsghdr and the first attribute, for example 4
// for a struct genlmsghdr.
int mnl_attr_parse(const struct nlmsghdr* nlh, unsigned int offset, mnl_attr_cb_t cb, void* data) {
  return MnlNeeded().attr_parse(nlh, offset, cb, data);
}

int mnl_attr_parse_nested(const struct nlattr* attr, mnl_attr_cb_t cb, void* data) {
  return MnlNeeded().attr_parse_nested(attr, cb, data);
}

void mnl_attr_put(struct nlmsghdr* nlh, uint16_t type, size_t len, const void* data) {
  MnlNeeded().attr_put(nlh, type, len, data);
}

// False means that the attribute does not fit and was not added; a failed load aborts rather than
// pass for a full buffer.
bool mnl_attr_put_check(struct nlmsghdr* nlh, size_t buflen, uint16_t type, size_t len, const void* data) {
  return MnlNeeded().attr_put_check(nlh, buflen, type, len, data);
}

void mnl_attr_put_strz(struct nlmsghdr* nlh, uint16_t type, const char* data) {
  MnlNeeded().attr_put_strz(nlh, type, data);
}

bool mnl_attr_put_strz_check(struct nlmsghdr* nlh, size_t buflen, uint16_t type, const char* data) {
  return MnlNeeded().attr_put_strz_check(nlh, buflen, type, data);
}

bool mnl_attr_put_u16_check(struct nlmsghdr* nlh, size_t buflen, uint16_t type, uint16_t data) {
  return MnlNeeded().attr_put_u16_check(nlh, buflen, type, data);
}

void mnl_attr_put_u32(struct nlmsghdr* nlh, uint16_t type, uint32_t data) { MnlNeeded().attr_put_u32(nlh, type, data); }

bool mnl_attr_put_u32_check(struct nlmsghdr* nlh, size_t buflen, uint16_t type, uint32_t data) {
  return MnlNeeded().attr_put_u32_check(nlh, buflen, type, data);
}

void mnl_attr_put_u64(struct nlmsghdr* nlh, uint16_t type, uint64_t data) { MnlNeeded().attr_put_u64(nlh, type, data); }

void mnl_attr_put_u8(struct nlmsghdr* nlh, uint16_t type, uint8_t data) { MnlNeeded().attr_put_u8(nlh, type, data); }

bool mnl_attr_put_u8_check(struct nlmsghdr* nlh, size_t buflen, uint16_t type, uint8_t data) {
  return MnlNeeded().attr_put_u8_check(nlh, buflen, type, data);
}

// After a failed load cb_data is not called, and a receive loop sees the same MNL_CB_ERROR as for
// other errors.
int mnl_cb_run(const void* buf, size_t numbytes, unsigned int seq, unsigned int portid, mnl_cb_t cb_data, void* data) {
  const auto& api = MnlProcess();
  if (!api.ok()) {
    // Set after MnlProcess returns, since the load itself may change errno, and at each failed
    // call, not just the first.
    errno = ELIBACC;
    return MNL_CB_ERROR;
  }
  return api.cb_run(buf, numbytes, seq, portid, cb_data, data);
}

void* mnl_nlmsg_get_payload(const struct nlmsghdr* nlh) { return MnlNeeded().nlmsg_get_payload(nlh); }

// Also lowers *len by the aligned size of the message passed over: from 56, a message of 36 bytes
// leaves 20. A loop then tests the result with mnl_nlmsg_ok and the new *len.
struct nlmsghdr* mnl_nlmsg_next(const struct nlmsghdr* nlh, int* len) {
  return MnlNeeded().nlmsg_next(nlh, len);
}

bool mnl_nlmsg_ok(const struct nlmsghdr* nlh, int len) { return MnlNeeded().nlmsg_ok(nlh, len); }

void* mnl_nlmsg_put_extra_header(struct nlmsghdr* nlh, size_t size) {
  return MnlNeeded().nlmsg_put_extra_header(nlh, size);
}

struct nlmsghdr* mnl_nlmsg_put_header(void* buf) {
  return MnlNeeded().nlmsg_put_header(buf);
}

int mnl_socket_bind(struct mnl_socket* nl, unsigned int groups, pid_t pid) {
  const auto& api = MnlProcess();
  if (!api.ok()) {
    errno = ELIBACC;
    return -1;
  }
  return api.socket_bind(nl, groups, pid);
}

int mnl_socket_close(struct mnl_socket* nl) {
  const auto& api = MnlProcess();
  if (!api.ok()) {
    errno = ELIBACC;
    return -1;
  }
  return api.socket_close(nl);
}

int mnl_socket_get_fd(const struct mnl_socket* nl) {
  const auto& api = MnlProcess();
  if (!api.ok()) {
    errno = ELIBACC;
    return -1;
  }
  return api.socket_get_fd(nl);
}

// The result is unsigned, so the error value is 0 rather than -1. Netlink uses port id 0 for the
// kernel, so it cannot be mistaken for the id of a bound user socket.
unsigned int mnl_socket_get_portid(const struct mnl_socket* nl) {
  const auto& api = MnlProcess();
  if (!api.ok()) {
    errno = ELIBACC;
    return 0;
  }
  return api.socket_get_portid(nl);
}

// After a failed load no socket comes from here, so a caller that stops at null does not reach the
// other socket calls with a null nl.
struct mnl_socket* mnl_socket_open2(int bus, int flags) {
  const auto& api = MnlProcess();
  if (!api.ok()) {
    errno = ELIBACC;
    return nullptr;
  }
  return api.socket_open2(bus, flags);
}

// ELIBACC differs from EINTR and EAGAIN, so a loop that retries on those two alone ends after a
// failed load instead of spinning.
ssize_t mnl_socket_recvfrom(const struct mnl_socket* nl, void* buf, size_t siz) {
  const auto& api = MnlProcess();
  if (!api.ok()) {
    errno = ELIBACC;
    return -1;
  }
  return api.socket_recvfrom(nl, buf, siz);
}

ssize_t mnl_socket_sendto(const struct mnl_socket* nl, const void* req, size_t siz) {
  const auto& api = MnlProcess();
  if (!api.ok()) {
    errno = ELIBACC;
    return -1;
  }
  return api.socket_sendto(nl, req, siz);
}

// After a failed load buf is not read and the option is not set.
int mnl_socket_setsockopt(const struct mnl_socket* nl, int type, void* buf, socklen_t len) {
  const auto& api = MnlProcess();
  if (!api.ok()) {
    errno = ELIBACC;
    return -1;
  }
  return api.socket_setsockopt(nl, type, buf, len);
}

}  // extern "C"
