#pragma once
// The fake server's state, shared by server.cpp (programming and records)
// and the listener files (connections on Asio and Beast). Kept free of Asio,
// so that only the listener files pay for it; private to this package.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/fakecontrol/server.h"

namespace zanthera::fakecontrol {

[[noreturn]] inline void Throw(const std::string& what) { throw std::runtime_error("fake server: " + what); }

// The network side: an io_context on its own thread with its acceptor.
class Listener {
 public:
  virtual ~Listener() = default;
  // Closes the acceptor and every connection and joins the thread.
  virtual void Stop() = 0;
};

struct Server::Impl {
  struct Program {
    Handler handler;
    std::vector<Reply> sequence;
    size_t next = 0;
  };

  std::string address = "127.0.0.1";    // where a TCP listener binds
  uint16_t port = 0;                    // asked for (0: any), then bound
  std::vector<std::string> cert_names;  // extra names of the TLS certificate
  bool tls = false;
  std::string temp_dir;
  std::string ca_file;
  std::string socket_path;
  std::unique_ptr<Listener> listener;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::string, Program, std::less<>> programs;  // guarded by mu
  std::deque<Received> received;                         // guarded by mu
  size_t keep = 10'000;                                  // guarded by mu
  size_t total = 0;                                      // guarded by mu
  size_t connections = 0;                                // guarded by mu
  bool stopped = false;                                  // guarded by mu

  // Records one request and answers it; called on the listener's thread.
  Reply Dispatch(const Received& rec);
  void CountConnection();
  void Stop();
};

// Start listening and serving `impl` (filling in its port, or its socket).
void ListenTCP(Server::Impl& impl);
void ListenTLS(Server::Impl& impl);
void ListenUnix(Server::Impl& impl, const std::string& socket_path);

}  // namespace zanthera::fakecontrol
