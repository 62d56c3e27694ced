// Key material must not outlive its use in memory the program gives back.
// This test program's operator delete looks, while a test watches, into
// every block freed by any thread for the key texts the test names; a block
// that still holds one is a copy nobody wiped (a string that grew, a buffer
// dropped without a wipe). Its operator new hands out zeroed blocks, so what
// a freed block holds was written while it was in use, not left there by an
// earlier owner.

#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/wireguard/device.h"
#include "platform/wireguard/testing/memory_network.h"
#include "platform/wireguard/testing/memory_tun.h"
#include "platform/wireguard/uapi.h"
#include "testing/support/temp_dir.h"

namespace {

// What the hook looks for: fixed storage, never freed, so a thread that
// frees a block while the watch ends reads nothing that goes away.
constexpr size_t kMaxNeedles = 4, kMaxNeedle = 64;
char g_needles[kMaxNeedles][kMaxNeedle];
size_t g_needle_sizes[kMaxNeedles];
std::atomic<size_t> g_watched{0};  // needles in use; 0: not watching
std::atomic<uint64_t> g_found{0};  // freed blocks that held a needle

void LookIntoFreed(void* p) noexcept {
  const size_t n = g_watched.load(std::memory_order_acquire);
  if (n == 0 || p == nullptr) return;
  const std::string_view block(static_cast<const char*>(p), ::malloc_usable_size(p));
  for (size_t i = 0; i < n; ++i)
    if (block.find(std::string_view(g_needles[i], g_needle_sizes[i])) != std::string_view::npos) {
      g_found.fetch_add(1, std::memory_order_relaxed);
      return;
    }
}

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, ::malloc_usable_size(p));
  return p;
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept {
  LookIntoFreed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  LookIntoFreed(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  LookIntoFreed(p);
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  LookIntoFreed(p);
  std::free(p);
}

namespace zanthera::platform::wireguard {
namespace {

// Watches freed blocks for `needles` while it lives.
class FreedBlockWatch {
 public:
  explicit FreedBlockWatch(std::initializer_list<std::string_view> needles) {
    size_t n = 0;
    for (std::string_view s : needles) {
      if (n == kMaxNeedles || s.size() > kMaxNeedle) std::abort();
      std::memcpy(g_needles[n], s.data(), s.size());
      g_needle_sizes[n++] = s.size();
    }
    g_found = 0;
    g_watched.store(n, std::memory_order_release);
  }
  ~FreedBlockWatch() { g_watched.store(0, std::memory_order_release); }
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;
  uint64_t Found() const { return g_found.load(); }
};

// One request on the control socket at `path`; the reply goes into `reply`,
// which is large enough never to grow.
void Exchange(const std::string& path, const std::string& request, std::string& reply) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  for (size_t off = 0; off < request.size();) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  size_t got = 0;
  for (ssize_t n; got < reply.size() && (n = ::recv(fd, reply.data() + got, reply.size() - got, 0)) > 0;)
    got += static_cast<size_t>(n);
  ::close(fd);
  reply.resize(got);
}

// Set and get of a configuration with keys, the way each reader takes it:
// the program through IpcGet, wg(8) through the control socket. Long
// allowed-IP lists make the longest replies and requests (a set of more
// than one read of the socket).
TEST(FreedKeys, NoUnwipedKeyCopyIsLeftBySetOrGet) {
  const struct { int peers, allowed_ips; } cases[] = {{1, 1}, {1, 3000}, {40, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} peers with {} allowed IPs", c.peers, c.allowed_ips));
    testsupport::TempDir dir;
    auto net = MemoryNetwork::Create();
    auto dev = Device::Create(std::make_shared<MemoryTun>("t", 1420), net->NewBind("t"), Logger{}, {.workers = 1});
    auto server = UAPIServer::Start(dev, dir.Path(), "wgk");
    ASSERT_TRUE(server) << server.error().Message();
    Key priv = GeneratePrivateKey(), psk = GeneratePrivateKey();
    std::string priv_hex = KeyToHex(priv), psk_hex = KeyToHex(psk);
    // Built in place, in room that never grows: no copy of a key is left
    // anywhere but in what the test wipes.
    std::string set;
    set.reserve(1 << 20);
    auto out = std::back_inserter(set);
    fmt::format_to(out, "set=1\nprivate_key={}\n", priv_hex);
    for (int p = 0; p < c.peers; ++p) {
      fmt::format_to(out, "public_key={}\npreshared_key={}\n", KeyToHex(PublicKeyOf(GeneratePrivateKey())), psk_hex);
      for (int i = 0; i < c.allowed_ips; ++i) fmt::format_to(out, "allowed_ip=10.{}.{}.{}/32\n", p, i / 256, i % 256);
    }
    set += "\n";
    std::string reply(4 << 20, '\0');
    {
      FreedBlockWatch watch{priv_hex, psk_hex, std::string_view(reinterpret_cast<const char*>(priv.data()), 32)};
      {
        SCOPED_TRACE("set on the control socket");
        ASSERT_NO_FATAL_FAILURE(Exchange((*server)->Path(), set, reply));
        EXPECT_EQ(reply, "errno=0\n\n");
        EXPECT_EQ(watch.Found(), 0u);
      }
      {
        SCOPED_TRACE("get on the control socket");
        reply.resize(reply.capacity());
        ASSERT_NO_FATAL_FAILURE(Exchange((*server)->Path(), "get=1\n\n", reply));
        // Compared in place: a string built for the comparison would be a copy.
        const std::string_view got(reply);
        EXPECT_TRUE(got.starts_with("private_key=") && got.substr(12, 64) == priv_hex && got.substr(76, 1) == "\n");
        EXPECT_TRUE(reply.ends_with("errno=0\n\n"));
        EXPECT_EQ(watch.Found(), 0u);
      }
      {
        SCOPED_TRACE("get by the program");
        auto text = dev->IpcGet();
        ASSERT_TRUE(text);
        const size_t at = text->find("preshared_key=");
        EXPECT_TRUE(at != std::string::npos &&
                    std::string_view(*text).substr(at + 14, 64) == std::string_view(psk_hex));
        WipeString(*text);
        EXPECT_EQ(watch.Found(), 0u);
      }
      // The test's own copies go wiped, while the watch still looks.
      WipeString(set);
      WipeString(reply);
      WipeString(priv_hex);
      WipeString(psk_hex);
      Wipe(priv);
      EXPECT_EQ(watch.Found(), 0u) << "the watch saw the test's own wiped copies";
    }
    server->reset();
    dev->Close();
  }
}

// The watch sees what it must: a key text in a block freed unwiped.
TEST(FreedKeys, WatchSeesAnUnwipedCopy) {
  const std::string key = KeyToHex(GeneratePrivateKey());
  FreedBlockWatch watch{key};
  { std::string copy = "private_key=" + key + "\n"; }
  EXPECT_GE(watch.Found(), 1u);
}

}  // namespace
}  // namespace zanthera::platform::wireguard
