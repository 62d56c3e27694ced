#pragma once
// A coroutine parked until a condition of an in-memory stream holds, and
// its resumption, which always goes by its own executor: never inline, under
// the lock that found the condition.
//
//   std::vector<Parked> wake;
//   { std::lock_guard lock(mu); ...; wake.swap(waiting); }
//   ResumeAll(wake);

#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace zanthera::clientengine::httpproxy {

struct Parked {
  boost::asio::any_io_executor ex;
  boost::asio::any_completion_handler<void()> handler;
};

inline void Resume(Parked p) {
  boost::asio::post(p.ex, [h = std::move(p.handler)]() mutable { std::move(h)(); });
}

// Resumes each of `ws` and empties it.
inline void ResumeAll(std::vector<Parked>& ws) {
  for (auto& w : ws) Resume(std::move(w));
  ws.clear();
}

}  // namespace zanthera::clientengine::httpproxy
