// overlay_bench: bulk TCP through the netstack overlay to wireguard-go in a
// namespace, both directions, against the same transfer from a kernel
// socket over a TUN on our own WireGuard device to the same peer, in one
// run (needs root, wireguard-go, wg, socat).
//
//   ns A (this process's sockets)                    ns P
//   veth 192.168.245.1/24  <----------------------> 192.168.245.2/24
//   overlay 10.99.0.2 (in process, UDP bind)         wgp (wireguard-go) 10.99.0.1/24, port 51820
//   zab0 (TUN, our device) 10.99.0.3, kernel socket  socat sink :5001, source :5002
//
// Both cases run the same userspace WireGuard device over the same UDP
// bind to the same peer; the difference is the TCP/IP stack in front of it.
// Prints Mbit/s for each direction and the overlay's share of the kernel's.
//
// Usage: overlay_bench [SECONDS per transfer, default 5]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/process.h"
#include "device/tunnel/applier/netstack_overlay.h"
#include "device/tunnel/applier/wg_control.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"
#include "testing/netns/netns.h"

namespace {

using namespace zanthera;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace wg = platform::wireguard;
namespace zc = zantheraclient;
using Clock = std::chrono::steady_clock;

// Marked noreturn because KernelDial ends in a call to it without a return value. std::exit does
// not unwind the stack, so local objects in main are not destroyed on this path.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "overlay_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the run with `what` as the prefix. It takes the result by value and
// moves the content out, so move-only values such as the unique_ptr from StartPeer pass through.
template <class T>
T Must(core::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
// A result of void has no value to move out, so it needs this overload beside the template.
void Must(core::Result<void> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
}

// Runs a command to completion under a 20 second deadline, so a hung tool fails the run instead of
// blocking it. The context is cancelled only after the command has returned.
core::Result<std::string> Host(std::vector<std::string> argv) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 20s);
  auto out = core::RunCommand(ctx, core::Command{.argv = std::move(argv)});
  cancel();
  return out;
}

// Both key arguments are private keys: `ours` goes in as it is, while `peer` is reduced to its
// public half here. `addr` must be a bare IPv4 address, because "/32" is appended and the parse
// result is dereferenced unchecked.
networkpolicy::WGConfig Config(const wg::Key& ours, const wg::Key& peer, const std::string& addr) {
  networkpolicy::WGConfig cfg;
  cfg.Interface.PrivateKey = wg::KeyToBase64(ours);
  cfg.Interface.Address = *core::IPPrefix::Parse(addr + "/32");
  networkpolicy::WGPeer p;
  p.NodeRef = "node-p";
  p.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(peer));
  // Only the peer's own tunnel address is routed to it, which is all the transfers need.
  p.AllowedIPs = {*core::IPPrefix::Parse("10.99.0.1/32")};
  // Must agree with the veth address of P and the listen-port given to `wg set` in main.
  p.Endpoint = "192.168.245.2:51820";
  cfg.Peers.push_back(p);
  return cfg;
}

// Retries because socat in P may not be listening yet when the first dial goes out. Each of the 50
// attempts has 3 seconds, followed by a 100 ms pause, so a peer that never answers costs at most
// about 155 seconds. The error of the last attempt is what the caller sees.
asio::awaitable<core::Result<zc::OverlayConn>> DialIn(zc::NetstackOverlay* o, uint16_t port) {
  core::Result<zc::OverlayConn> last = core::Fail("not dialled");
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 3s);
    std::string to = "10.99.0.1:" + std::to_string(port);
    auto dialing = o->DialContext(ctx, "tcp", to);
    last = co_await std::move(dialing);
    // Comes after the await, since cancelling the context earlier would cut off the dial that is
    // still using it.
    cancel();
    if (last) co_return last;
    std::this_thread::sleep_for(100ms);
  }
  co_return last;
}

// Writes 64 KiB blocks until the time is up or a write fails, and returns Mbit/s. For example,
// 6.25e9 bytes in 5 s give 6.25e9 * 8 / 5 / 1e6 = 10000.
asio::awaitable<double> StreamUpload(net::Stream* s, std::chrono::seconds secs) {
  std::vector<std::byte> buf(64 << 10, std::byte{0x5a});
  uint64_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < secs) {
    auto w = co_await s->Write(buf);
    if (!w) break;
    // A successful Write is counted as the whole buffer; a failed one adds nothing.
    sent += buf.size();
  }
  // Measured again after the loop, because the last write may end past the deadline. Its bytes are
  // in `sent`, so its time has to be in the divisor too.
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  co_return sent * 8.0 / t / 1e6;
}

// Counterpart of StreamUpload. Reads can be short, so it adds the count returned rather than the
// buffer size, and a count of zero ends the loop as end of stream.
asio::awaitable<double> StreamDownload(net::Stream* s, std::chrono::seconds secs) {
  std::vector<std::byte> buf(64 << 10);
  uint64_t got = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < secs) {
    auto n = co_await s->ReadSome(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  co_return got * 8.0 / t / 1e6;
}

// Makes up to 100 attempts with 50 ms between them. Each attempt opens a new socket, because the
// state of a socket after a failed connect is unspecified.
int KernelDial(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "10.99.0.1", &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    std::this_thread::sleep_for(50ms);
  }
  Die("kernel dial failed");
}

// The socket is blocking, so write waits once the send buffer is full and the loop settles at the
// pace of the connection. Partial writes are counted by what the kernel accepted.
double KernelUpload(int fd, std::chrono::seconds secs) {
  std::vector<char> buf(64 << 10, 0x5a);
  uint64_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < secs) {
    const ssize_t n = ::write(fd, buf.data(), buf.size());
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  return sent * 8.0 / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

// The deadline is checked only between reads, so a read that blocks can run past it; the division
// uses the real elapsed time.
double KernelDownload(int fd, std::chrono::seconds secs) {
  std::vector<char> buf(64 << 10);
  uint64_t got = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < secs) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  return got * 8.0 / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

// Starts a long-running program in the given namespace, with a log file named after `tag`. The
// caller keeps the handle and stops the program at the end of main.
std::unique_ptr<netns::Process> StartPeer(const netns::Namespace& p, std::vector<std::string> argv,
                                          const std::string& tag) {
  return Must(p.Start(std::move(argv), "/tmp/overlay-bench-" + tag + ".log"), "start peer program");
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds secs(argc > 1 ? std::atoi(argv[1]) : 5);
  if (!netns::HaveRoot()) Die("needs root");
  for (const char* tool : {"wireguard-go", "wg", "socat"})
    if (core::LookPath(tool).empty()) Die(std::string("needs ") + tool);
  // wireguard-go's control socket goes to a private /run/wireguard.
  Must(netns::PrivateMounts({"/run/wireguard"}), "private mounts");

  auto a = Must(netns::Namespace::Create(), "namespace");
  auto p = Must(netns::Namespace::Create(), "namespace");
  Must(netns::ConnectVeth(*a, "192.168.245.1/24", *p, "192.168.245.2/24"), "veth");
  // Every socket and TUN device from here on lives in A.
  {
    // setns moves only the calling thread. Threads created later inherit its namespace, so this
    // must run before the runtime and the device are created. CLONE_NEWNET makes the call fail if
    // the descriptor is not a network namespace.
    const int nsfd = ::open(("/run/netns/" + a->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) Die("enter namespace A");
    ::close(nsfd);
  }

  // The overlay and the TUN device get separate keys because wireguard-go tells its peers apart by
  // public key, and both are configured at once.
  const wg::Key peer_key = wg::GeneratePrivateKey(), overlay_key = wg::GeneratePrivateKey(),
                device_key = wg::GeneratePrivateKey();
  auto wggo = StartPeer(*p, {"wireguard-go", "-f", "wgp"}, "wgp");
  // Waits up to 5 seconds for the control socket, since `wg set` cannot reach wireguard-go before
  // it exists.
  for (int i = 0; i < 100 && !std::filesystem::exists("/run/wireguard/wgp.sock"); ++i)
    std::this_thread::sleep_for(50ms);
  const std::string keyfile = "/run/wireguard/wgp.key";
  Must(Host({"sh", "-c", "umask 077; echo " + wg::KeyToBase64(peer_key) + " > " + keyfile}), "key file");
  Must(p->Run({"wg", "set", "wgp", "listen-port", "51820", "private-key", keyfile, "peer",
               wg::KeyToBase64(wg::PublicKeyOf(overlay_key)), "allowed-ips", "10.99.0.2/32", "peer",
               wg::KeyToBase64(wg::PublicKeyOf(device_key)), "allowed-ips", "10.99.0.3/32"}),
       "configure wireguard-go");
  Must(p->Run({"ip", "addr", "add", "10.99.0.1/24", "dev", "wgp"}), "address wgp");
  Must(p->Run({"ip", "link", "set", "wgp", "up"}), "wgp up");
  // `fork` keeps the listener alive after a connection, so the same sink serves the overlay
  // transfer and later the kernel one.
  auto sink =
      StartPeer(*p, {"socat", "-u", "-b", "131072", "TCP-LISTEN:5001,reuseaddr,fork", "OPEN:/dev/null"}, "sink");
  auto source =
      StartPeer(*p, {"socat", "-u", "-b", "131072", "OPEN:/dev/zero", "TCP-LISTEN:5002,reuseaddr,fork"}, "source");

  double overlay_up = 0, overlay_down = 0, kernel_up = 0, kernel_down = 0;
  {
    // Declared first in the block and so destroyed last, after the streams and the overlay that
    // were built on its executor.
    net::Runtime rt(2);
    const auto cfg = Config(overlay_key, peer_key, "10.99.0.2");
    auto overlay = Must(zc::NetstackOverlay::Create(rt.Executor(), &cfg, {}, {}, wg::NewUdpBind()), "overlay");
    // Blocks the main thread until the coroutine finishes, so the transfers run strictly one after
    // another. An exception in the coroutine is rethrown by get().
    auto run = [&](auto body) { return asio::co_spawn(rt.Executor(), std::move(body), asio::use_future).get(); };
    auto up = Must(run(DialIn(overlay.get(), 5001)), "overlay dial sink");
    // `up` keeps ownership of the stream, so it has to outlive this reference. std::get throws if
    // the dial produced another alternative.
    auto& up_stream = *std::get<std::unique_ptr<net::Stream>>(up);
    overlay_up = run(StreamUpload(&up_stream, secs));
    up_stream.Close();
    auto down = Must(run(DialIn(overlay.get(), 5002)), "overlay dial source");
    auto& down_stream = *std::get<std::unique_ptr<net::Stream>>(down);
    overlay_down = run(StreamDownload(&down_stream, secs));
    down_stream.Close();
    // Ends the overlay before the second block starts, so the two cases do not compete for the
    // same peer.
    overlay->Close();
  }
  {
    auto tun = Must(wg::CreateLinuxTun("zab0", 1420), "create tun");
    wg::Logger logger;
    // A string_view need not end in a null byte, hence the explicit length.
    logger.error = [](std::string_view line) { std::fprintf(stderr, "device: %.*s\n", int(line.size()), line.data()); };
    auto dev = wg::Device::Create(tun, wg::NewUdpBind(), std::move(logger));
    const auto cfg = Config(device_key, peer_key, "10.99.0.3");
    // Keys and peer are in place before the device comes up.
    Must(dev->IpcSet(Must(zc::UserspaceUAPIConfig(cfg, {}), "render")), "configure device");
    Must(dev->Up(), "device up");
    Must(a->Run({"ip", "addr", "add", "10.99.0.3/32", "dev", "zab0"}), "address zab0");
    Must(a->Run({"ip", "link", "set", "zab0", "up"}), "zab0 up");
    Must(a->Run({"ip", "route", "add", "10.99.0.0/24", "dev", "zab0"}), "route");
    int up = KernelDial(5001);
    kernel_up = KernelUpload(up, secs);
    ::close(up);
    int down = KernelDial(5002);
    kernel_down = KernelDownload(down, secs);
    ::close(down);
    dev->Close();
  }
  source->Stop();
  sink->Stop();
  wggo->Stop();
  // The ratio is overlay over kernel: 800 against 1000 Mbit/s prints 0.80. A kernel figure of zero
  // prints 0 instead of dividing by it.
  std::printf("upload   overlay %8.1f Mbit/s   kernel over TUN %8.1f Mbit/s   ratio %.2f\n", overlay_up, kernel_up,
              kernel_up > 0 ? overlay_up / kernel_up : 0);
  std::printf("download overlay %8.1f Mbit/s   kernel over TUN %8.1f Mbit/s   ratio %.2f\n", overlay_down, kernel_down,
              kernel_down > 0 ? overlay_down / kernel_down : 0);
  return 0;
}
