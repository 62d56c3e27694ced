#pragma once
// Whether something accepts TCP connections at an IPv4 address, asked with
// one non-blocking connect and a bounded wait; the connection is closed at
// once.
//
//   if (tcpAccepts("127.0.0.1", 8080, 2s)) ...

#include <chrono>
#include <cstdint>
#include <string>

namespace zanthera::cmd {

// True when a connection to `ipv4`:`port` completes within `limit`; false
// for a refusal, a bad address, a failure of the socket calls or the limit.
// Blocks up to `limit`. Thread-safe.
bool tcpAccepts(const std::string& ipv4, uint16_t port, std::chrono::milliseconds limit);

}  // namespace zanthera::cmd
