/*
 * Checks DNS messages by sending them through their wire form and reading back the parsed copy, so
 * encoding and decoding are tested together. Response builds its packet with ldns and parses the
 * bytes, which gives the tests input that the Message builder had no part in. RoundTrip serialises
 * a Message and parses the result, so a test sees what the bytes carry and not what the object
 * happened to hold. The tests share no state and can run in any order.
 */
#include "platform/dns/message.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldns/ldns.h>

namespace zanthera::dns {
namespace {

// A response for `qname`/`qtype` whose answer and authority records are given
// in presentation format, built with ldns itself and handed over as wire
// bytes, the way a server's answer arrives.
Message Response(const std::string& qname, uint16_t qtype, const std::vector<std::string>& answer,
                 const std::vector<std::string>& authority = {}) {
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_pkt_query_new_frm_str(&p, qname.c_str(), static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD),
            LDNS_STATUS_OK);
  // ldns builds the packet as a query with the QR bit clear; without this the parsed message would
  // not count as a response.
  ldns_pkt_set_qr(p, true);
  auto push = [&](const std::vector<std::string>& rrs, ldns_pkt_section section) {
    for (const auto& text : rrs) {
      ldns_rr* rr = nullptr;
      // No origin or previous owner is given, so each record text has to spell out its full owner
      // name.
      EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
      // The packet takes over the record here, and ldns_pkt_free releases it together with the
      // packet.
      if (rr != nullptr) ldns_pkt_push_rr(p, section, rr);
    }
  };
  push(answer, LDNS_SECTION_ANSWER);
  push(authority, LDNS_SECTION_AUTHORITY);
  uint8_t* buf = nullptr;
  size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&buf, p, &size), LDNS_STATUS_OK);
  // The bytes are copied out before the buffer is released, so the parse below depends on neither
  // the ldns buffer nor the packet.
  std::vector<std::byte> wire(reinterpret_cast<std::byte*>(buf), reinterpret_cast<std::byte*>(buf) + size);
  // ldns allocates the wire buffer with malloc, so it has to go back through free and not delete.
  std::free(buf);
  ldns_pkt_free(p);
  auto m = Message::Parse(wire);
  EXPECT_TRUE(m.has_value());
  // A failed parse has already been recorded above; the empty message lets the calling test go on
  // and report its own mismatches.
  return m ? *m : Message();
}

Message RoundTrip(const Message& m) {
  auto wire = m.Wire();
  EXPECT_TRUE(wire.has_value());
  auto back = Message::Parse(*wire);
  EXPECT_TRUE(back.has_value()) << back.error().Message();
  return *back;
}

TEST(Message, QueryRoundTripsThroughTheWire) {
  // The upper case and the final dot are deliberate: the name is expected back in lower case and
  // without the dot.
  auto q = Message::Query("WWW.Example.COM.", kTypeAAAA);
  ASSERT_TRUE(q.has_value());
  Message back = RoundTrip(*q);
  EXPECT_EQ(back.Id(), q->Id());
  EXPECT_FALSE(back.IsResponse());
  EXPECT_TRUE(back.RecursionDesired());
  EXPECT_EQ(back.QuestionCount(), 1u);
  EXPECT_EQ(back.QuestionName(), "www.example.com");
  EXPECT_EQ(back.QuestionType(), kTypeAAAA);
  EXPECT_EQ(back.QuestionClass(), kClassIN);
  EXPECT_TRUE(back.HasEdns());
  // No size was passed to Query, so this pins the default it advertises.
  EXPECT_EQ(back.EdnsUDPSize(), 1232);

  // A size of 0 asks for a query without an EDNS record.
  auto plain = Message::Query("example.com", kTypeA, 0);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(RoundTrip(*plain).HasEdns());
}

TEST(Message, QueryRefusesNamesThatAreNotNames) {
  // A DNS label holds at most 63 bytes, so 64 is the first length that has to be refused.
  const std::string too_long_label(64, 'a');
  // The explicit length 3 keeps the embedded NUL; built from a plain literal, the string would end
  // at "a" and be a valid name.
  for (const std::string& name : {too_long_label + ".com", std::string("a..b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto q = Message::Query(name, kTypeA);
    ASSERT_FALSE(q.has_value());
    EXPECT_TRUE(q.error().Message().starts_with("invalid DNS name")) << q.error().Message();
  }
}

TEST(Message, ParseRefusesMalformedAndOversizedInput) {
  auto q = Message::Query("example.com", kTypeA);
  auto wire = q->Wire();
  ASSERT_TRUE(wire.has_value());
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    const char* prefix;
  };
  // The DNS header takes 12 bytes, so 14 leaves two bytes of the question: the length byte of
  // "example" and its first letter.
  std::vector<std::byte> cut(wire->begin(), wire->begin() + 14);  // the question is cut off
  // One byte over the limit. The size error is expected here, not the malformed one, although the
  // content is no message either.
  std::vector<std::byte> huge(kMaxMessageSize + 1, std::byte{0});
  const Case cases[] = {
      {"empty", {}, "dns: malformed message"},
      {"cut", cut, "dns: malformed message"},
      {"huge", huge, "dns: message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Message::Parse(c.bytes);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().Message().starts_with(c.prefix)) << m.error().Message();
  }
}

TEST(Message, ParseQueryTypeByNameAndNumber) {
  struct Case {
    const char* text;
    // Wider and signed, so that -1 cannot be mistaken for a 16-bit type number.
    int want;  // -1: refused
  };
  // Names are accepted in either case, as a plain number or as TYPE plus a number. 0 and 65536 lie
  // just outside the accepted range of 1 to 65535.
  const Case cases[] = {{"A", 1},   {"aaaa", 28}, {"HTTPS", 65}, {"SVCB", 64}, {"TYPE65", 65},
                        {"65", 65}, {"0", -1},    {"65536", -1}, {"", -1},     {"NOPE", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseQueryType(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Message(), std::string("unknown DNS query type \"") + c.text + "\"");
    } else {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(*t, c.want);
    }
  }
  EXPECT_EQ(RcodeName(kRcodeNXDomain), "NXDOMAIN");
  // A code without a name falls back to its number.
  EXPECT_EQ(RcodeName(200), "RCODE200");
}

TEST(Message, ReplyKeepsIdFlagsAndQuestionOnly) {
  // The message carries an answer record so that the zero counts below prove Reply leaves records
  // behind.
  Message q = Response("example.com", kTypeHTTPS, {"example.com. 60 IN HTTPS 1 . alpn=h2"});
  q.SetId(0x4242);
  Message r = RoundTrip(q.Reply());
  EXPECT_EQ(r.Id(), 0x4242);
  EXPECT_TRUE(r.IsResponse());
  EXPECT_EQ(r.Opcode(), 0);
  EXPECT_TRUE(r.RecursionDesired());
  EXPECT_EQ(r.Rcode(), kRcodeNoError);
  EXPECT_EQ(r.QuestionName(), "example.com");
  EXPECT_EQ(r.QuestionType(), kTypeHTTPS);
  EXPECT_EQ(r.AnswerCount() + r.AuthorityCount() + r.AdditionalCount(), 0u);
  EXPECT_EQ(RoundTrip(q.Reply(kRcodeServFail)).Rcode(), kRcodeServFail);
}

TEST(Message, AddressesAndTtls) {
  Message r = Response("example.com", kTypeA,
                       {"example.com. 300 IN CNAME edge.example.net.", "edge.example.net. 60 IN A 192.0.2.1",
                        "edge.example.net. 120 IN A 192.0.2.2"});
  // An IPv6 address joins an A response, to show that Addresses collects both families. Its TTL of
  // 500 is above the others and leaves the minimum alone.
  r.AddAddressAnswer(*core::IPAddr::Parse("2001:db8::5"), 500);
  Message back = RoundTrip(r);
  std::vector<std::string> got;
  for (const auto& a : back.Addresses()) got.push_back(a.String());
  // The CNAME contributes no address, and the rest keep their record order.
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::5"}));
  // The smallest of 300, 60, 120 and 500.
  EXPECT_EQ(back.MinTTL(), 60u);

  // Taking 100 from a TTL of 60 has to stop at 0; an unsigned wrap would turn it into a huge
  // lifetime.
  back.DecreaseTTL(100);
  EXPECT_EQ(back.MinTTL(), 0u);
  back.SetTTL(7);
  EXPECT_EQ(RoundTrip(back).MinTTL(), 7u);

  // For a negative answer the SOA's last field, 30, bounds the lifetime although the record's own
  // TTL is 900.
  Message negative = Response("nothing.example.com", kTypeA, {},
                              {"example.com. 900 IN SOA ns.example.com. host.example.com. 1 7200 3600 1209600 30"});
  EXPECT_EQ(negative.MinTTL(), 30u);
  // With no records there is no TTL at all, which is kept distinct from a TTL of 0.
  EXPECT_EQ(Response("example.com", kTypeA, {}).MinTTL(), std::nullopt);
}

TEST(Message, RemoveSvcParamKeepsTheOthersInOrder) {
  struct Case {
    const char* record;
    // Counts parameters, not the addresses in them: the second case lists two IPv6 hints in one
    // parameter and expects 1.
    size_t removed;
    const char* want;  // presentation of the parameters left, "" for none
  };
  const Case cases[] = {
      {"example.com. 60 IN HTTPS 1 . alpn=h2,h3 ipv4hint=192.0.2.1 ipv6hint=2001:db8::1", 1,
       "alpn=h2,h3 ipv4hint=192.0.2.1"},
      {"example.com. 60 IN SVCB 1 svc.example.com. ipv6hint=2001:db8::1,2001:db8::2", 1, ""},
      {"example.com. 60 IN HTTPS 1 . alpn=h2 port=8443", 0, "alpn=h2 port=8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    Message r = Response("example.com", kTypeHTTPS, {c.record});
    // Has to be copied before the removal, to show that the two messages do not share their
    // records.
    Message original = r;
    EXPECT_EQ(r.RemoveSvcParam(kSvcParamIPv6Hint), c.removed);
    std::string text = RoundTrip(r).String();
    EXPECT_EQ(text.find("ipv6hint"), std::string::npos) << text;
    // An empty string is found in every text, so searching for it would prove nothing.
    if (*c.want != '\0') {
      EXPECT_NE(text.find(c.want), std::string::npos) << text;
    }
    // The copy taken before is untouched.
    if (c.removed > 0) {
      EXPECT_NE(original.String().find("ipv6hint"), std::string::npos);
    }
  }
}

TEST(Message, WireForUDPTruncatesWhatTheClientCannotTake) {
  // A TXT string holds at most 255 bytes, hence three of them. Each takes 250 bytes plus a length
  // byte, 753 in all, which is over 512 but fits in 1232.
  const std::string big = "example.com. 60 IN TXT \"" + std::string(250, 'x') + "\" \"" + std::string(250, 'y') +
                          "\" \"" + std::string(250, 'z') + "\"";
  Message reply = Response("example.com", 16, {big});
  struct Case {
    const char* what;
    uint16_t edns;
    bool truncated;
  };
  // An advertised size below 512 counts as 512, so 100 behaves like a query without EDNS.
  const Case cases[] = {{"no EDNS: 512 bytes", 0, true}, {"EDNS 1232", 1232, false}, {"EDNS below 512", 100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto query = Message::Query("example.com", 16, c.edns);
    // One reply serves every case, so it takes on the ID of the current query.
    reply.SetId(query->Id());
    auto wire = reply.WireForUDP(*query);
    ASSERT_TRUE(wire.has_value());
    EXPECT_LE(wire->size(), std::max<size_t>(512, c.edns));
    auto back = Message::Parse(*wire);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Truncated(), c.truncated);
    // Truncation drops the whole answer and not part of it, while the question and ID stay for the
    // client to match.
    EXPECT_EQ(back->AnswerCount(), c.truncated ? 0u : 1u);
    EXPECT_EQ(back->Id(), query->Id());
    EXPECT_EQ(back->QuestionName(), "example.com");
  }
}

TEST(Message, CopiesAndMovesAreIndependent) {
  Message a = Response("example.com", kTypeA, {"example.com. 60 IN A 192.0.2.1"});
  Message b = a;
  b.SetTTL(1);
  b.SetId(7);
  EXPECT_EQ(a.MinTTL(), 60u);
  Message c = std::move(b);
  EXPECT_EQ(c.Id(), 7);
  EXPECT_EQ(b.QuestionCount(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty, not broken
  // A moved-from message must still serialise, not just report zero counts.
  EXPECT_TRUE(b.Wire().has_value());
}

}  // namespace
}  // namespace zanthera::dns
