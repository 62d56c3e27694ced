// The first bytes of stream flows as the TUN inbound's sniff step reads
// them: DNS over TCP beside TLS and HTTP.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/engine/router.h"

namespace zanthera::engine {
namespace {

std::vector<std::byte> Bytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

// A query for "site.test" A, as dig sends it.
std::string Query(uint16_t flags = 0x0100, uint16_t answers = 0) {
  // The id is 0x1234, and the counts say one question, `answers` answers and no further records.
  std::string q = {
      0x12, 0x34, char(flags >> 8), char(flags & 0xff), 0, 1, char(answers >> 8), char(answers & 0xff), 0, 0, 0, 0};
  // The lengths are spelled out because the literals hold NUL bytes, at which a plain conversion
  // would stop.
  q += std::string("\x04site\x04test\x00", 11);
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

// Prefixes the two-byte big-endian length of DNS over TCP. A positive `extra` makes it promise
// more than follows: the 27-byte query with 5 announces 32.
std::string Framed(const std::string& m, int extra = 0) {
  size_t len = m.size() + extra;
  return std::string{char(len >> 8), char(len & 0xff)} + m;
}

TEST(SniffStream, FindsDNSOverTCPOnlyInAWholeFramedQuery) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> protocol;
  };
  const std::string q = Query();
  // Cutting at 20 leaves the prefix, the 12-byte header and 6 bytes of the name, which ends right
  // after the second label's length. The unframed query starts with 0x12 0x34, which read as a
  // prefix would announce 4660 bytes.
  const Case cases[] = {
      {"a framed query", Framed(q), "dns"},
      {"a framed query and the next one", Framed(q) + Framed(q), "dns"},
      {"a frame longer than what arrived", Framed(q, 5), std::nullopt},
      {"a frame cut inside the name", Framed(q).substr(0, 20), std::nullopt},
      {"a response", Framed(Query(0x8180, 1)), std::nullopt},
      {"a query with an answer", Framed(Query(0x0100, 1)), std::nullopt},
      {"a frame too short for a header", std::string("\x00\x05hello", 7), std::nullopt},
      {"an unframed query", q, std::nullopt},
      {"HTTP stays HTTP", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = Bytes(c.data);
    auto s = SniffStream(data);
    ASSERT_EQ(s.has_value(), c.protocol.has_value());
    if (!s) continue;
    EXPECT_EQ(s->protocol, *c.protocol);
    if (s->protocol == "dns") {
      EXPECT_EQ(s->domain, "") << "the question is no destination";
    }
  }
}

}  // namespace
}  // namespace zanthera::engine
