#include "platform/engine/flow.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "platform/engine/engine.h"
#include "platform/engine/outbound_internal.h"

namespace zanthera::engine {
namespace {

using namespace std::chrono_literals;

template <class T>
T Await(asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(net::Runtime::Process().Executor(), std::move(aw), asio::use_future);
  if (fut.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within 10 s";
    std::abort();
  }
  return fut.get();
}

// A loopback listener on plain sockets, independent of the code under test.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port_); }
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// An engine-side stream and the plain socket at its other end.
std::pair<std::unique_ptr<net::Stream>, int> Pair(Listener& l) {
  net::Dialer d(net::Runtime::Process().Executor());
  auto s = Await(d.DialContext(core::Background(), "tcp", l.Addr()));
  EXPECT_TRUE(s.has_value());
  return {std::move(*s), l.Accept()};
}

std::string ReadSome(int fd, std::chrono::milliseconds wait = 3s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "<timeout>";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return "<eof>";
  return std::string(buf, static_cast<size_t>(n));
}

TEST(CopyBidirectional, HalfCloseKeepsTheOtherDirection) {
  Listener l;
  auto [a, pa] = Pair(l);
  auto [b, pb] = Pair(l);
  auto done = asio::co_spawn(net::Runtime::Process().Executor(), CopyBidirectional(*a, *b, 0s), asio::use_future);
  ASSERT_EQ(::send(pa, "ping", 4, 0), 4);
  EXPECT_EQ(ReadSome(pb), "ping");
  ::shutdown(pa, SHUT_WR);
  EXPECT_EQ(ReadSome(pb), "<eof>") << "the end of a's data ends b's input";
  ASSERT_EQ(::send(pb, "pong!", 5, 0), 5);
  EXPECT_EQ(ReadSome(pa), "pong!") << "the other direction still flows";
  ::shutdown(pb, SHUT_WR);
  EXPECT_EQ(ReadSome(pa), "<eof>");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto [stats, err] = done.get();
  EXPECT_EQ(stats.up, 4u);
  EXPECT_EQ(stats.down, 5u);
  EXPECT_FALSE(err.has_value()) << err->Message();
  ::close(pa);
  ::close(pb);
}

TEST(CopyBidirectional, IdleFlowEnds) {
  Listener l;
  auto [a, pa] = Pair(l);
  auto [b, pb] = Pair(l);
  auto t0 = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(net::Runtime::Process().Executor(), CopyBidirectional(*a, *b, 300ms), asio::use_future);
  // Traffic keeps it alive past the idle time.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::send(pa, "x", 1, 0), 1);
    EXPECT_EQ(ReadSome(pb), "x");
  }
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);
  EXPECT_EQ(ReadSome(pa), "<eof>");
  EXPECT_EQ(ReadSome(pb), "<eof>");
  ::close(pa);
  ::close(pb);
}

// An open flow may stay quiet for ever; once one side has ended its data,
// the direction left ends after its own idle time.
TEST(CopyBidirectional, HalfClosedFlowEndsAfterItsIdleTime) {
  Listener l;
  auto [a, pa] = Pair(l);
  auto [b, pb] = Pair(l);
  auto done =
      asio::co_spawn(net::Runtime::Process().Executor(), CopyBidirectional(*a, *b, 0s, 300ms), asio::use_future);
  EXPECT_EQ(done.wait_for(600ms), std::future_status::timeout) << "a quiet open flow ended";
  ASSERT_EQ(::send(pb, "pong", 4, 0), 4);
  EXPECT_EQ(ReadSome(pa), "pong");
  ::shutdown(pa, SHUT_WR);
  EXPECT_EQ(ReadSome(pb), "<eof>");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(ReadSome(pa), "<eof>");
  ::close(pa);
  ::close(pb);
}

TEST(CopyBidirectional, ResetEndsBothAndReportsIt) {
  Listener l;
  auto [a, pa] = Pair(l);
  auto [b, pb] = Pair(l);
  auto done = asio::co_spawn(net::Runtime::Process().Executor(), CopyBidirectional(*a, *b, 0s), asio::use_future);
  linger lg{1, 0};
  ::setsockopt(pa, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(pa);  // RST
  EXPECT_EQ(ReadSome(pb), "<eof>");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto [stats, err] = done.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(core::IsErrno(*err, ECONNRESET)) << err->Message();
  ::close(pb);
}

// Passes everything through and counts the reads that came through user
// space; `kernel` false hides the socket, as a stream that is not one does.
class CountingStream final : public net::ForwardingStream {
 public:
  CountingStream(std::unique_ptr<net::Stream> s, bool kernel) : s_(std::move(s)), kernel_(kernel) {}
  net::Stream* Upstream() override { return s_.get(); }
  net::Stream* KernelSocket() override { return kernel_ ? s_->KernelSocket() : nullptr; }
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    ++reads;
    co_return co_await s_->ReadSome(buf);
  }
  std::atomic<int> reads{0};

 private:
  std::unique_ptr<net::Stream> s_;
  bool kernel_;
};

// Turns every byte it reads into its upper case: a stream whose bytes are
// not the socket's.
class UpperCaseStream final : public net::ForwardingStream {
 public:
  explicit UpperCaseStream(std::unique_ptr<net::Stream> s) : s_(std::move(s)) {}
  net::Stream* Upstream() override { return s_.get(); }
  net::Stream* KernelSocket() override { return nullptr; }
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    auto n = co_await s_->ReadSome(buf);
    if (n) {
      for (size_t i = 0; i < *n; ++i) buf[i] = std::byte(std::toupper(std::to_integer<unsigned char>(buf[i])));
    }
    co_return n;
  }

 private:
  std::unique_ptr<net::Stream> s_;
};

std::unique_ptr<CountingStream> Counted(std::unique_ptr<net::Stream> s, bool kernel = true) {
  return std::make_unique<CountingStream>(std::move(s), kernel);
}

// Two connections whose engine ends are relayed into each other through
// counting wrappers; pa and pb are the plain sockets at their far ends.
struct CountedRelay {
  // `kernel` false: the sockets are hidden and the bytes are copied.
  explicit CountedRelay(bool kernel = true) {
    auto [sa, fa] = Pair(l);
    auto [sb, fb] = Pair(l);
    pa = fa;
    pb = fb;
    a = Counted(std::move(sa), kernel);
    b = Counted(std::move(sb), kernel);
    done = asio::co_spawn(net::Runtime::Process().Executor(), CopyBidirectional(*a, *b, 0s), asio::use_future);
  }
  // Closing the far ends ends the copy before the streams go.
  ~CountedRelay() {
    for (int fd : {pa, pb}) {
      if (fd >= 0) ::close(fd);
    }
    if (done.valid()) done.wait_for(5s);
  }
  int UserSpaceReads() const { return a->reads + b->reads; }

  Listener l;
  int pa = -1, pb = -1;
  std::unique_ptr<CountingStream> a, b;
  std::future<std::pair<CopyStats, std::optional<core::Err>>> done;
};

unsigned char PatternAt(uint64_t i, unsigned seed) {
  return static_cast<unsigned char>((i * 131 + seed + (i >> 12)) & 0xff);
}

// Sends `total` pattern bytes on a blocking socket, then ends its writing;
// `progress` (when given) follows the bytes sent so far.
void SendPattern(int fd, uint64_t total, unsigned seed, std::atomic<uint64_t>* progress) {
  std::vector<unsigned char> buf(48 << 10);
  for (uint64_t sent = 0; sent < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
    for (size_t i = 0; i < n; ++i) buf[i] = PatternAt(sent + i, seed);
    ssize_t k = ::send(fd, buf.data(), n, MSG_NOSIGNAL);
    if (k <= 0) return;
    sent += static_cast<uint64_t>(k);
    if (progress) *progress = sent;
  }
  ::shutdown(fd, SHUT_WR);
}

// Receives the pattern, checking every byte against its place in it.
struct PatternReader {
  explicit PatternReader(unsigned s) : seed(s) {}
  // Reads until `limit` bytes arrived in all; false when the stream ended
  // (or the socket's receive timeout passed) first.
  bool ReadTo(int fd, uint64_t limit) {
    std::vector<unsigned char> buf(64 << 10);
    while (got < limit) {
      ssize_t n = ::recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - got)), 0);
      if (n <= 0) return false;
      for (ssize_t i = 0; i < n; ++i) intact = intact && buf[i] == PatternAt(got + i, seed);
      got += static_cast<uint64_t>(n);
    }
    return true;
  }
  unsigned seed;
  uint64_t got = 0;
  bool intact = true;
};

// Reads to the end of the stream: the bytes that arrived and whether every
// one of them was the pattern's.
std::pair<uint64_t, bool> ReceivePattern(int fd, unsigned seed) {
  PatternReader r(seed);
  r.ReadTo(fd, UINT64_MAX);
  return {r.got, r.intact};
}

int OpenFds() {
  int n = 0;
  for (auto* d = ::opendir("/proc/self/fd"); d;) {
    dirent* e = ::readdir(d);
    if (!e) {
      ::closedir(d);
      break;
    }
    n += e->d_name[0] != '.';
  }
  return n;
}

TEST(CopyBidirectional, KernelSocketsPassEachHalfCloseOn) {
  // Which side ends its writing first; the other direction keeps flowing.
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a ends first" : "b ends first");
    CountedRelay r;
    auto& done = r.done;
    const int first = a_first ? r.pa : r.pb, second = a_first ? r.pb : r.pa;
    ASSERT_EQ(::send(first, "ping", 4, 0), 4);
    EXPECT_EQ(ReadSome(second), "ping");
    ::shutdown(first, SHUT_WR);
    EXPECT_EQ(ReadSome(second), "<eof>") << "the end of one side's data ends the other's input";
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "the copy ended with one direction open";
    ASSERT_EQ(::send(second, "pong!", 5, 0), 5);
    EXPECT_EQ(ReadSome(first), "pong!") << "the other direction still flows";
    ::shutdown(second, SHUT_WR);
    EXPECT_EQ(ReadSome(first), "<eof>");
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto [stats, err] = done.get();
    EXPECT_EQ(stats.up, a_first ? 4u : 5u);
    EXPECT_EQ(stats.down, a_first ? 5u : 4u);
    EXPECT_FALSE(err.has_value()) << err->Message();
    EXPECT_EQ(r.UserSpaceReads(), 0) << "bytes between two sockets went through user space";
  }
}

TEST(CopyBidirectional, TenMegabytesEachWayCountedExactly) {
  constexpr uint64_t kUp = 10'000'000, kDown = 10'000'000 + 7;
  CountedRelay r;
  const int fds_before = OpenFds();
  auto& done = r.done;
  const int pa = r.pa, pb = r.pb;
  std::thread up_sender(SendPattern, pa, kUp, 1u, nullptr);
  std::thread down_sender(SendPattern, pb, kDown, 2u, nullptr);
  auto up_recv = std::async(std::launch::async, ReceivePattern, pb, 1u);
  auto down_recv = std::async(std::launch::async, ReceivePattern, pa, 2u);
  ASSERT_EQ(up_recv.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(down_recv.wait_for(30s), std::future_status::ready);
  up_sender.join();
  down_sender.join();
  auto [up_got, up_intact] = up_recv.get();
  auto [down_got, down_intact] = down_recv.get();
  EXPECT_EQ(up_got, kUp);
  EXPECT_TRUE(up_intact);
  EXPECT_EQ(down_got, kDown);
  EXPECT_TRUE(down_intact);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto [stats, err] = done.get();
  EXPECT_EQ(stats.up, kUp);
  EXPECT_EQ(stats.down, kDown);
  EXPECT_FALSE(err.has_value()) << err->Message();
  EXPECT_EQ(r.UserSpaceReads(), 0);
  // At most one pipe per direction stays, kept for the next flow.
  EXPECT_LE(OpenFds(), fds_before + 4);
}

TEST(CopyBidirectional, PausedReaderStallsTheRelayAndResumesIt) {
  // The receiving program stops reading three times: everything between it
  // and the sender fills up and the relay's moves into its socket wait for
  // room, woken by the socket alone (no timer), whenever it reads again.
  constexpr uint64_t kTotal = 48 << 20;
  CountedRelay r;
  int small = 256 << 10;
  ::setsockopt(r.pb, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // A lost wake-up ends the reads short (and the sender) instead of hanging.
  // The guard is long: a loaded machine can leave either thread unscheduled
  // for seconds, and only a relay that never wakes again must trip it.
  timeval limit{30, 0};
  ::setsockopt(r.pb, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(r.pa, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::atomic<uint64_t> sent{0};
  std::thread sender(SendPattern, r.pa, kTotal, 3u, &sent);
  PatternReader reader(3u);
  for (int pause = 0; pause < 3; ++pause) {
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(sent.load(), kTotal) << "all of it fit in the buffers: the relay never had to wait (pause " << pause
                                   << ", " << reader.got << " read)";
    EXPECT_TRUE(reader.ReadTo(r.pb, reader.got + (4 << 20)))
        << "no bytes after pause " << pause << ": " << reader.got << " read, " << sent.load() << " sent";
  }
  reader.ReadTo(r.pb, UINT64_MAX);
  sender.join();
  EXPECT_EQ(reader.got, kTotal) << sent.load() << " sent";
  EXPECT_TRUE(reader.intact);
  ::shutdown(r.pb, SHUT_WR);
  ASSERT_EQ(r.done.wait_for(5s), std::future_status::ready);
  auto [stats, err] = r.done.get();
  EXPECT_EQ(stats.up, kTotal);
  EXPECT_EQ(stats.down, 0u);
  EXPECT_FALSE(err.has_value()) << err->Message();
  EXPECT_EQ(r.UserSpaceReads(), 0);
}

TEST(CopyBidirectional, CloseWhileBytesMoveEndsItQuietly) {
  // Our own close (as the engine's shutdown does) from another thread while
  // the relay is busy moving bytes between the sockets.
  constexpr uint64_t kEndless = uint64_t{1} << 40;
  CountedRelay r;
  timeval limit{5, 0};
  ::setsockopt(r.pb, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(r.pa, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::thread sender(SendPattern, r.pa, kEndless, 4u, nullptr);
  PatternReader reader(4u);
  ASSERT_TRUE(reader.ReadTo(r.pb, 8 << 20)) << "no bytes moved";
  // The far end keeps reading: the rest arrives intact, then the end.
  auto rest = std::async(std::launch::async, [&reader, fd = r.pb] { return reader.ReadTo(fd, kEndless); });
  r.a->Close();
  const bool ended = r.done.wait_for(5s) == std::future_status::ready;
  EXPECT_FALSE(rest.get());
  EXPECT_TRUE(reader.intact);
  sender.join();
  ASSERT_TRUE(ended) << "the relay went on after its stream was closed";
  auto [stats, err] = r.done.get();
  EXPECT_FALSE(err.has_value()) << "our own close reported as a failure: " << err->Message();
  EXPECT_EQ(stats.up, reader.got) << "bytes counted that never arrived, or arrived uncounted";
}

TEST(CopyBidirectional, ClosingEitherStreamEndsTheRelayInEveryWait) {
  // Our own close of one stream (an owner stopping its connections) while
  // the relay waits in each of its states; the far ends stay open and quiet.
  enum class Wait { kBytesEachWay, kAfterOneDirectionEnded, kRoomToWrite };
  const struct {
    const char* name;
    Wait wait;
  } cases[] = {
      {"both directions wait for bytes", Wait::kBytesEachWay},
      {"a's data ended, b -> a waits for bytes", Wait::kAfterOneDirectionEnded},
      {"a -> b waits for room in b, b -> a for bytes", Wait::kRoomToWrite},
  };
  for (const auto& c : cases) {
    for (bool kernel : {true, false}) {
      for (bool close_a : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {}, closing {}", c.name, kernel ? "spliced" : "copied", close_a ? "a" : "b"));
        CountedRelay r(kernel);
        if (c.wait == Wait::kAfterOneDirectionEnded) {
          ::shutdown(r.pa, SHUT_WR);
          ASSERT_EQ(ReadSome(r.pb), "<eof>");
        } else if (c.wait == Wait::kRoomToWrite) {
          // Until nothing more is taken: b's far end never reads, so every
          // buffer between the sender and it is full.
          std::string chunk(64 << 10, 'f');
          int refused = 0;
          for (int i = 0; i < 4000 && refused < 5; ++i) {
            if (::send(r.pa, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
              refused = 0;
            } else {
              ++refused;
              std::this_thread::sleep_for(50ms);
            }
          }
          ASSERT_EQ(refused, 5) << "the sender was never held back";
        } else {
          std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(r.done.wait_for(0s), std::future_status::timeout) << "ended before the close";
        (close_a ? *r.a : *r.b).Close();
        ASSERT_EQ(r.done.wait_for(3s), std::future_status::ready) << "the relay went on after its stream was closed";
        auto [stats, err] = r.done.get();
        EXPECT_FALSE(err.has_value()) << "our own close reported as a failure: " << err->Message();
      }
    }
  }
}

TEST(CopyBidirectional, PeerResetMidStreamEndsBoth) {
  // A reset by the side that sends (its socket is read from) or by the
  // side that receives (its socket is written to) while bytes flow a -> b.
  for (bool sender_resets : {true, false}) {
    SCOPED_TRACE(sender_resets ? "sender resets" : "receiver resets");
    CountedRelay r;
    auto& done = r.done;
    const int pa = r.pa, pb = r.pb;
    std::string chunk(1 << 20, 'z');
    ASSERT_EQ(::send(pa, chunk.data(), chunk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunk.size()));
    std::vector<char> buf(64 << 10);
    ASSERT_GT(::recv(pb, buf.data(), buf.size(), 0), 0) << "nothing arrived before the reset";
    const int resetting = sender_resets ? pa : pb, other = sender_resets ? pb : pa;
    linger lg{1, 0};
    ::setsockopt(resetting, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    std::thread more;
    if (!sender_resets) {
      // Unread bytes make the close a reset; more keep coming to it.
      more = std::thread([fd = pa, &chunk] { (void)::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL); });
    }
    ::close(resetting);
    (sender_resets ? r.pa : r.pb) = -1;
    auto ended = done.wait_for(5s);
    if (more.joinable()) more.join();
    ASSERT_EQ(ended, std::future_status::ready);
    auto [stats, err] = done.get();
    ASSERT_TRUE(err.has_value()) << "a reset reported as a clean end";
    EXPECT_TRUE(core::IsErrno(*err, ECONNRESET) || core::IsErrno(*err, EPIPE)) << err->Message();
    EXPECT_GT(stats.up, 0u);
    // The other side learns it through its own connection's end.
    ::shutdown(other, SHUT_WR);
    pollfd p{other, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    for (ssize_t n; (n = ::recv(other, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
    }
    EXPECT_LE(::recv(other, buf.data(), buf.size(), MSG_DONTWAIT), 0) << "the other side's connection stayed open";
    EXPECT_EQ(r.UserSpaceReads(), 0);
  }
}

TEST(CopyBidirectional, StreamsThatAreNotSocketsAreCopied) {
  Listener l;
  auto [sa, pa] = Pair(l);
  auto [sb, pb] = Pair(l);
  // Read-ahead from a handshake is handed out before the rest of the flow;
  // a rewriting stream's bytes arrive rewritten.
  auto buffered = std::make_unique<BufferedStream>(std::move(sa));
  ASSERT_EQ(::send(pa, "head:", 5, 0), 5);
  ASSERT_TRUE(Await(buffered->Peek()).has_value());
  EXPECT_EQ(buffered->KernelSocket(), nullptr) << "a socket offered while bytes are held ahead";
  auto a = Counted(std::move(buffered));
  auto b = std::make_unique<UpperCaseStream>(std::move(sb));
  auto done = asio::co_spawn(net::Runtime::Process().Executor(), CopyBidirectional(*a, *b, 0s), asio::use_future);
  EXPECT_EQ(ReadSome(pb), "head:");
  ASSERT_EQ(::send(pa, "tail", 4, 0), 4);
  EXPECT_EQ(ReadSome(pb), "tail");
  ::shutdown(pa, SHUT_WR);
  EXPECT_EQ(ReadSome(pb), "<eof>");
  ASSERT_EQ(::send(pb, "quiet words", 11, 0), 11);
  std::string back;
  while (back.size() < 11) {
    auto more = ReadSome(pa);
    if (more.starts_with("<")) break;
    back += more;
  }
  EXPECT_EQ(back, "QUIET WORDS") << "the rewriting stream was bypassed";
  ::shutdown(pb, SHUT_WR);
  EXPECT_EQ(ReadSome(pa), "<eof>");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto [stats, err] = done.get();
  EXPECT_EQ(stats.up, 9u);
  EXPECT_EQ(stats.down, 11u);
  EXPECT_FALSE(err.has_value()) << err->Message();
  EXPECT_GE(a->reads, 2) << "the read-ahead and the rest came through user space";
  ::close(pa);
  ::close(pb);
}

TEST(BufferedStream, PeekAndExactReadsKeepTheRest) {
  Listener l;
  auto [s, peer] = Pair(l);
  BufferedStream b(std::move(s));
  ASSERT_EQ(::send(peer,
                   "\x05"
                   "abcdef",
                   7, 0),
            7);
  auto first = Await(b.Peek());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::byte{5});
  std::array<std::byte, 3> three;
  ASSERT_TRUE(Await(b.ReadFull(three)).has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(three.data()), 3),
            "\x05"
            "ab");
  std::array<std::byte, 16> rest;
  auto n = Await(b.ReadSome(rest));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest.data()), *n), "cdef");
  ::shutdown(peer, SHUT_WR);
  std::array<std::byte, 4> more;
  auto eof = Await(b.ReadFull(more));
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(eof.error().Is(UnexpectedEOF()));
  ::close(peer);
}

TEST(HappyDial, FallsBackAcrossAddressesAndKeepsTheFirstError) {
  Listener l;
  net::Dialer d(net::Runtime::Process().Executor());
  // ::1 refuses at once (nothing listens there), 127.0.0.1 accepts.
  std::vector<core::IPAddr> both = {*core::IPAddr::Parse("::1"), *core::IPAddr::Parse("127.0.0.1")};
  auto s = Await(detail::HappyDial(core::Background(), d, both, l.Port()));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ((*s)->RemoteAddr(), l.Addr());
  int peer = l.Accept();
  EXPECT_GE(peer, 0);
  ::close(peer);

  uint16_t closed = 0;
  {
    Listener gone;
    closed = gone.Port();
  }
  auto refused = Await(detail::HappyDial(core::Background(), d, both, closed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(core::IsErrno(refused.error(), ECONNREFUSED)) << refused.error().Message();
  EXPECT_EQ(refused.error().Message(), fmt::format("dial tcp [::1]:{}: connect: connection refused", closed));
}

std::unique_ptr<Instance> Build(const std::string& json) {
  auto o = DecodeOptions(json, Registry::Default());
  EXPECT_TRUE(o.has_value()) << o.error().Message();
  auto inst = Instance::New(std::move(*o), Registry::Default());
  EXPECT_TRUE(inst.has_value()) << inst.error().Message();
  EXPECT_TRUE((*inst)->Start().has_value());
  return std::move(*inst);
}

TEST(SocksOutbound, ConnectTimeoutCoversTheHandshake) {
  Listener silent;  // accepts (through the backlog) and never answers
  auto inst = Build(fmt::format(R"({{"outbounds":[{{"type":"socks","tag":"s","server":"127.0.0.1","server_port":{},
      "connect_timeout":"300ms"}}]}})",
                                silent.Port()));
  Metadata md;
  Socksaddr dest = *Socksaddr::Parse("example.test:443");
  auto t0 = std::chrono::steady_clock::now();
  auto r = Await(inst->FindOutbound("s")->DialContext(core::Background(), md, dest));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::DeadlineExceeded())) << r.error().Message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 20s) << "the server never answers: only the time-out ends the dial";
  int peer = silent.Accept();
  ASSERT_GE(peer, 0);
  // The greeting was sent before the server stayed silent.
  EXPECT_EQ(ReadSome(peer, 500ms).substr(0, 3), std::string("\x05\x01\x00", 3));
  ::close(peer);
}

TEST(SocksOutbound, RefusalKeepsTheReplyCodeAndSendsNamesAsNames) {
  Listener server;
  auto inst = Build(fmt::format(R"({{"outbounds":[{{"type":"socks","tag":"s","server":"127.0.0.1","server_port":{},
      "username":"u","password":"p"}}]}})",
                                server.Port()));
  std::thread peer([&] {
    int fd = server.Accept();
    std::string got = ReadSome(fd);  // 05 02 00 02
    EXPECT_EQ(got, std::string("\x05\x02\x00\x02", 4));
    ::send(fd, "\x05\x02", 2, 0);
    EXPECT_EQ(ReadSome(fd), std::string("\x01\x01u\x01p", 5));
    ::send(fd, "\x01\x00", 2, 0);
    EXPECT_EQ(ReadSome(fd), std::string("\x05\x01\x00\x03\x0c"
                                        "example.test\x01\xbb",
                                        19));
    ::send(fd, "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10, 0);
    ::close(fd);
  });
  Metadata md;
  auto r = Await(inst->FindOutbound("s")->DialContext(core::Background(), md, *Socksaddr::Parse("example.test:443")));
  peer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "socks5: request rejected, code=4");
  ASSERT_NE(r.error().Find<SocksReply>(), nullptr);
  EXPECT_EQ(r.error().Find<SocksReply>()->code, 4);
}

TEST(BlockOutbound, RefusesWithPermissionDenied) {
  auto inst = Build(R"({"outbounds":[{"type":"block","tag":"b"}]})");
  Metadata md;
  auto r = Await(inst->FindOutbound("b")->DialContext(core::Background(), md, *Socksaddr::Parse("1.2.3.4:80")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(PermissionDenied()));
  EXPECT_TRUE(core::IsErrno(r.error(), EPERM));
}

TEST(DirectOutbound, ResolvesNamesThroughTheEngineAndKeepsErrno) {
  Listener l;
  auto inst = Build(R"({"outbounds":[{"type":"direct","tag":"d","connect_timeout":"2s"}]})");
  Metadata md;
  auto ok = Await(inst->FindOutbound("d")->DialContext(core::Background(), md,
                                                       *Socksaddr::Parse(fmt::format("localhost:{}", l.Port()))));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  int peer = l.Accept();
  ::close(peer);
  auto missing =
      Await(inst->FindOutbound("d")->DialContext(core::Background(), md, *Socksaddr::Parse("no-such-name.invalid:80")));
  ASSERT_FALSE(missing.has_value());
  const auto* dns = missing.error().Find<DNSError>();
  ASSERT_NE(dns, nullptr) << missing.error().Message();
  EXPECT_EQ(dns->rcode, 3);
  EXPECT_EQ(missing.error().Message(), "dial tcp no-such-name.invalid:80: lookup no-such-name.invalid: NXDOMAIN");
}

}  // namespace
}  // namespace zanthera::engine
