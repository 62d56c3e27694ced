// netstack_bench: bulk TCP through the userspace stack against the same
// transfer from a kernel socket, in one run (needs root).
//
//   ns S (socat sink on :5001, source on :5002), address 10.79.0.1 on a TUN
//   stack case:  lwIP (10.79.0.2) <-pump-> TUN in S
//   kernel case: kernel socket in ns C (10.79.0.2 on a TUN) <-pump-> TUN in S
//
// Both cases move every packet through one userspace pump between two
// packet devices, so the difference is the TCP/IP stack. Prints Mbit/s for
// each direction and the stack's share of the kernel's.
//
// Usage: netstack_bench [SECONDS per transfer, default 5]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/process.h"
#include "platform/netstack/netstack.h"
#include "platform/wireguard/tun.h"
#include "testing/netns/netns.h"

namespace {

using namespace zanthera;
using namespace std::chrono_literals;
namespace wg = platform::wireguard;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "netstack_bench: %s\n", what.c_str());
  std::exit(1);
}

// Takes the result by value so that what it holds can be moved out, which lets it hand on
// move-only values such as the process handles in Peers. A failure ends the program, with `what`
// in front of the error's message.
template <class T>
T Must(core::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

// A TUN device moved into `ns` with `cidr`, up.
std::shared_ptr<wg::Tun> TunIn(const netns::Namespace& ns, const std::string& name, const std::string& cidr) {
  // 1420 is also the MTU the lwIP stack is opened with in main, so both cases work under the same
  // packet size limit.
  auto tun = Must(wg::CreateLinuxTun(name, 1420), "create tun");
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
  Must(core::RunCommand(ctx, core::Command{.argv = {"ip", "link", "set", name, "netns", ns.Name()}}), "move tun");
  cancel();
  // The address and the up state are set after the move because Linux drops both when an interface
  // changes namespace. The open TUN descriptor keeps working from this process, which is how the
  // pumps reach devices in other namespaces.
  Must(ns.Run({"ip", "addr", "add", cidr, "dev", name}), "address tun");
  Must(ns.Run({"ip", "link", "set", name, "up"}), "tun up");
  return tun;
}

// Copies packets from one device to another until `stop`.
template <class Read, class Write>
std::thread Copier(std::atomic<bool>& stop, Read read, Write write) {
  // `stop` is held by reference, as are main's devices inside the two callables, so the thread
  // must be joined before any of them goes out of scope.
  return std::thread([&stop, read, write] {
    std::vector<uint8_t> buf(65536);
    // The flag is looked at only between packets. A thread waiting in read() needs that read to
    // end as well, so main also cancels the context or closes the device.
    while (!stop) {
      auto n = read(std::span(buf));
      if (!n) return;
      // A count of 0 means there is nothing to pass on and the loop continues; only an error ends
      // the thread.
      if (*n > 0) write(std::span<const uint8_t>(buf.data(), *n));
    }
  });
}

core::Result<size_t> TunRead(wg::Tun& t, std::span<uint8_t> buf) {
  // The device reads in batches, so one buffer and one size form a batch of one. A packet count
  // other than 1 is reported as 0 bytes, which Copier skips.
  size_t size = 0;
  auto n = t.Read(std::span(&buf, 1), std::span(&size, 1), 0);
  if (!n) return core::Fail(n.error());
  return *n == 1 ? size : 0;
}

// A failed write simply loses the packet, as a real link might, and TCP sends it again.
void TunWrite(wg::Tun& t, std::span<const uint8_t> pkt) { (void)t.Write(std::span(&pkt, 1), 0); }

// What one transfer direction measures: bytes moved in the time taken.
struct Conn {
  std::function<core::Result<size_t>(std::span<std::byte>)> read;
  // Success must mean that the whole span was taken, since Upload adds the full buffer size after
  // each call.
  std::function<core::Result<void>(std::span<const std::byte>)> write;
};

double Upload(Conn c, std::chrono::seconds secs) {
  std::vector<std::byte> buf(64 << 10, std::byte{0x5a});
  uint64_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < secs) {
    if (!c.write(buf)) break;
    // Bytes count once the connection has accepted them, not when the sink has read them.
    sent += buf.size();
  }
  // The time really taken is used, not `secs`, because the last write may run past the end. For
  // example, 625,000,000 bytes in 5 s give 1000 Mbit/s.
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return sent * 8.0 / s / 1e6;
}

double Download(Conn c, std::chrono::seconds secs) {
  std::vector<std::byte> buf(64 << 10);
  uint64_t got = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < secs) {
    auto n = c.read(buf);
    // An error or the end of the stream stops the loop early, and the rate is then taken over the
    // shorter time. A read may fill only part of the buffer, so its own count is added.
    if (!n || *n == 0) break;
    got += *n;
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return got * 8.0 / s / 1e6;
}

// A kernel TCP socket created inside `ns`, connected to ip:port.
int KernelDial(const netns::Namespace& ns, const char* ip, uint16_t port) {
  int fd = -1;
  // setns changes the network namespace of the calling thread alone, so a short-lived thread
  // enters `ns` and main's thread stays where it was. A socket keeps the namespace it was created
  // in, so the descriptor still works after the join.
  std::thread t([&] {
    const std::string path = "/run/netns/" + ns.Name();
    int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    // socat may not be listening yet, so refused connections are tried again, with about 5 s of
    // pauses in total.
    for (int i = 0; i < 100 && fd < 0; ++i) {
      // Each attempt gets a new socket, as the state of one whose connect failed is unspecified.
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, ip, &a.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd = s;
      } else {
        ::close(s);
        std::this_thread::sleep_for(50ms);
      }
    }
  });
  t.join();
  if (fd < 0) Die("kernel dial failed");
  return fd;
}

// The closures copy the descriptor number but do not own it; main closes it after the transfer.
Conn KernelConn(int fd) {
  return Conn{.read = [fd](std::span<std::byte> b) -> core::Result<size_t> {
                const ssize_t n = ::read(fd, b.data(), b.size());
                if (n < 0) return core::Fail("read");
                return static_cast<size_t>(n);
              },
              .write = [fd](std::span<const std::byte> b) -> core::Result<void> {
                // write() may take only part of the data: if 40,000 of 65,536 bytes go, the loop
                // continues with the other 25,536.
                while (!b.empty()) {
                  const ssize_t n = ::write(fd, b.data(), b.size());
                  if (n <= 0) return core::Fail("write");
                  b = b.subspan(static_cast<size_t>(n));
                }
                return core::Ok();
              }};
}

// Holds only a reference, so the connection must outlive the returned Conn.
Conn StackConn(netstack::TCPConn& c) {
  return Conn{.read = [&c](std::span<std::byte> b) { return c.Read(core::Background(), b); },
              .write = [&c](std::span<const std::byte> b) { return c.Write(core::Background(), b); }};
}

// The peer programs in `srv`: a sink on 5001 and a source on 5002.
std::vector<std::unique_ptr<netns::Process>> Peers(const netns::Namespace& srv, const std::string& tag) {
  // Without the fork option each socat serves a single connection and then exits, so every case
  // starts its own pair and uses each port for one transfer.
  std::vector<std::unique_ptr<netns::Process>> out;
  out.push_back(Must(srv.Start({"socat", "-u", "-b", "131072", "TCP-LISTEN:5001,reuseaddr", "OPEN:/dev/null"},
                               "/tmp/netstack-bench-sink-" + tag + ".log"),
                     "start sink"));
  out.push_back(Must(srv.Start({"socat", "-u", "-b", "131072", "OPEN:/dev/zero", "TCP-LISTEN:5002,reuseaddr"},
                               "/tmp/netstack-bench-source-" + tag + ".log"),
                     "start source"));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds secs(argc > 1 ? std::atoi(argv[1]) : 5);
  if (!netns::HaveRoot()) Die("needs root");

  double stack_up = 0, stack_down = 0, kernel_up = 0, kernel_down = 0;
  {
    auto srv = Must(netns::Namespace::Create(), "namespace");
    auto tun = TunIn(*srv, "zanb0", "10.79.0.1/24");
    auto stack = Must(netstack::Stack::Open({.address = *core::IPAddr::Parse("10.79.0.2"), .mtu = 1420}), "stack");
    std::atomic<bool> stop{false};
    auto [ctx, cancel] = core::WithCancel(core::Background());
    // One thread per direction: this one takes what lwIP sends and writes it to the TUN, where the
    // kernel in `srv` receives it; `in` carries the replies back.
    auto out = Copier(
        stop, [&](std::span<uint8_t> b) { return stack->ReadPacket(ctx, b); },
        [&](std::span<const uint8_t> p) { TunWrite(*tun, p); });
    auto in = Copier(
        stop, [&](std::span<uint8_t> b) { return TunRead(*tun, b); },
        [&](std::span<const uint8_t> p) { stack->InjectPacket(p); });
    auto peers = Peers(*srv, "stack");
    auto dial = [&](uint16_t port) {
      for (int i = 0; i < 100; ++i) {
        auto [dctx, dcancel] = core::WithTimeout(core::Background(), 5s);
        auto c = stack->DialTCP(dctx, {*core::IPAddr::Parse("10.79.0.1"), port});
        dcancel();
        if (c) return std::move(*c);
        std::this_thread::sleep_for(50ms);
      }
      Die("stack dial failed");
    };
    auto up = dial(5001);
    stack_up = Upload(StackConn(*up), secs);
    up->Close();
    auto down = dial(5002);
    stack_down = Download(StackConn(*down), secs);
    down->Close();
    // The flag is set first, so that a copier whose read returns does not start another. cancel()
    // is for the one in ReadPacket, closing the TUN for the one in TunRead.
    stop = true;
    cancel();
    (void)tun->Close();
    out.join();
    in.join();
    // Closed after both joins, because both copiers call into the stack.
    stack->Close();
  }
  {
    auto srv = Must(netns::Namespace::Create(), "namespace");
    // The client needs a namespace of its own: if both addresses were in one, the kernel would
    // deliver the traffic locally and bypass the TUNs.
    auto cli = Must(netns::Namespace::Create(), "namespace");
    auto tun_s = TunIn(*srv, "zanb1", "10.79.0.1/24");
    auto tun_c = TunIn(*cli, "zanb2", "10.79.0.2/24");
    std::atomic<bool> stop{false};
    auto a = Copier(
        stop, [&](std::span<uint8_t> b) { return TunRead(*tun_c, b); },
        [&](std::span<const uint8_t> p) { TunWrite(*tun_s, p); });
    auto b = Copier(
        stop, [&](std::span<uint8_t> buf) { return TunRead(*tun_s, buf); },
        [&](std::span<const uint8_t> p) { TunWrite(*tun_c, p); });
    auto peers = Peers(*srv, "kernel");
    int up = KernelDial(*cli, "10.79.0.1", 5001);
    kernel_up = Upload(KernelConn(up), secs);
    ::close(up);
    int down = KernelDial(*cli, "10.79.0.1", 5002);
    kernel_down = Download(KernelConn(down), secs);
    ::close(down);
    // Both copiers here read from TUNs, so both devices are closed and no context is needed.
    stop = true;
    (void)tun_s->Close();
    (void)tun_c->Close();
    a.join();
    b.join();
  }
  // The ratio is the stack's rate over the kernel's: 600 against 800 Mbit/s prints 0.75. A kernel
  // rate of 0 prints 0.00 instead of dividing by zero.
  std::printf("upload   stack %8.1f Mbit/s   kernel %8.1f Mbit/s   ratio %.2f\n", stack_up, kernel_up,
              kernel_up > 0 ? stack_up / kernel_up : 0);
  std::printf("download stack %8.1f Mbit/s   kernel %8.1f Mbit/s   ratio %.2f\n", stack_down, kernel_down,
              kernel_down > 0 ? stack_down / kernel_down : 0);
  return 0;
}
