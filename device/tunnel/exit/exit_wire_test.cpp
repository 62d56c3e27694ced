/*
 * Checks the exit framing byte by byte against an in-memory stream, without a socket or a peer.
 * Inbound bytes are laid out by hand, Drive runs each coroutine to its end, and the tests then
 * look at the result, the recorded writes and the number of reads. Request, response and datagram
 * tests call the free functions directly. The Worker TCP tests hand the stream to a
 * WorkerExitTCPConn, which owns it, and where they inspect the stream they keep a reference to it.
 * Error texts are compared literally, so a change of wording fails here.
 */
#include "device/tunnel/exit/exit_wire.h"

#include <cstring>
#include <deque>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/hex.h"
#include "device/exit/dial_failure.h"

namespace zanthera::zantheraclient {
namespace {

namespace asio = boost::asio;

// A stream over fixed inbound bytes that records every write separately and
// counts reads, so that framing (what one write carries, how many reads a
// frame costs) is visible.
class ScriptedStream final : public net::Stream {
 public:
  // Without an argument the stream is at its end from the start, which is enough for tests that
  // only write.
  explicit ScriptedStream(std::string in = {}) : in_(std::move(in)) {}
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    // Counted even when nothing is left to return, so a test can show that a later read never
    // reached the stream.
    ++reads;
    // Gives as much as the caller has room for, so a reader with a large buffer gets several
    // frames in one call. Once all is consumed the difference is 0, and a read of 0 bytes is the
    // stream's end.
    const size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    // One entry per call, copied, so that a caller who reuses its buffer for the next frame cannot
    // change what was recorded.
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    co_return core::Ok();
  }
  // Records nothing, so an end-of-stream frame found in `writes` can only have come through Write.
  asio::awaitable<core::Result<void>> CloseWrite() override { co_return core::Ok(); }
  void Close() override { closed = true; }
  void SetReadTimeout(std::chrono::nanoseconds) override {}
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  // Shows how much a reader left behind, for example the payload of a refused datagram.
  size_t Unread() const { return in_.size() - pos_; }

  int reads = 0;
  bool closed = false;
  std::vector<std::string> writes;

 private:
  std::string in_;
  size_t pos_ = 0;
};

// Runs one coroutine to its end on an io_context of its own. io.run() returns when no work is
// left, so the future is ready when get() is called, and an exception from the coroutine comes out
// there. State that must last between calls lives in the stream or connection, not in the context.
template <class T>
T Drive(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

std::string Hex(const std::string& s) {
  return core::HexEncode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// A view, not a copy: the string must outlive the coroutine. Temporaries passed in the tests do,
// because Drive finishes within the same full expression.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The first row shows the layout: version 01, network 01, address type 01, four address bytes,
// then 01bb for port 443. The other rows fix what is easily changed by accident: an IPv4-mapped
// address stays a 16-byte type 04, the zone "%eth0" is dropped, and a name keeps its upper-case
// letters.
TEST(ExitRequest, EncodingsAndRefusals) {
  struct Case {
    uint8_t network;
    std::string host;
    uint16_t port;
    std::string hex;    // expected bytes, or
    std::string error;  // the refusal
  };
  // 253 is the longest name accepted and has the length byte fd. 254 would still fit that byte, so
  // the limit is a rule about names and not about the field.
  const std::string n253(253, 'a'), n254(254, 'a');
  const Case cases[] = {
      {1, "1.2.3.4", 443, "0101010102030401bb", ""},
      {2, "1.2.3.4", 53,
       "0102010102030400"
       "35",
       ""},
      {1, "::ffff:1.2.3.4", 443,
       "010104"
       "00000000000000000000ffff01020304"
       "01bb",
       ""},
      {1, "fe80::1%eth0", 80,
       "010104"
       "fe800000000000000000000000000001"
       "0050",
       ""},
      {1, "Example.COM", 8080,
       "010103"
       "0b" +
           Hex("Example.COM") + "1f90",
       ""},
      {1, n253, 1,
       "010103"
       "fd" +
           Hex(n253) + "0001",
       ""},
      {1, n254, 1, "", "edge exit: invalid destination name"},
      {1, "", 1, "", "edge exit: invalid destination name"},
      {3, "1.2.3.4", 0, "", "edge exit: invalid network 3"},  // network before port
      {0, "1.2.3.4", 1, "", "edge exit: invalid network 0"},
      {1, "1.2.3.4", 0, "", "edge exit: invalid destination port"},
  };
  for (const auto& c : cases) {
    auto got = EncodeExitRequest(c.network, c.host, c.port);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.host;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().Message();
    EXPECT_EQ(core::HexEncode(*got), c.hex) << c.host;
  }
  // The request goes out in one write.
  ScriptedStream s;
  ASSERT_TRUE(Drive(WriteExitRequest(s, kExitNetworkTCP, "example.com", 443)).has_value());
  ASSERT_EQ(s.writes.size(), 1u);
  // Version, network, address type and name length take four bytes and the port two; "example.com"
  // adds 11, which makes 17.
  EXPECT_EQ(s.writes[0].size(), 6u + 11u);
}

// A reply is 01, "ZAX" and the code. A wrong first byte or a wrong letter is refused even though
// the code byte says success, and a reply cut off after three bytes gives the stream's own error
// instead of "invalid response".
TEST(ExitResponse, CodesAndMalformedResponses) {
  struct Case {
    // Built below with an explicit length, because code 0 is a NUL byte that would otherwise end
    // the string early.
    std::string bytes;
    std::string error;  // empty: success
    int code;           // the shared error expected, 0 for none
  };
  const Case cases[] = {
      {std::string("\x01ZAX\x00", 5), "", 0},
      {std::string("\x01ZAX\x04", 5), "edge exit: destination host unreachable", 4},
      {std::string("\x01ZAX\x07", 5), "edge exit: service unavailable", 7},
      {std::string("\x01ZAX\x08", 5), "edge exit: unknown response code 8", 0},
      {std::string("\x02ZAX\x00", 5), "edge exit: invalid response", 0},
      {std::string("\x01ZAY\x00", 5), "edge exit: invalid response", 0},
      {std::string("\x01ZA", 3), "unexpected EOF", 0},
  };
  for (const auto& c : cases) {
    ScriptedStream s(c.bytes);
    auto r = Drive(ReadExitResponse(s));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    // The text alone is not enough: callers match the shared value, so rows with a code also check
    // its identity.
    if (c.code) {
      EXPECT_TRUE(r.error().Is(ExitResponseError(static_cast<uint8_t>(c.code))));
    }
  }
}

// Checks that the different readings of one code agree. Codes 1 to 5 give the SOCKS reply of the
// same number, while 6 and 7 fall back to 1. Codes 1 and 7 share both reply and flow kind, so only
// the failure name and the destination flag tell them apart.
TEST(ExitResponse, ClassificationOfEachCode) {
  struct Case {
    uint8_t code;
    const char* name;
    uint8_t socks;
    bool destination;
    const char* flow_kind;  // what the exit server records
  };
  const Case cases[] = {
      {1, "destination_unavailable", 1, true, "unavailable"},
      {2, "denied", 2, true, "denied"},
      {3, "network_unreachable", 3, true, "network_unreachable"},
      {4, "host_unreachable", 4, true, "host_unreachable"},
      {5, "connection_refused", 5, true, "connection_refused"},
      {6, "destination_timeout", 1, true, "destination_timeout"},
      {7, "service_unavailable", 1, false, "unavailable"},
  };
  for (const auto& c : cases) {
    // Found through wraps, by identity.
    const core::Err wrapped = core::Wrap(core::Wrap(ExitResponseError(c.code), "exit"), "dial");
    EXPECT_EQ(ExitFailureName(wrapped), c.name) << int(c.code);
    EXPECT_EQ(IsExitDestinationFailure(wrapped), c.destination) << int(c.code);
    EXPECT_EQ(clientexit::SOCKSReplyForError(wrapped), c.socks) << int(c.code);
    EXPECT_EQ(clientexit::ProxyFlowFailureKind(wrapped), c.flow_kind) << int(c.code);
  }
  // Same text, another value: not a response code.
  const core::Err lookalike("edge exit: destination host unreachable");
  EXPECT_EQ(ExitFailureName(lookalike), "unclassified");
  EXPECT_FALSE(IsExitDestinationFailure(lookalike));
  // A local deadline is not code 6, although both are timeouts: only the exit's own answer counts
  // as a destination failure.
  EXPECT_EQ(ExitFailureName(core::Wrap(core::DeadlineExceeded(), "dial")), "unclassified");
}

TEST(ExitDatagram, LimitsAndFraming) {
  {
    ScriptedStream s;
    std::string max(kMaxExitDatagram, 'x');
    ASSERT_TRUE(Drive(WriteExitDatagram(s, Bytes(max))).has_value());
    ASSERT_EQ(s.writes.size(), 1u);
    // 65507 bytes of payload and two of length; 65507 is 0xffe3.
    EXPECT_EQ(s.writes[0].size(), 65509u);
    EXPECT_EQ(Hex(s.writes[0].substr(0, 2)), "ffe3");
    auto over = Drive(WriteExitDatagram(s, Bytes(max + "y")));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().Message(), "edge exit: datagram too large");
    EXPECT_EQ(s.writes.size(), 1u) << "a refused datagram wrote something";
    // An empty datagram is still a datagram, so it goes out as a bare length, unlike an empty
    // Write on WorkerExitTCPConn, which sends nothing.
    ASSERT_TRUE(Drive(WriteExitDatagram(s, {})).has_value());
    EXPECT_EQ(Hex(s.writes.back()), "0000");
  }
  {
    // 1500 declared into 1024: refused, the payload left unread.
    ScriptedStream s(std::string("\x05\xdc", 2) + std::string(1500, 'p'));
    std::vector<std::byte> buf(1024);
    auto r = Drive(ReadExitDatagram(s, buf));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "edge exit: datagram exceeds receive buffer");
    // Only the two length bytes were taken. The stream now stands before the payload, so a further
    // read would take payload bytes for a length.
    EXPECT_EQ(s.Unread(), 1500u);
  }
  {
    // Three datagrams: "abc", an empty one, and one that declares 5 bytes but brings 2. The length
    // 11 is 5 + 2 + 4 and is needed because the text contains NUL bytes.
    ScriptedStream s(
        std::string("\x00\x03"
                    "abc"
                    "\x00\x00"
                    "\x00\x05"
                    "de",
                    11));
    ExitDatagramConn conn(std::make_unique<ScriptedStream>(std::string("\x00\x02hi", 4)));
    std::vector<std::byte> buf(64);
    auto one = Drive(ReadExitDatagram(s, buf));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, 3u);
    EXPECT_EQ(std::memcmp(buf.data(), "abc", 3), 0);
    auto empty = Drive(ReadExitDatagram(s, buf));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, 0u) << "an empty datagram is legal";
    auto cut = Drive(ReadExitDatagram(s, buf));
    ASSERT_FALSE(cut.has_value());
    // The stream ended inside a payload, which is an error of its own and not the ordinary end.
    EXPECT_TRUE(cut.error().Is(net::UnexpectedEndOfStream())) << cut.error().Message();
    auto hi = Drive(conn.Read(buf));
    ASSERT_TRUE(hi.has_value());
    EXPECT_EQ(*hi, 2u);
    auto end = Drive(conn.Read(buf));
    ASSERT_FALSE(end.has_value());
    // Here the stream ended between two datagrams, so the reader sees the ordinary end.
    EXPECT_TRUE(end.error().Is(net::EndOfStream()));
  }
}

// Builds one frame: type, big-endian length, then payload for type 1 only. Frame(1, 5, 'b') is 01
// 00 05 followed by "bbbbb"; Frame(2, 0) is the bare header 02 00 00.
std::string Frame(uint8_t type, size_t len, char fill = 'd') {
  std::string f{char(type), char(len >> 8), char(len & 0xff)};
  if (type == 1) f += std::string(len, fill);
  return f;
}

TEST(WorkerExitTCP, MalformedFrames) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {Frame(1, 0), "worker exit TCP: invalid data frame"},
      {std::string("\x01\x80\x01", 3), "worker exit TCP: invalid data frame"},  // 32769
      {std::string("\x02\x00\x01", 3), "worker exit TCP: invalid EOF frame"},
      {std::string("\x03\x00\x00", 3), "worker exit TCP: unknown frame"},
      {std::string("\x01\x00", 2), "unexpected EOF"},
      {std::string("\x01\x00\x05"
                   "ab",
                   5),
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto inner = std::make_unique<ScriptedStream>(c.in);
    WorkerExitTCPConn conn(std::move(inner));
    std::vector<std::byte> buf(64 * 1024);
    core::Result<size_t> r = size_t{0};
    // A frame with a cut payload may deliver its first bytes before it fails, so reading goes on
    // for up to four calls. A read of 0 stops the loop and fails the assertion below: a malformed
    // stream must not look like an ordinary end.
    for (int i = 0; i < 4 && r && (i == 0 || *r > 0); ++i) r = Drive(conn.ReadSome(buf));
    ASSERT_FALSE(r.has_value()) << Hex(c.in);
    EXPECT_EQ(r.error().Message(), c.error) << Hex(c.in);
  }
  // The largest data frame is accepted whole.
  WorkerExitTCPConn big(std::make_unique<ScriptedStream>(Frame(1, 32768)));
  std::vector<std::byte> buf(64 * 1024);
  size_t total = 0;
  // How many reads a frame of this size takes is left open; only the sum counts. The bound of 64
  // keeps the loop finite if reads return 0.
  for (int i = 0; i < 64 && total < 32768; ++i) {
    auto r = Drive(big.ReadSome(buf));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    total += *r;
  }
  EXPECT_EQ(total, 32768u);
}

TEST(WorkerExitTCP, ReadsStayInsideFramesAndEndOfStreamSticks) {
  auto owned = std::make_unique<ScriptedStream>(Frame(1, 100, 'a') + Frame(1, 5, 'b') + Frame(2, 0) + "trailing");
  // Moving the unique_ptr does not move the stream, so the reference holds for as long as `conn`
  // lives.
  ScriptedStream& inner = *owned;
  WorkerExitTCPConn conn(std::move(owned));
  std::array<std::byte, 10> small{};
  // Ten reads of ten bytes use up the first frame exactly, so the next read starts at the header
  // of the 5-byte frame.
  for (int i = 0; i < 10; ++i) {
    auto r = Drive(conn.ReadSome(small));
    ASSERT_TRUE(r.has_value() && *r == 10u) << i;
  }
  // The header and the small frames behind it came in one read.
  EXPECT_EQ(inner.reads, 1);
  std::vector<std::byte> large(1000);
  auto second = Drive(conn.ReadSome(large));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 5u) << "a read returned bytes of two frames";
  // The end repeats on every read, and the bytes "trailing" behind the end-of-stream frame are
  // never delivered.
  for (int i = 0; i < 3; ++i) {
    auto end = Drive(conn.ReadSome(large));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, 0u);
  }
  const int reads_at_eof = inner.reads;
  EXPECT_EQ(Drive(conn.ReadSome(large)).value(), 0u);
  EXPECT_EQ(inner.reads, reads_at_eof) << "a read after the end-of-stream frame touched the stream";
  // The other direction still works.
  ASSERT_TRUE(Drive(conn.Write(Bytes("x"))).has_value());
  // Type 1, length 0001, then 78 for "x".
  EXPECT_EQ(Hex(inner.writes.back()), "01000178");
}

TEST(WorkerExitTCP, WritesChunkAndCloseWriteOnce) {
  auto owned = std::make_unique<ScriptedStream>();
  ScriptedStream& inner = *owned;
  WorkerExitTCPConn conn(std::move(owned));
  ASSERT_TRUE(Drive(conn.Write(Bytes(std::string(70000, 'z')))).has_value());
  // Three frames of 32768, 32768 and 4464 bytes, headers beside their
  // chunks, in one write of the stream.
  ASSERT_EQ(inner.writes.size(), 1u);
  const std::string& w = inner.writes[0];
  ASSERT_EQ(w.size(), 70000u + 9u);
  EXPECT_EQ(Hex(w.substr(0, 3)), "018000");
  EXPECT_EQ(Hex(w.substr(3 + 32768, 3)), "018000");
  // The third header follows two headers and two full chunks. 70000 - 65536 leaves 4464 bytes,
  // which is 0x1170.
  EXPECT_EQ(Hex(w.substr(6 + 65536, 3)), "011170");
  EXPECT_EQ(w.find_first_not_of('z', 9 + 65536), std::string::npos);
  // Beyond four frames a second write follows.
  ASSERT_TRUE(Drive(conn.Write(Bytes(std::string(5 * 32768, 'y')))).has_value());
  ASSERT_EQ(inner.writes.size(), 3u);
  EXPECT_EQ(inner.writes[1].size(), 4u * (32768 + 3));
  EXPECT_EQ(inner.writes[2].size(), 32768u + 3);
  // Length 0 is an invalid data frame to a reader, so an empty write must send nothing at all.
  ASSERT_TRUE(Drive(conn.Write({})).has_value());
  EXPECT_EQ(inner.writes.size(), 3u) << "empty input wrote a frame";
  ASSERT_TRUE(Drive(conn.CloseWrite()).has_value());
  EXPECT_EQ(Hex(inner.writes.back()), "020000");
  auto after = Drive(conn.Write(Bytes("late")));
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(net::ClosedPipe()));
  // A repeated CloseWrite succeeds, but the end-of-stream frame has already gone out.
  ASSERT_TRUE(Drive(conn.CloseWrite()).has_value());
  EXPECT_EQ(inner.writes.size(), 4u) << "a second CloseWrite sent another frame";
  EXPECT_EQ(conn.Upstream(), &inner);
  conn.Close();
  EXPECT_TRUE(inner.closed);
  EXPECT_EQ(inner.writes.size(), 4u) << "Close sent a frame";
}

}  // namespace
}  // namespace zanthera::zantheraclient
