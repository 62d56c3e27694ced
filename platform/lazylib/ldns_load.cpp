/*
 * Defines the ldns functions named in ZA_LDNS_FUNCTIONS under their own names and forwards each
 * through a pointer looked up at run time. That list drives both the members of the table and
 * their lookup, while the forwarders below it are written out by hand. The first call of any of
 * them makes LdnsProcess open the library and fill the table, which is constant from then on. When
 * the load failed, functions that return a status give LDNS_STATUS_ERR, those that return an
 * object give null, and setters and frees do nothing. Callers therefore notice a missing library
 * where they create or parse something, before they hold a packet or record to read.
 */
#include "platform/lazylib/ldns_load.h"

#include <ldns/ldns.h>

#include "platform/lazylib/lazy_library.h"

// Every function forwarded.
#define ZA_LDNS_FUNCTIONS(X)    \
  X(ldns_dname_new_frm_str)     \
  X(ldns_get_errorstr_by_id)    \
  X(ldns_get_rr_type_by_name)   \
  X(ldns_pkt2str)               \
  X(ldns_pkt2wire)              \
  X(ldns_pkt_aa)                \
  X(ldns_pkt_additional)        \
  X(ldns_pkt_answer)            \
  X(ldns_pkt_authority)         \
  X(ldns_pkt_cd)                \
  X(ldns_pkt_clone)             \
  X(ldns_pkt_edns)              \
  X(ldns_pkt_edns_do)           \
  X(ldns_pkt_edns_udp_size)     \
  X(ldns_pkt_free)              \
  X(ldns_pkt_get_opcode)        \
  X(ldns_pkt_get_rcode)         \
  X(ldns_pkt_id)                \
  X(ldns_pkt_new)               \
  X(ldns_pkt_push_rr)           \
  X(ldns_pkt_qr)                \
  X(ldns_pkt_query_new)         \
  X(ldns_pkt_question)          \
  X(ldns_pkt_ra)                \
  X(ldns_pkt_rd)                \
  X(ldns_pkt_set_aa)            \
  X(ldns_pkt_set_cd)            \
  X(ldns_pkt_set_edns_udp_size) \
  X(ldns_pkt_set_id)            \
  X(ldns_pkt_set_opcode)        \
  X(ldns_pkt_set_qr)            \
  X(ldns_pkt_set_ra)            \
  X(ldns_pkt_set_random_id)     \
  X(ldns_pkt_set_rcode)         \
  X(ldns_pkt_set_rd)            \
  X(ldns_pkt_set_tc)            \
  X(ldns_pkt_tc)                \
  X(ldns_rdf2native_int32)      \
  X(ldns_rdf2str)               \
  X(ldns_rdf_clone)             \
  X(ldns_rdf_data)              \
  X(ldns_rdf_deep_free)         \
  X(ldns_rdf_new_frm_data)      \
  X(ldns_rdf_size)              \
  X(ldns_rr_clone)              \
  X(ldns_rr_get_class)          \
  X(ldns_rr_get_type)           \
  X(ldns_rr_list_rr)            \
  X(ldns_rr_list_rr_count)      \
  X(ldns_rr_new)                \
  X(ldns_rr_owner)              \
  X(ldns_rr_pop_rdf)            \
  X(ldns_rr_push_rdf)           \
  X(ldns_rr_rd_count)           \
  X(ldns_rr_rdf)                \
  X(ldns_rr_set_class)          \
  X(ldns_rr_set_owner)          \
  X(ldns_rr_set_rdf)            \
  X(ldns_rr_set_ttl)            \
  X(ldns_rr_set_type)           \
  X(ldns_rr_ttl)                \
  X(ldns_wire2pkt)              \
  X(ldns_pkt_query_new_frm_str) \
  X(ldns_rr_new_frm_str)

namespace zanthera::lazylib {
namespace {

// Each member has the name of the function it points to. A function added to the list gets its
// member and its lookup from there, but still needs a forwarder below, or calls of it keep going
// to whatever else the program links.
struct Api : Table {
// The type comes from the declaration in the ldns header, so a forwarder whose arguments do not
// fit fails to compile. The :: is needed because the member hides the function of the same name
// inside the struct.
#define ZA_SLOT(name) decltype(&::name) name = nullptr;
  ZA_LDNS_FUNCTIONS(ZA_SLOT)
#undef ZA_SLOT
};

// LoadTable drops the whole table when one lookup fails, so an ldns without one of these functions
// counts as no ldns at all, even for callers that never use that function.
Api Load(const char* library) {
  return LoadTable<Api>(library, [](Opened& lib, Api& api) {
// For ldns_pkt_new this becomes lib.Resolve("libldns", "ldns_pkt_new", api.ldns_pkt_new). Resolve
// casts the symbol to the member's type unchecked, so the installed library has to match the
// header's signatures.
#define ZA_RESOLVE(name) lib.Resolve("libldns", #name, api.name);
    ZA_LDNS_FUNCTIONS(ZA_RESOLVE)
#undef ZA_RESOLVE
  });
}

// The static is initialised once even when several threads call at the same time, and it is only
// read afterwards, so the forwarders need no lock. A failure is stored too: the library is not
// tried again in this process.
const Api& LdnsProcess() {
  static const Api api = Load(kLdnsLibrary);
  return api;
}

}  // namespace

// Opens the library anew and leaves the table of the process alone, so a probe of another name
// does not change where the forwarders go.
std::string ProbeLdns(const char* library) { return Load(library).error; }

const std::string& LdnsLoadError() { return LdnsProcess().error; }

}  // namespace zanthera::lazylib

using zanthera::lazylib::LdnsProcess;

extern "C" {

// The call through api does not come back to this function, although the names are equal: the
// pointer was looked up in the opened library's handle. Null is also what ldns returns for a name
// it cannot parse, so callers need one check for both.
ldns_rdf* ldns_dname_new_frm_str(const char* str) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_dname_new_frm_str(str) : nullptr;
}

// Without the library the err given is ignored and the reason of the failed load is returned. A
// caller that got LDNS_STATUS_ERR from a forwarder and prints its text thus shows why ldns could
// not be opened.
const char* ldns_get_errorstr_by_id(ldns_status err) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_get_errorstr_by_id(err) : api.error.c_str();
}

// The fallback is zero, which is no usual record type: LDNS_RR_TYPE_A is 1.
ldns_rr_type ldns_get_rr_type_by_name(const char* name) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_get_rr_type_by_name(name) : ldns_rr_type{};
}

char* ldns_pkt2str(const ldns_pkt* pkt) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt2str(pkt) : nullptr;
}

// On the fallback path dest and size are not written, so callers must look at the status before
// they use either.
ldns_status ldns_pkt2wire(uint8_t** dest, const ldns_pkt* p, size_t* size) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt2wire(dest, p, size) : LDNS_STATUS_ERR;
}

bool ldns_pkt_aa(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_aa(p) : false;
}

ldns_rr_list* ldns_pkt_additional(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_additional(p) : nullptr;
}

ldns_rr_list* ldns_pkt_answer(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_answer(p) : nullptr;
}

ldns_rr_list* ldns_pkt_authority(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_authority(p) : nullptr;
}

bool ldns_pkt_cd(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_cd(p) : false;
}

ldns_pkt* ldns_pkt_clone(const ldns_pkt* pkt) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_clone(pkt) : nullptr;
}

bool ldns_pkt_edns(const ldns_pkt* packet) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_edns(packet) : false;
}

bool ldns_pkt_edns_do(const ldns_pkt* packet) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_edns_do(packet) : false;
}

// Zero here reads like a packet that states no EDNS size.
uint16_t ldns_pkt_edns_udp_size(const ldns_pkt* packet) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_edns_udp_size(packet) : 0;
}

// Nothing is lost by skipping the call: the functions here that make packets give none when the
// library is missing.
void ldns_pkt_free(ldns_pkt* packet) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_free(packet);
}

// The zero value is LDNS_PACKET_QUERY, an ordinary opcode, so the result cannot serve as a sign
// that the load failed.
ldns_pkt_opcode ldns_pkt_get_opcode(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_get_opcode(p) : ldns_pkt_opcode{};
}

// Zero is LDNS_RCODE_NOERROR, so a missing library would look like success here. The failure has
// to be caught earlier, when the packet is made or parsed.
ldns_pkt_rcode ldns_pkt_get_rcode(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_get_rcode(p) : ldns_pkt_rcode{};
}

uint16_t ldns_pkt_id(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_id(p) : 0;
}

ldns_pkt* ldns_pkt_new() {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_new() : nullptr;
}

// When the library is missing, rr is not touched and stays with the caller, as after any other
// false.
bool ldns_pkt_push_rr(ldns_pkt* packet, ldns_pkt_section section, ldns_rr* rr) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_push_rr(packet, section, rr) : false;
}

bool ldns_pkt_qr(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_qr(p) : false;
}

// With a null result from the fallback nothing has taken rr_name over, so it is still the caller's
// to free.
ldns_pkt* ldns_pkt_query_new(ldns_rdf* rr_name, ldns_rr_type rr_type, ldns_rr_class rr_class, uint16_t flags) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_query_new(rr_name, rr_type, rr_class, flags) : nullptr;
}

ldns_rr_list* ldns_pkt_question(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_question(p) : nullptr;
}

bool ldns_pkt_ra(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_ra(p) : false;
}

bool ldns_pkt_rd(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_rd(p) : false;
}

void ldns_pkt_set_aa(ldns_pkt* p, bool b) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_set_aa(p, b);
}

void ldns_pkt_set_cd(ldns_pkt* p, bool b) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_set_cd(p, b);
}

void ldns_pkt_set_edns_udp_size(ldns_pkt* packet, uint16_t s) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_set_edns_udp_size(packet, s);
}

void ldns_pkt_set_id(ldns_pkt* p, uint16_t id) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_set_id(p, id);
}

void ldns_pkt_set_opcode(ldns_pkt* p, ldns_pkt_opcode c) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_set_opcode(p, c);
}

void ldns_pkt_set_qr(ldns_pkt* p, bool b) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_set_qr(p, b);
}

void ldns_pkt_set_ra(ldns_pkt* p, bool b) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_set_ra(p, b);
}

// Without the library the packet keeps the ID it had; no random number is made up here.
void ldns_pkt_set_random_id(ldns_pkt* p) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_set_random_id(p);
}

void ldns_pkt_set_rcode(ldns_pkt* p, uint8_t c) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_set_rcode(p, c);
}

void ldns_pkt_set_rd(ldns_pkt* p, bool b) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_set_rd(p, b);
}

void ldns_pkt_set_tc(ldns_pkt* p, bool b) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_pkt_set_tc(p, b);
}

bool ldns_pkt_tc(const ldns_pkt* p) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_tc(p) : false;
}

// Zero is also a value the data can hold, so it does not tell a failed load from real data.
uint32_t ldns_rdf2native_int32(const ldns_rdf* rd) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rdf2native_int32(rd) : 0;
}

char* ldns_rdf2str(const ldns_rdf* rdf) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rdf2str(rdf) : nullptr;
}

ldns_rdf* ldns_rdf_clone(const ldns_rdf* rd) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rdf_clone(rd) : nullptr;
}

// Null goes together with the 0 of ldns_rdf_size, so the two describe an empty range and a loop
// over the bytes does not start.
uint8_t* ldns_rdf_data(const ldns_rdf* rd) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rdf_data(rd) : nullptr;
}

void ldns_rdf_deep_free(ldns_rdf* rd) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_rdf_deep_free(rd);
}

ldns_rdf* ldns_rdf_new_frm_data(ldns_rdf_type type, size_t size, const void* data) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rdf_new_frm_data(type, size, data) : nullptr;
}

size_t ldns_rdf_size(const ldns_rdf* rd) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rdf_size(rd) : 0;
}

ldns_rr* ldns_rr_clone(const ldns_rr* rr) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_clone(rr) : nullptr;
}

// The fallback is zero and not LDNS_RR_CLASS_IN, which is 1, so a test for the Internet class
// fails.
ldns_rr_class ldns_rr_get_class(const ldns_rr* rr) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_get_class(rr) : ldns_rr_class{};
}

ldns_rr_type ldns_rr_get_type(const ldns_rr* rr) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_get_type(rr) : ldns_rr_type{};
}

ldns_rr* ldns_rr_list_rr(const ldns_rr_list* rr_list, size_t nr) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_list_rr(rr_list, nr) : nullptr;
}

// Zero keeps the usual loop over the list from running, and so from using the null that
// ldns_rr_list_rr would give.
size_t ldns_rr_list_rr_count(const ldns_rr_list* rr_list) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_list_rr_count(rr_list) : 0;
}

ldns_rr* ldns_rr_new() {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_new() : nullptr;
}

ldns_rdf* ldns_rr_owner(const ldns_rr* rr) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_owner(rr) : nullptr;
}

// Null also ends a loop that pops until nothing is left.
ldns_rdf* ldns_rr_pop_rdf(ldns_rr* rr) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_pop_rdf(rr) : nullptr;
}

bool ldns_rr_push_rdf(ldns_rr* rr, const ldns_rdf* f) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_push_rdf(rr, f) : false;
}

size_t ldns_rr_rd_count(const ldns_rr* rr) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_rd_count(rr) : 0;
}

ldns_rdf* ldns_rr_rdf(const ldns_rr* rr, size_t nr) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_rdf(rr, nr) : nullptr;
}

void ldns_rr_set_class(ldns_rr* rr, ldns_rr_class rr_class) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_rr_set_class(rr, rr_class);
}

void ldns_rr_set_owner(ldns_rr* rr, ldns_rdf* owner) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_rr_set_owner(rr, owner);
}

// The result is the field that was replaced, not the new one. Null from the fallback means that f
// was not stored, so the caller still owns it.
ldns_rdf* ldns_rr_set_rdf(ldns_rr* rr, const ldns_rdf* f, size_t position) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_set_rdf(rr, f, position) : nullptr;
}

void ldns_rr_set_ttl(ldns_rr* rr, uint32_t ttl) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_rr_set_ttl(rr, ttl);
}

void ldns_rr_set_type(ldns_rr* rr, ldns_rr_type rr_type) {
  const auto& api = LdnsProcess();
  if (api.ok()) api.ldns_rr_set_type(rr, rr_type);
}

uint32_t ldns_rr_ttl(const ldns_rr* rr) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_ttl(rr) : 0;
}

// The fallback leaves *packet as it was, so a caller that frees it on every path should set it to
// null before the call.
ldns_status ldns_wire2pkt(ldns_pkt** packet, const uint8_t* data, size_t len) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_wire2pkt(packet, data, len) : LDNS_STATUS_ERR;
}

// Reports through its status what ldns_pkt_query_new can only show as null; *p is not written when
// the library is missing.
ldns_status ldns_pkt_query_new_frm_str(ldns_pkt** p, const char* rr_name, ldns_rr_type rr_type, ldns_rr_class rr_class,
                                       uint16_t flags) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_pkt_query_new_frm_str(p, rr_name, rr_type, rr_class, flags) : LDNS_STATUS_ERR;
}

// Neither *n nor *prev changes on the fallback path, so an owner name carried from line to line in
// prev stays valid and still has to be freed by the caller.
ldns_status ldns_rr_new_frm_str(ldns_rr** n, const char* str, uint32_t default_ttl, const ldns_rdf* origin,
                                ldns_rdf** prev) {
  const auto& api = LdnsProcess();
  return api.ok() ? api.ldns_rr_new_frm_str(n, str, default_ttl, origin, prev) : LDNS_STATUS_ERR;
}

}  // extern "C"
