#pragma once
// A TCP backend for carrier tests and benchmarks on loopback: it echoes
// what each connection sends, or swallows it and counts the bytes.
//
//   auto echo = BackendServer::Start(BackendServer::kEcho);
//   ShadowTLSServer::Start({..., .routes = {{"ticket", (*echo)->Addr()}}});
//
// One thread per connection plus the acceptor, owned and joined by the
// server. Thread-safe.

#include <cstdint>
#include <memory>
#include <string>

#include "core/err.h"

namespace zanthera::shadowtls {

class BackendServer {
 public:
  enum Mode { kEcho, kSink };
  [[nodiscard]] static core::Result<std::unique_ptr<BackendServer>> Start(Mode mode);
  ~BackendServer();  // Stop()
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  std::string Addr() const;   // "127.0.0.1:PORT"
  uint64_t Received() const;  // bytes read from all connections so far
  int Accepted() const;
  void Stop();

  struct Impl;

 private:
  explicit BackendServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zanthera::shadowtls
