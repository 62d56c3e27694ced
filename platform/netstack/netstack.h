#pragma once
// A userspace TCP/IP stack (lwIP) over a packet device: the stack's own
// network interface with one address, whose link is an in-memory queue of
// outbound IP packets and an injection point for inbound ones. Connections
// opened through it never touch the host's network stack.
//
//   ZA_ASSIGN_OR_RETURN(auto stack, netstack::Stack::Open({.address = addr, .mtu = 1420}));
//   // the packet device side (a WireGuard device's TUN):
//   auto n = stack->ReadPacket(ctx, buf);          // next packet the stack sends
//   stack->InjectPacket(packet);                    // a packet that arrived
//   // the connection side:
//   ZA_ASSIGN_OR_RETURN(auto conn, stack->DialTCP(ctx, {peer_ip, 8080}));
//   ZA_RETURN_IF_ERROR(conn->Write(ctx, bytes));
//   auto got = conn->Read(ctx, buf);                // 0: the peer ended its stream
//
// The stack runs on one thread of its own (lwIP's, started once per process
// and never torn down): protocol work, timers and the callbacks that move
// data into the handles below all happen there and never block. Blocking
// calls (Read, Write, Accept, ReadPacket, DialTCP) wait on their context and
// end promptly on Close with core::NetClosed(); their non-blocking forms
// (Try...) return WouldBlock() instead, and SetNotify tells when to retry,
// which is how an event loop drives a handle without a thread of its own.
//
// One stack per process may be open at a time; Close removes its interface
// and a new one may then be opened. The interface takes part in nothing but
// its own flows: no router solicitation, address autoconfiguration,
// duplicate-address probes or multicast reports leave it, and inbound
// packets not addressed to its address are dropped (never forwarded).
//
// Thread-safety: the Stack and every handle may be used from any threads;
// one reader and one writer at a time per handle, and one ReadPacket caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/err.h"
#include "core/ip.h"

namespace zanthera::netstack {

// An address and port inside the stack.
struct Endpoint {
  core::IPAddr addr;
  uint16_t port = 0;

  // "ip:port", "[v6]:port".
  std::string String() const;
  bool operator==(const Endpoint&) const = default;
};

// "operation would block": a Try... call found nothing to do yet.
const core::Err& WouldBlock();

// Runs on the stack's thread whenever a handle may have become readable,
// writable or closed. It must not block and must not call back into the
// stack; typically it posts a retry to an event loop.
using Notify = std::function<void()>;

class Stack;

class TCPConn {
 public:
  ~TCPConn();  // Close
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // At least one byte into `buf` (not empty); 0 once the peer ended its
  // stream. Fails with ctx's error, core::NetClosed() after Close, or
  // ECONNRESET/ECONNABORTED when the connection broke.
  [[nodiscard]] core::Result<size_t> Read(const core::Context& ctx, std::span<std::byte> buf);
  [[nodiscard]] core::Result<size_t> TryRead(std::span<std::byte> buf);

  // All of `data`, waiting for room in the send buffer. After CloseWrite:
  // EPIPE. A write ended by ctx may have sent part of the data.
  [[nodiscard]] core::Result<void> Write(const core::Context& ctx, std::span<const std::byte> data);
  // As much as fits now (at least one byte), or WouldBlock().
  [[nodiscard]] core::Result<size_t> TryWrite(std::span<const std::byte> data);

  // Sends our FIN; reading goes on.
  [[nodiscard]] core::Result<void> CloseWrite();
  // Ends the connection (FIN, or a reset when that is not possible) and
  // wakes pending calls. Idempotent.
  void Close();

  void SetNotify(Notify notify);
  Endpoint Local() const;
  Endpoint Remote() const;

  struct State;

 private:
  friend class Stack;
  friend class TCPListener;
  explicit TCPConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class TCPListener {
 public:
  ~TCPListener();  // Close
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // The next connection. Fails with ctx's error or core::NetClosed().
  [[nodiscard]] core::Result<std::unique_ptr<TCPConn>> Accept(const core::Context& ctx);
  [[nodiscard]] core::Result<std::unique_ptr<TCPConn>> TryAccept();
  // Stops listening, resets connections not yet accepted and wakes a
  // pending Accept. Idempotent.
  void Close();
  void SetNotify(Notify notify);
  Endpoint Local() const;

  struct State;

 private:
  friend class Stack;
  explicit TCPListener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// One datagram read.
struct Received {
  size_t n = 0;            // bytes placed in the buffer
  Endpoint from;           // the sender
  bool truncated = false;  // it was longer than the buffer; the rest is lost
};

class UDPConn {
 public:
  ~UDPConn();  // Close
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // One datagram (cut to `buf`'s size) and its sender. Fails with ctx's
  // error or core::NetClosed().
  [[nodiscard]] core::Result<Received> ReadFrom(const core::Context& ctx, std::span<std::byte> buf);
  [[nodiscard]] core::Result<Received> TryReadFrom(std::span<std::byte> buf);
  // One datagram to `to` (a connected endpoint sends only to its peer: any
  // other `to` fails with EISCONN; multicast and broadcast fail with
  // ENETUNREACH).
  [[nodiscard]] core::Result<void> WriteTo(std::span<const std::byte> data, const Endpoint& to);
  // One datagram to the connected peer (EDESTADDRREQ when not connected).
  [[nodiscard]] core::Result<void> Write(std::span<const std::byte> data);
  void Close();
  void SetNotify(Notify notify);
  Endpoint Local() const;
  // The connected peer; an invalid address when not connected.
  Endpoint Remote() const;

  struct State;

 private:
  friend class Stack;
  explicit UDPConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

struct StackOptions {
  core::IPAddr address;  // the interface's one address (IPv4 /32 or IPv6 /128)
  int mtu = 1420;        // of the interface; 1280 to 65535
  size_t queue = 256;    // outbound packets held for ReadPacket; more are dropped
};

class Stack {
 public:
  // Creates the interface with `opts.address`, up, with routes 0.0.0.0/0
  // and ::/0 through it. Failures: "netstack: invalid address",
  // "netstack: mtu %d is out of range (1280 to 65535)", "netstack: a stack is already open in
  // this process", "netstack: add interface: <why>".
  [[nodiscard]] static core::Result<std::unique_ptr<Stack>> Open(const StackOptions& opts);
  ~Stack();  // Close
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // --- the packet device ---

  // Copies the next outbound packet (IP header onward) into `buf` and
  // returns its length; a packet longer than `buf` is cut. Waits for one.
  // Fails with ctx's error or, after Close, core::NetClosed().
  [[nodiscard]] core::Result<size_t> ReadPacket(const core::Context& ctx, std::span<uint8_t> buf);
  [[nodiscard]] core::Result<size_t> TryReadPacket(std::span<uint8_t> buf);
  // Called (on the stack's thread) when an outbound packet was queued.
  void SetPacketNotify(Notify notify);
  // Hands an arriving packet to the stack. False when it was dropped: not
  // IPv4 or IPv6, not addressed to the interface, malformed, or the stack
  // is closed or overloaded.
  bool InjectPacket(std::span<const uint8_t> packet);

  // --- connections ---

  // Connects from the interface's address and a port the stack picks.
  // Fails with ctx's error, ECONNREFUSED, EAFNOSUPPORT (a destination of the
  // other family), ENETUNREACH (multicast, broadcast or unspecified), or
  // core::NetClosed().
  [[nodiscard]] core::Result<std::unique_ptr<TCPConn>> DialTCP(const core::Context& ctx, const Endpoint& to);
  // Listens on the interface's address. Fails with EADDRINUSE and the like.
  [[nodiscard]] core::Result<std::unique_ptr<TCPListener>> ListenTCP(uint16_t port);
  // A UDP endpoint on a port the stack picks, connected to `to`.
  [[nodiscard]] core::Result<std::unique_ptr<UDPConn>> DialUDP(const Endpoint& to);
  // An unconnected UDP endpoint on `port` (0: the stack picks).
  [[nodiscard]] core::Result<std::unique_ptr<UDPConn>> ListenUDP(uint16_t port = 0);

  const core::IPAddr& Address() const;
  int MTU() const;
  // Packets dropped because the outbound queue was full.
  uint64_t DroppedOutbound() const;

  // Removes the interface; connections break, pending calls end with
  // core::NetClosed(). Idempotent. Not from a Notify (it waits for the
  // stack's thread).
  void Close();

  struct State;

 private:
  explicit Stack(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace zanthera::netstack
