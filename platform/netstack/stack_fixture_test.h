#pragma once
// Small helpers shared by the stack's tests.

#include <cerrno>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/os_error.h"
#include "platform/netstack/netstack.h"

namespace zanthera::netstack::testsupport {

inline core::IPAddr Addr(const char* s) { return *core::IPAddr::Parse(s); }

inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Dials `to`, retrying for a few seconds while it refuses (its program is
// still starting); any other failure is reported at once.
inline std::unique_ptr<TCPConn> DialRetrying(Stack& stack, const Endpoint& to) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 100; ++i) {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 5s);
    auto c = stack.DialTCP(ctx, to);
    cancel();
    if (c) return std::move(*c);
    if (!core::IsErrno(c.error(), ECONNREFUSED)) {
      ADD_FAILURE() << c.error().Message();
      return nullptr;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "nothing listened on " << to.String();
  return nullptr;
}

}  // namespace zanthera::netstack::testsupport
