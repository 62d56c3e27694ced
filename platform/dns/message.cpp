/*
 * Wraps one owned ldns packet in a value type and does the encoding, decoding and editing of DNS
 * messages through it. Messages come from Query, Parse or Reply, and are then read or changed in
 * place until Wire or WireForUDP turns them into bytes. Much of the care here is about ownership:
 * ldns returns malloc'ed text and buffers that are copied and freed at once, and records pushed
 * into a packet belong to it from then on. Malformed input and encoding failures come back as
 * Result errors, while a failed packet allocation aborts the process.
 */
#include "platform/dns/message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <ldns/ldns.h>

#include "core/format.h"
#include "core/random.h"

namespace zanthera::dns {

namespace {

// ldns hands out malloc'ed text.
std::string TakeString(char* s) {
  // ldns returns null when it cannot convert; the caller then sees an empty string.
  if (s == nullptr) return {};
  std::string out(s);
  std::free(s);
  return out;
}

ldns_pkt* Checked(ldns_pkt* p) {
  // Allocation failure of a few hundred bytes: nothing sensible is left to do.
  if (p == nullptr) std::abort();
  return p;
}

uint16_t RandomId() {
  uint16_t id = 0;
  if (!core::FillRandom(&id, sizeof id)) {
    // The system's random source failing is not something a DNS query can
    // recover from; fall back to ldns's own generator rather than a fixed ID.
    ldns_pkt* p = Checked(ldns_pkt_new());
    ldns_pkt_set_random_id(p);
    id = ldns_pkt_id(p);
    ldns_pkt_free(p);
  }
  return id;
}

// The question section is left out, since its entries carry neither a TTL nor record data. `fn`
// may change a record in place but must not add or remove records while the lists are walked.
template <class Fn>
void ForEachRecord(ldns_pkt* p, Fn&& fn) {
  for (ldns_rr_list* list : {ldns_pkt_answer(p), ldns_pkt_authority(p), ldns_pkt_additional(p)}) {
    if (list == nullptr) continue;
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) fn(ldns_rr_list_rr(list, i));
  }
}

// The record still belongs to the packet: it must not be freed, and it is valid only as long as
// the packet is.
const ldns_rr* FirstQuestion(const ldns_pkt* p) {
  const ldns_rr_list* q = ldns_pkt_question(p);
  if (q == nullptr || ldns_rr_list_rr_count(q) == 0) return nullptr;
  return ldns_rr_list_rr(q, 0);
}

// Treating a missing section as empty lets callers loop up to Count without a null check of their
// own.
size_t Count(const ldns_rr_list* list) { return list == nullptr ? 0 : ldns_rr_list_rr_count(list); }

}  // namespace

core::Result<uint16_t> ParseQueryType(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only text that is a number to its last character counts as one: "28" gives 28, "0" and "65536"
  // are refused here, and "28x" goes on to the name lookup. So does a number too large for
  // `unsigned`, which from_chars reports as an error.
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
    if (value == 0 || value > 65535) return core::Fail(fmt::format("unknown DNS query type \"{}\"", text));
    return static_cast<uint16_t>(value);
  }
  // ldns needs a terminated string, which a string_view does not promise.
  std::string name(text);
  ldns_rr_type t = ldns_get_rr_type_by_name(name.c_str());
  if (t == 0) return core::Fail(fmt::format("unknown DNS query type \"{}\"", text));
  return static_cast<uint16_t>(t);
}

std::string RcodeName(uint8_t rcode) {
  // The index is the code, so the order matters: 3 gives "NXDOMAIN", and 11, the first past the
  // end, gives "RCODE11".
  static constexpr std::array<const char*, 11> kNames = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                                         "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                                         "NXRRSET", "NOTAUTH", "NOTZONE"};
  if (rcode < kNames.size()) return kNames[rcode];
  return fmt::format("RCODE{}", rcode);
}

Message::Message() : pkt_(Checked(ldns_pkt_new())) {}
Message::~Message() {
  if (pkt_ != nullptr) ldns_pkt_free(pkt_);
}
Message::Message(const Message& other) : pkt_(Checked(ldns_pkt_clone(other.pkt_))) {}
Message& Message::operator=(const Message& other) {
  if (this != &other) {
    // The clone is made before the old packet is freed, and the self-assignment test keeps that
    // free from hitting the source.
    ldns_pkt* copy = Checked(ldns_pkt_clone(other.pkt_));
    ldns_pkt_free(pkt_);
    pkt_ = copy;
  }
  return *this;
}
// A moved-from message is left empty, never without a packet.
Message::Message(Message&& other) noexcept : pkt_(std::exchange(other.pkt_, Checked(ldns_pkt_new()))) {}
Message& Message::operator=(Message&& other) noexcept {
  // Swapping needs no allocation; the packet held until now goes to `other`, which frees it in its
  // turn.
  if (this != &other) std::swap(pkt_, other.pkt_);
  return *this;
}

core::Result<Message> Message::Query(std::string_view name, uint16_t qtype, uint16_t edns_udp_size) {
  std::string text(name);
  if (text.empty()) text = ".";
  ldns_rdf* owner = nullptr;
  // ldns reads up to the first NUL, so without this test a name with one inside would silently be
  // cut: "a\0b" would ask for "a".
  if (text.find('\0') == std::string::npos) owner = ldns_dname_new_frm_str(text.c_str());
  if (owner == nullptr) return core::Fail(fmt::format("invalid DNS name \"{}\"", name));
  // The packet takes over `owner`, which must not be freed here.
  ldns_pkt* p = ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD);
  Message m(Checked(p));
  m.SetId(RandomId());
  // Setting the size is what gives the packet its OPT record, so zero has to skip the call.
  if (edns_udp_size != 0) ldns_pkt_set_edns_udp_size(m.pkt_, edns_udp_size);
  return m;
}

core::Result<Message> Message::Parse(std::span<const std::byte> wire) {
  if (wire.size() > kMaxMessageSize) return core::Fail("dns: message too large");
  ldns_pkt* p = nullptr;
  ldns_status s = ldns_wire2pkt(&p, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  if (s != LDNS_STATUS_OK) {
    // Decoding may fail with a packet already allocated, and no Message owns it yet.
    if (p != nullptr) ldns_pkt_free(p);
    return core::Fail(fmt::format("dns: malformed message: {}", ldns_get_errorstr_by_id(s)));
  }
  return Message(p);
}

core::Result<std::vector<std::byte>> Message::Wire() const {
  uint8_t* buf = nullptr;
  size_t size = 0;
  ldns_status s = ldns_pkt2wire(&buf, pkt_, &size);
  if (s != LDNS_STATUS_OK) {
    // The buffer may still be null here, which free accepts.
    std::free(buf);
    return core::Fail(fmt::format("dns: encode: {}", ldns_get_errorstr_by_id(s)));
  }
  std::vector<std::byte> out(reinterpret_cast<std::byte*>(buf), reinterpret_cast<std::byte*>(buf) + size);
  std::free(buf);
  // The size is known only after encoding. A larger message could not be framed over TCP, whose
  // length prefix has 16 bits.
  if (out.size() > kMaxMessageSize) return core::Fail("dns: encode: message too large");
  return out;
}

// Called on the reply, with the client's query only supplying the size limit.
core::Result<std::vector<std::byte>> Message::WireForUDP(const Message& query) const {
  auto wire = Wire();
  if (!wire) return wire;
  // A query without EDNS reports 0 and one may advertise less than 512; both get 512. One that
  // advertises 1232 gets 1232.
  size_t limit = std::max<size_t>(512, query.EdnsUDPSize());
  if (wire->size() <= limit) return wire;
  // Reply is applied to a message that is itself a reply: it copies the ID, question, RD and CD,
  // and drops the records. AA and RA are not among what it copies, so they are carried over by
  // hand.
  Message cut = Reply(Rcode());
  ldns_pkt_set_aa(cut.pkt_, ldns_pkt_aa(pkt_));
  ldns_pkt_set_ra(cut.pkt_, ldns_pkt_ra(pkt_));
  cut.SetTruncated(true);
  return cut.Wire();
}

uint16_t Message::Id() const { return ldns_pkt_id(pkt_); }
void Message::SetId(uint16_t id) { ldns_pkt_set_id(pkt_, id); }
void Message::SetRandomId() { SetId(RandomId()); }
bool Message::IsResponse() const { return ldns_pkt_qr(pkt_); }
uint8_t Message::Opcode() const { return static_cast<uint8_t>(ldns_pkt_get_opcode(pkt_)); }
uint8_t Message::Rcode() const { return static_cast<uint8_t>(ldns_pkt_get_rcode(pkt_)); }
void Message::SetRcode(uint8_t rcode) { ldns_pkt_set_rcode(pkt_, rcode); }
bool Message::Truncated() const { return ldns_pkt_tc(pkt_); }
void Message::SetTruncated(bool tc) { ldns_pkt_set_tc(pkt_, tc); }
bool Message::RecursionDesired() const { return ldns_pkt_rd(pkt_); }

size_t Message::QuestionCount() const { return Count(ldns_pkt_question(pkt_)); }

std::string Message::QuestionName() const {
  const ldns_rr* q = FirstQuestion(pkt_);
  if (q == nullptr || ldns_rr_owner(q) == nullptr) return {};
  // ldns prints names with the final dot: "Example.COM." becomes "example.com", and the root "."
  // becomes "".
  std::string name = TakeString(ldns_rdf2str(ldns_rr_owner(q)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  return core::ToLowerASCII(name);
}

uint16_t Message::QuestionType() const {
  const ldns_rr* q = FirstQuestion(pkt_);
  return q == nullptr ? 0 : static_cast<uint16_t>(ldns_rr_get_type(q));
}

uint16_t Message::QuestionClass() const {
  const ldns_rr* q = FirstQuestion(pkt_);
  return q == nullptr ? 0 : static_cast<uint16_t>(ldns_rr_get_class(q));
}

size_t Message::AnswerCount() const { return Count(ldns_pkt_answer(pkt_)); }
size_t Message::AuthorityCount() const { return Count(ldns_pkt_authority(pkt_)); }
size_t Message::AdditionalCount() const { return Count(ldns_pkt_additional(pkt_)); }

bool Message::HasEdns() const { return ldns_pkt_edns(pkt_); }
// Zero stands for "no OPT record", which is why the stored size is not returned without the check.
uint16_t Message::EdnsUDPSize() const { return ldns_pkt_edns(pkt_) ? ldns_pkt_edns_udp_size(pkt_) : 0; }
bool Message::DnssecOK() const { return ldns_pkt_edns_do(pkt_); }

// Starts from an empty packet and copies over only what a reply shares with its request, so
// records and other flags of this message cannot leak into it.
Message Message::Reply(uint8_t rcode) const {
  Message r;
  ldns_pkt_set_id(r.pkt_, Id());
  ldns_pkt_set_qr(r.pkt_, true);
  ldns_pkt_set_opcode(r.pkt_, ldns_pkt_get_opcode(pkt_));
  if (ldns_pkt_get_opcode(pkt_) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(r.pkt_, ldns_pkt_rd(pkt_));
    ldns_pkt_set_cd(r.pkt_, ldns_pkt_cd(pkt_));
  }
  ldns_pkt_set_rcode(r.pkt_, rcode);
  if (const ldns_rr_list* q = ldns_pkt_question(pkt_)) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(q); ++i) {
      // Cloned because both packets free their own records; a shared one would be freed twice.
      ldns_pkt_push_rr(r.pkt_, LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(q, i)));
    }
  }
  // A client that spoke EDNS hears EDNS back (RFC 6891 section 7).
  if (HasEdns()) ldns_pkt_set_edns_udp_size(r.pkt_, 1232);
  return r;
}

// The record type follows the address, not QuestionType, so a caller answering an A query must
// pass only IPv4 addresses itself.
void Message::AddAddressAnswer(const core::IPAddr& addr, uint32_t ttl) {
  const ldns_rr* q = FirstQuestion(pkt_);
  if (q == nullptr || !addr.IsValid()) return;
  ldns_rr* rr = ldns_rr_new();
  if (rr == nullptr) std::abort();
  // The question keeps its own name, so the new record needs a copy to own.
  ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(q)));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  core::IPAddr a = addr.Unmap();
  if (a.Is4()) {
    ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, a.data()));
  } else {
    ldns_rr_set_type(rr, LDNS_RR_TYPE_AAAA);
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, a.data()));
  }
  // The packet owns `rr` from here on.
  ldns_pkt_push_rr(pkt_, LDNS_SECTION_ANSWER, rr);
}

// Owner names are not compared with the question, so addresses at the end of a CNAME chain are
// included while the CNAME records themselves are passed over.
std::vector<core::IPAddr> Message::Addresses() const {
  std::vector<core::IPAddr> out;
  const ldns_rr_list* answer = ldns_pkt_answer(pkt_);
  for (size_t i = 0; i < Count(answer); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answer, i);
    if (ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
    // FromBytes4 and FromBytes16 get a bare pointer, so the length of the field is checked first;
    // a record with another length is skipped.
    if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_A && ldns_rdf_size(rd) == 4) {
      out.push_back(core::IPAddr::FromBytes4(ldns_rdf_data(rd)));
    } else if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rd) == 16) {
      out.push_back(core::IPAddr::FromBytes16(ldns_rdf_data(rd)));
    }
  }
  return out;
}

std::optional<uint32_t> Message::MinTTL() const {
  std::optional<uint32_t> least;
  auto take = [&](uint32_t ttl) { least = least ? std::min(*least, ttl) : ttl; };
  const ldns_rr_list* answer = ldns_pkt_answer(pkt_);
  // With any answer record the authority section is not looked at. Answers with TTLs 300 and 60
  // give 60.
  if (Count(answer) > 0) {
    for (size_t i = 0; i < Count(answer); ++i) take(ldns_rr_ttl(ldns_rr_list_rr(answer, i)));
    return least;
  }
  const ldns_rr_list* authority = ldns_pkt_authority(pkt_);
  for (size_t i = 0; i < Count(authority); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(authority, i);
    // Other authority records, such as NS, say nothing about how long a negative answer holds.
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SOA) continue;
    take(ldns_rr_ttl(rr));
    // The minimum is the last of the seven SOA fields. A TTL of 3600 with a minimum of 900 gives
    // 900.
    if (ldns_rr_rd_count(rr) >= 7) take(ldns_rdf2native_int32(ldns_rr_rdf(rr, 6)));
  }
  return least;
}

void Message::SetTTL(uint32_t ttl) {
  ForEachRecord(pkt_, [&](ldns_rr* rr) { ldns_rr_set_ttl(rr, ttl); });
}

void Message::DecreaseTTL(uint32_t seconds) {
  ForEachRecord(pkt_, [&](ldns_rr* rr) {
    uint32_t ttl = ldns_rr_ttl(rr);
    // Stops at zero because the subtraction is unsigned: 30 less 45 would otherwise wrap to a TTL
    // of over four billion seconds.
    ldns_rr_set_ttl(rr, ttl > seconds ? ttl - seconds : 0);
  });
}

// Copies the parameters to keep into a new buffer and swaps it in only after the whole run has
// been walked, so a record given up halfway stays as it was and adds nothing to the count.
size_t Message::RemoveSvcParam(uint16_t key) {
  size_t removed = 0;
  ForEachRecord(pkt_, [&](ldns_rr* rr) {
    ldns_rr_type t = ldns_rr_get_type(rr);
    if (t != LDNS_RR_TYPE_SVCB && t != LDNS_RR_TYPE_HTTPS) return;
    // The parameters are the third rdata field: a run of (key, length,
    // value) triples, each key and length 16 bits in network order.
    if (ldns_rr_rd_count(rr) < 3) return;
    const ldns_rdf* params = ldns_rr_rdf(rr, 2);
    const uint8_t* data = ldns_rdf_data(params);
    size_t size = ldns_rdf_size(params);
    std::vector<uint8_t> kept;
    kept.reserve(size);
    size_t dropped_here = 0;
    // Four bytes of key and length must remain before they are read. With key 1 holding 3 bytes
    // and key 4 holding 4, the triples span bytes 0 to 7 and 7 to 15; removing key 4 keeps the
    // first 7 bytes.
    for (size_t at = 0; at + 4 <= size;) {
      uint16_t k = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
      size_t len = static_cast<size_t>(data[at + 2] << 8 | data[at + 3]);
      size_t end = at + 4 + len;
      if (end > size) return;  // ldns validated the record; refuse to edit one that is not
      if (k == key) {
        ++dropped_here;
      } else {
        kept.insert(kept.end(), data + at, data + end);
      }
      at = end;
    }
    // An untouched record keeps its original field and costs no replacement.
    if (dropped_here == 0) return;
    removed += dropped_here;
    if (kept.empty()) {
      // With no parameter left the field itself goes, leaving the priority and the target name.
      // Popping takes the last field, which here is the parameters.
      ldns_rdf_deep_free(ldns_rr_pop_rdf(rr));
    } else {
      ldns_rdf* replacement = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_SVCPARAMS, kept.size(), kept.data());
      // ldns copied `kept` into the replacement, and ldns_rr_set_rdf returns the old field, which
      // is then ours to free. `data` points into that field and must not be used afterwards.
      ldns_rdf_deep_free(ldns_rr_set_rdf(rr, replacement, 2));
    }
  });
  return removed;
}

std::string Message::String() const { return TakeString(ldns_pkt2str(pkt_)); }

}  // namespace zanthera::dns
