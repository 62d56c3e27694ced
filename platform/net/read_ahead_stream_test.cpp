#include "platform/net/read_ahead_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net/descriptor_stream.h"
#include "platform/net/test_util.h"

namespace zanthera::net {
namespace {

using namespace std::chrono_literals;
using testsupport::Await;

// A read-ahead stream over the read end of a pipe whose write end the test
// holds (blocking); its own writes go to a pipe nobody reads.
struct PipeFixture {
  explicit PipeFixture(Runtime& rt, size_t limit) {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    auto s = NewDescriptorStream(rt.Executor(), in[0], out[1], "pipe", "test");
    EXPECT_TRUE(s) << s.error().Message();
    stream = NewReadAheadStream(rt.Executor(), std::move(*s), limit);
  }
  ~PipeFixture() {
    stream.reset();
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseWriter() {
    ::close(in[1]);
    in[1] = -1;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  std::unique_ptr<Stream> stream;
};

asio::awaitable<core::Result<std::string>> ReadN(Stream& s, size_t max) {
  std::string buf(max, '\0');
  auto n = co_await s.ReadSome(std::as_writable_bytes(std::span(buf.data(), buf.size())));
  if (!n) co_return core::Fail(n.error());
  buf.resize(*n);
  co_return buf;
}

// While the reader reads nothing, the bytes behind the first come off the
// pipe until the limit holds them (the writer gets that far and no
// further); then they come out whole and in order, across the ring's turns.
TEST(ReadAheadStream, ReadsAheadUpToItsLimitAndKeepsTheBytesInOrder) {
  Runtime rt(1);
  constexpr size_t kLimit = 1 << 20;
  PipeFixture p(rt, kLimit);
  const long pipe_bytes = ::fcntl(p.in[1], F_GETPIPE_SZ);
  ASSERT_GT(pipe_bytes, 0);
  std::string data(3 * kLimit + 12345, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    for (size_t off = 0; off < data.size();) {
      const ssize_t n = ::write(p.in[1], data.data() + off, std::min<size_t>(64 << 10, data.size() - off));
      if (n <= 0) return;
      off += static_cast<size_t>(n);
      written = off;
    }
    p.CloseWriter();
  });

  auto first = Await(rt, ReadN(*p.stream, 1));
  ASSERT_TRUE(first) << first.error().Message();
  std::string got = *first;
  for (int i = 0; i < 1000 && written < kLimit; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // room for a filler that would not stop
  EXPECT_GE(written.load(), kLimit);
  EXPECT_LE(written.load(), 1 + kLimit + static_cast<size_t>(pipe_bytes));

  for (;;) {
    auto r = Await(rt, ReadN(*p.stream, 100003));
    ASSERT_TRUE(r) << r.error().Message();
    if (r->empty()) break;
    got += *r;
  }
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes came out changed or out of order";
  auto again = Await(rt, ReadN(*p.stream, 10));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "") << "the end stays the end";
}

// What ends a read once the bytes before it are taken.
TEST(ReadAheadStream, EndsAfterTheBytesBeforeIt) {
  using Step = std::function<void(PipeFixture&)>;
  using Want = std::function<bool(const core::Result<std::string>&)>;
  struct Case {
    const char* name;
    Step before;  // before the read
    Step during;  // while it waits
    Want want;
  };
  const Case cases[] = {
      {"the writer ends", nullptr, [](PipeFixture& p) { p.CloseWriter(); },
       [](const core::Result<std::string>& r) { return r && r->empty(); }},
      {"a close from another thread", nullptr, [](PipeFixture& p) { p.stream->Close(); },
       [](const core::Result<std::string>& r) { return !r && r.error().Is(core::NetClosed()); }},
      {"the read timeout", [](PipeFixture& p) { p.stream->SetReadTimeout(50ms); }, nullptr,
       [](const core::Result<std::string>& r) { return !r && r.error().Is(Timeout()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(1);
    PipeFixture p(rt, 64 << 10);
    ASSERT_EQ(::write(p.in[1], "abc", 3), 3);
    auto r = Await(rt, ReadN(*p.stream, 10));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "abc");
    if (c.before) c.before(p);
    auto waiting = asio::co_spawn(rt.Executor(), ReadN(*p.stream, 10), asio::use_future);
    std::this_thread::sleep_for(20ms);
    if (c.during) c.during(p);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto end = waiting.get();
    EXPECT_TRUE(c.want(end)) << (end ? "bytes: " + *end : end.error().Message());
  }
}

}  // namespace
}  // namespace zanthera::net
