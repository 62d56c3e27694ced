#pragma once
// Message: one DNS message (RFC 1035, EDNS per RFC 6891, SVCB and HTTPS
// records per RFC 9460) held by value. The codec is libldns; this header
// keeps it out of its includers.
//
//   auto q = dns::Message::Query("example.com", dns::kTypeA);   // Result<Message>
//   auto wire = q->Wire();                                       // Result<std::vector<std::byte>>
//   auto r = dns::Message::Parse(reply_bytes);                   // Result<Message>
//   for (const auto& a : r->Addresses()) ...                     // A and AAAA answers
//
// Copies are deep (a copy never shares records with its source), so a
// transport may change its copy of a request or a response freely.
// Thread-safety: a Message is a value; distinct values may be used from
// different threads, one value from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/ip.h"

struct ldns_struct_pkt;

namespace zanthera::dns {

// Record types the engine looks at by number.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kClassIN = 1;

// Response codes.
inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;
inline constexpr uint8_t kRcodeRefused = 5;

// SVCB parameter keys (RFC 9460 section 14.3.2).
inline constexpr uint16_t kSvcParamALPN = 1;
inline constexpr uint16_t kSvcParamIPv4Hint = 4;
inline constexpr uint16_t kSvcParamIPv6Hint = 6;

// The largest message on any transport (the TCP length prefix is 16 bits).
inline constexpr size_t kMaxMessageSize = 65535;

// A record type by its mnemonic ("A", "AAAA", "HTTPS", "SVCB", any case) or
// as "TYPEnnn" or a decimal number. Failure: `unknown DNS query type "X"`.
core::Result<uint16_t> ParseQueryType(std::string_view text);

// "NOERROR", "NXDOMAIN", ... or "RCODE<n>" for codes without a name.
std::string RcodeName(uint8_t rcode);

class Message {
 public:
  // An empty message: no question, ID 0, a query.
  Message();
  ~Message();
  Message(const Message& other);
  Message& operator=(const Message& other);
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;

  // A recursive query (RD set) for `name` (a host name, with or without the
  // final dot) and `qtype`, class IN, with a random ID and an EDNS OPT
  // record advertising `edns_udp_size` (0: no OPT record). Failure:
  // `invalid DNS name "X"`.
  static core::Result<Message> Query(std::string_view name, uint16_t qtype, uint16_t edns_udp_size = 1232);

  // Decodes a message. Failure: "dns: message too large" above
  // kMaxMessageSize, else "dns: malformed message: <ldns's reason>".
  static core::Result<Message> Parse(std::span<const std::byte> wire);

  // Encodes the message. Failure: "dns: encode: <ldns's reason>".
  core::Result<std::vector<std::byte>> Wire() const;

  // Encodes a reply for a UDP client that asked `query`: when the whole
  // reply is larger than the client can take (its EDNS UDP size, at least
  // 512 bytes), the reply's header and question only, with TC set, so that
  // the client asks again over TCP (RFC 1035 section 4.2.1, RFC 6891).
  core::Result<std::vector<std::byte>> WireForUDP(const Message& query) const;

  // Header.
  uint16_t Id() const;
  void SetId(uint16_t id);
  // A fresh ID from the system's random source.
  void SetRandomId();
  bool IsResponse() const;
  uint8_t Opcode() const;
  // The response code of the header (the four low bits).
  uint8_t Rcode() const;
  void SetRcode(uint8_t rcode);
  bool Truncated() const;
  void SetTruncated(bool tc);
  bool RecursionDesired() const;

  // The question section. The name is in lower case without the final dot
  // ("" for the root and for a message without a question).
  size_t QuestionCount() const;
  std::string QuestionName() const;
  uint16_t QuestionType() const;   // 0 without a question
  uint16_t QuestionClass() const;  // 0 without a question

  // Record counts of the answer, authority and additional sections (the
  // EDNS OPT pseudo-record is not counted).
  size_t AnswerCount() const;
  size_t AuthorityCount() const;
  size_t AdditionalCount() const;

  // EDNS: whether the message has an OPT record, and the UDP payload size it
  // advertises (0 without one).
  bool HasEdns() const;
  uint16_t EdnsUDPSize() const;
  // The EDNS DO bit (the asker wants DNSSEC records).
  bool DnssecOK() const;

  // A reply to this message with no records: the same ID, QR set, the same
  // opcode, for a standard query the same RD and CD bits, `rcode`, and this
  // message's question. The answer to HTTPS and SVCB queries that the engine
  // answers itself, and the empty answer of the family guard.
  Message Reply(uint8_t rcode = kRcodeNoError) const;

  // Appends an A (IPv4) or AAAA (IPv6) record for the question's name to the
  // answer section. Requires a question; an invalid address is ignored.
  void AddAddressAnswer(const core::IPAddr& addr, uint32_t ttl);

  // The addresses of every A and AAAA record in the answer section, in
  // order (IPv4 as IPv4, IPv6 as IPv6).
  std::vector<core::IPAddr> Addresses() const;

  // How long the message may be reused: the least TTL of the answer
  // records; for an answer without records, the least of its SOA's TTL and
  // SOA minimum (RFC 2308); nothing when there is no record to go by.
  std::optional<uint32_t> MinTTL() const;

  // Sets the TTL of every record in the answer, authority and additional
  // sections.
  void SetTTL(uint32_t ttl);
  // Lowers the TTL of those records by `seconds`, to no less than 0.
  void DecreaseTTL(uint32_t seconds);

  // Removes the SVCB parameter `key` from every SVCB and HTTPS record of the
  // answer, authority and additional sections; the other parameters keep
  // their order. Returns how many parameters were removed.
  size_t RemoveSvcParam(uint16_t key);

  // The message in presentation format (dig-like), for logs and tests.
  std::string String() const;

 private:
  explicit Message(ldns_struct_pkt* pkt) : pkt_(pkt) {}
  ldns_struct_pkt* pkt_;  // owned, never null
};

}  // namespace zanthera::dns
