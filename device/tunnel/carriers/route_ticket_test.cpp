/*
 * Checks the prefaces byte for byte over real loopback TCP connections. Each test connects a pair,
 * runs a write function on one end and, where output matters, half-closes that end so that the
 * other can read to the end of the stream. The cases cover the choice of magic by kind, the length
 * limits, the byte order of the length, an overlong magic and a stream closed before the write.
 */
#include "device/tunnel/carriers/route_ticket.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/os_error.h"
#include "platform/net/listener.h"
#include "platform/net/test_util.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using net::testsupport::Await;

// A loopback TCP pair: what one end writes, the other reads.
struct Pair {
  std::unique_ptr<net::Stream> writer, reader;
};

Pair Connect(net::Runtime& rt) {
  auto l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  if (!l) return {};
  // Accept is spawned first because the dial below blocks this thread until it finishes.
  auto accepted = asio::co_spawn(rt.Executor(), (*l)->Accept(), asio::use_future);
  net::Dialer dialer(rt.Executor());
  auto dialed = Await(rt, dialer.DialContext(core::Background(), "tcp", (*l)->Addr().String()));
  // After 5 s without a connection the listener is closed before get(), which would otherwise go
  // on waiting for the pending Accept.
  if (accepted.wait_for(5s) != std::future_status::ready) (*l)->Close();
  auto a = accepted.get();
  (*l)->Close();
  EXPECT_TRUE(dialed.has_value() && a.has_value());
  if (!dialed || !a) return {};
  return {std::move(*dialed), std::move(*a)};
}

// Everything the reader gets until the writer's end of stream.
std::string ReadAll(net::Runtime& rt, net::Stream& s) {
  std::string out;
  std::vector<std::byte> buf(2048);
  // The round limit keeps a stream that never ends from looping forever. The largest preface here,
  // 4096 + 8 = 4104 bytes, takes at least three reads of 2048.
  for (int i = 0; i < 1000; ++i) {
    auto n = Await(rt, s.ReadSome(buf));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// The length is appended, not placed at offset 6, so only a 6-byte magic gives a valid 8-byte
// header.
std::string Header(std::string_view magic, size_t len) {
  std::string h(magic);
  h.push_back(static_cast<char>(len >> 8));
  h.push_back(static_cast<char>(len & 0xff));
  return h;
}

TEST(RouteTicket, Prefaces) {
  net::Runtime rt(2);
  struct Case {
    const char* name;
    HostRouteKind kind;
    size_t len;
    std::string want_error;  // empty: the preface is written
    std::string want_magic;
  };
  const std::vector<Case> cases = {
      {"one byte", 0, 1, "", "ZATLS1"},
      {"258 bytes: length 0x01 0x02", 0, 258, "", "ZATLS1"},
      {"largest", 0, 4096, "", "ZATLS1"},
      {"edge exit shares the TLS preface", 1, 17, "", "ZATLS1"},
      {"worker exit", 2, 17, "", "ZAWEX2"},
      {"worker exit largest", 2, 4096, "", "ZAWEX2"},
      {"empty", 0, 0, "wgtls route: ticket length 0 is invalid", ""},
      {"too long", 0, 4097, "wgtls route: ticket length 4097 is invalid", ""},
      {"worker exit empty", 2, 0, "worker exit route: ticket length 0 is invalid", ""},
      {"worker exit too long", 2, 4097, "worker exit route: ticket length 4097 is invalid", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case, since the writer is half-closed below and could not carry
    // another preface.
    auto p = Connect(rt);
    ASSERT_TRUE(p.writer && p.reader);
    std::string ticket;
    // The repeating alphabet makes lost or shifted bytes show up in the comparison.
    for (size_t i = 0; i < c.len; ++i) ticket.push_back(static_cast<char>('a' + i % 26));
    auto r = Await(rt, WriteRouteTicketForKind(*p.writer, c.kind, ticket));
    // Without the half-close, ReadAll would wait for more bytes after the preface.
    ASSERT_TRUE(Await(rt, p.writer->CloseWrite()).has_value());
    // Read before the branch, because a refused ticket must also be shown to have sent nothing.
    std::string got = ReadAll(rt, *p.reader);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(got.size(), c.len + 8);
      EXPECT_EQ(got, Header(c.want_magic, c.len) + ticket);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want_error);
      EXPECT_EQ(got, "") << "a refused preface must write nothing";
    }
  }
}

TEST(RouteTicket, LengthBytesAreBigEndian) {
  net::Runtime rt(2);
  auto p = Connect(rt);
  ASSERT_TRUE(p.writer && p.reader);
  // The temporary string lives until the end of the full expression, so it outlasts the write that
  // Await runs. Its length, 258 = 1 * 256 + 2, gives two different bytes, so a swapped order would
  // fail.
  ASSERT_TRUE(Await(rt, WriteWGTLSRouteTicket(*p.writer, std::string(258, 'x'))).has_value());
  ASSERT_TRUE(Await(rt, p.writer->CloseWrite()).has_value());
  std::string got = ReadAll(rt, *p.reader);
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(got[6]), 0x01);
  EXPECT_EQ(static_cast<unsigned char>(got[7]), 0x02);
}

// The general form copies at most 8 magic bytes and then overwrites bytes 6
// and 7 with the length.
TEST(RouteTicket, GeneralFormTruncatesLongMagic) {
  net::Runtime rt(2);
  auto p = Connect(rt);
  ASSERT_TRUE(p.writer && p.reader);
  ASSERT_TRUE(Await(rt, writeWorkerExitRouteTicket(*p.writer, "ABCDEFGHIJ", "t")).has_value());
  ASSERT_TRUE(Await(rt, p.writer->CloseWrite()).has_value());
  // Of the ten magic bytes "ABCDEFGH" are copied, then 'G' and 'H' give way to the length 0x00,
  // 0x01.
  EXPECT_EQ(ReadAll(rt, *p.reader), Header("ABCDEF", 1) + "t");
}

// A write failure is passed up as the stream gives it.
TEST(RouteTicket, WriteErrorPassedUp) {
  net::Runtime rt(2);
  auto p = Connect(rt);
  ASSERT_TRUE(p.writer && p.reader);
  // The ticket's length is valid, so the error can come only from writing to the closed stream.
  p.writer->Close();
  auto r = Await(rt, WriteWGTLSRouteTicket(*p.writer, "ticket"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::NetClosed())) << r.error().Message();
}

}  // namespace
}  // namespace zanthera::zantheraclient
