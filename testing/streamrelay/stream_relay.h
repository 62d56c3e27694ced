#pragma once
// StreamRelay: the far end of a stream carrier in tests. It accepts TCP
// connections that carry stream frames (a 2-byte big-endian length, then the
// packet) and relays each connection to a UDP target: every frame becomes one
// datagram from a UDP socket of that connection's own, every datagram that
// socket receives goes back as one frame. In front of wireguard-go it makes
// a plain WireGuard peer reachable over a plain TCP carrier:
//
//   carrier --TCP frames--> StreamRelay --UDP--> wireguard-go
//
//   auto relay = StreamRelay::Start("127.0.0.1:0", "127.0.0.1:51820");
//   std::string addr = (*relay)->Addr();   // where carriers dial
//   (*relay)->Stop();                      // also closes every connection
//
// Both directions move in batches: the frames of one read (at most 64 KiB)
// leave in one sendmmsg, the datagrams waiting on a connection's socket
// (4 MiB of room, as the kernel allows) return in one stream write.
//
// One thread per connection plus the acceptor, all owned and joined by the
// relay. Thread-safe.

#include <memory>
#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::streamrelay {

class StreamRelay {
 public:
  // Listens on `listen` ("ip:port", port 0: any) and relays to `target`
  // (a numeric "ip:port"). Failure: the socket call's error.
  [[nodiscard]] static core::Result<std::unique_ptr<StreamRelay>> Start(std::string_view listen,
                                                                        std::string_view target);
  ~StreamRelay();  // Stop()
  StreamRelay(const StreamRelay&) = delete;
  StreamRelay& operator=(const StreamRelay&) = delete;

  // The listening address, "ip:port".
  std::string Addr() const;
  // Connections accepted so far.
  int Accepted() const;
  // Closes the listener and every connection, joins the threads.
  // Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit StreamRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zanthera::streamrelay
