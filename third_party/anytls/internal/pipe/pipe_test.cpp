/*
 * Runs the two ends of a pipe as coroutines on a two-thread runtime and checks the hand-off, the
 * close errors and the deadlines. A side that has to block is spawned with use_future, so the test
 * thread can watch it with a bounded wait while it works the other end. A side that should finish
 * by itself goes through Await, and its failure is compared by message or by sentinel.
 */
#include "third_party/anytls/internal/pipe/pipe.h"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/net/errors.h"
#include "platform/net/test_util.h"

namespace zanthera::anytls::pipe {
namespace {

using namespace std::chrono_literals;
using net::testsupport::Await;

std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Takes the string by value so that it lives in the coroutine frame until Write has returned. The
// pipe keeps only a pointer to the offered bytes, and the tests pass temporaries.
asio::awaitable<core::Result<size_t>> WriteText(std::shared_ptr<Pipe> p, std::string s) {
  co_return co_await p->Write(std::as_bytes(std::span(s.data(), s.size())));
}

// Reads `n` bytes in reads of at most `chunk` bytes each; the reads' sizes.
asio::awaitable<std::vector<size_t>> ReadSizes(std::shared_ptr<Pipe> p, size_t n, size_t chunk, std::string* out) {
  std::vector<size_t> sizes;
  std::vector<std::byte> buf(chunk);
  // Progress is measured by the length of out, so out must start empty. A failed read ends the
  // loop with the sizes gathered so far.
  while (out->size() < n) {
    auto r = co_await p->Read(buf);
    if (!r) break;
    sizes.push_back(*r);
    out->append(Text(std::span(buf).first(*r)));
  }
  co_return sizes;
}

TEST(Pipe, WriteReturnsOnceTheReaderTookEveryByte) {
  net::Runtime rt(2);
  auto p = Pipe::Make(rt.Executor());
  auto w = asio::co_spawn(rt.Executor(), WriteText(p, "hello, pipe"), asio::use_future);
  EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout) << "a write must wait for its reader";
  std::string got;
  auto sizes = Await(rt, ReadSizes(p, 11, 4, &got));
  EXPECT_EQ(got, "hello, pipe");
  // The 11 offered bytes pass through a 4-byte buffer: 4, 4, then the 3 that are left.
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 3}));
  // The bounded wait turns a writer that is never woken into a test failure; get() alone would
  // hang.
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  auto n = w.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 11u);
}

TEST(Pipe, CloseErrorsOnEachSide) {
  net::Runtime rt(2);
  struct Case {
    const char* name;
    bool close_reader;
    std::optional<core::Err> err;
    std::string read_err, write_err;
  };
  const core::Err custom("use of closed network connection");
  // The close error given to CloseRead reaches writes only, since reads on that end report the
  // closed pipe whatever it was. After CloseWrite the roles turn round: reads get EOF and writes
  // the closed pipe.
  const Case cases[] = {
      {"reader closed", true, std::nullopt, "io: read/write on closed pipe", "io: read/write on closed pipe"},
      {"reader closed with an error", true, custom, "io: read/write on closed pipe", custom.Message()},
      {"writer closed", false, std::nullopt, "EOF", "io: read/write on closed pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Pipe::Make(rt.Executor());
    if (c.close_reader)
      p->CloseRead(c.err);
    else
      p->CloseWrite(c.err);
    std::vector<std::byte> buf(8);
    auto r = Await(rt, p->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.read_err);
    auto w = Await(rt, WriteText(p, "x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), c.write_err);
  }
}

TEST(Pipe, CloseWakesAWaitingWriterAndReader) {
  net::Runtime rt(2);
  auto p = Pipe::Make(rt.Executor());
  auto w = asio::co_spawn(rt.Executor(), WriteText(p, "stalled"), asio::use_future);
  // Gives the write time to reach its wait, so that the close has to wake it. Were the close to
  // come first, the write would still fail, only without testing the wake-up.
  std::this_thread::sleep_for(50ms);
  p->CloseRead();
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(w.get());

  auto q = Pipe::Make(rt.Executor());
  // The spawned read fills this buffer through a span, so it has to outlive the coroutine.
  std::vector<std::byte> buf(8);
  auto r = asio::co_spawn(rt.Executor(), q->Read(buf), asio::use_future);
  std::this_thread::sleep_for(50ms);
  q->CloseWrite();
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  auto got = r.get();
  ASSERT_FALSE(got);
  // The data plane's own end-of-stream sentinel, so callers outside this
  // layer recognise a clean end.
  EXPECT_TRUE(got.error().Is(net::EndOfStream())) << got.error().Message();
}

TEST(Pipe, Deadlines) {
  net::Runtime rt(2);
  auto p = Pipe::Make(rt.Executor());
  std::vector<std::byte> buf(8);
  // A deadline in the past fails at once; a future one after its time.
  p->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  auto r = Await(rt, p->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::Timeout()));
  // Replaces the deadline that has passed, which makes the pipe readable again: a timeout does not
  // close it.
  p->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  const auto start = std::chrono::steady_clock::now();
  r = Await(rt, p->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::Timeout()));
  // The start is taken after the deadline was computed, so the measured time can fall slightly
  // short of 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  // The per-read deadline alone.
  p->SetReadDeadline(std::nullopt);
  r = Await(rt, p->Read(buf, std::chrono::steady_clock::now() + 20ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::Timeout()));

  p->SetWriteDeadline(std::chrono::steady_clock::now() + 30ms);
  auto w = Await(rt, WriteText(p, "nobody reads"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(net::Timeout()));
  // The reader never sees the abandoned chunk.
  p->SetWriteDeadline(std::nullopt);
  // Had the timed-out write left its chunk behind, this read would return its first 8 bytes
  // instead of timing out.
  r = Await(rt, p->Read(buf, std::chrono::steady_clock::now() + 20ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::Timeout()));
}

}  // namespace
}  // namespace zanthera::anytls::pipe
