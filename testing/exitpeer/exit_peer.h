#pragma once
// ExitPeer: the far end of exit flows in tests. It sits behind a carrier
// test server (the AnyTLS or ShadowTLS one relays each stream to it once
// the route ticket is read), reads the exit request, answers with a
// scripted "ZAX" code or garbage, and for code 0 relays the flow to the
// destination it names: Worker-exit frames (or raw bytes) on the carrier
// side, plain TCP on the other.
//
//   auto peer = ExitPeer::Start({.Codes = {{"refused.test", 5}}});
//   anytlsserver::AnyTLSServer::Start({.Relay = (*peer)->Addr(), ...});
//   (*peer)->Requests();   // destinations asked for, in order
//
// NginxLight: nginx on a loopback port for a real HTTP destination, with
// its access log readable, killed and reaped when the value ends.
//
// Each runs on its own runtime or process, stopped by Stop or the
// destructor. Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/err.h"

namespace zanthera::exitpeer {

struct ExitPeerOptions {
  std::string Listen = "127.0.0.1:0";
  bool WorkerFrames = true;              // TCP flows speak Worker-exit frames
  std::map<std::string, uint8_t> Codes;  // destination host -> response code
  std::set<std::string> Garbled;         // destination hosts answered with garbage
};

class ExitPeer {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<ExitPeer>> Start(ExitPeerOptions opts);
  ~ExitPeer();  // Stop()

  std::string Addr() const;
  // "host:port" of every exit request read, in order.
  std::vector<std::string> Requests() const;
  // Flows relayed to their destination right now.
  int Relaying() const;
  void Stop();

  struct Impl;

 private:
  explicit ExitPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class NginxLight {
 public:
  // Serves `body` at "/" from a fresh directory under `dir`. Ready once it
  // accepts (within 5 s). Failure: the spawn's error or "nginx did not start".
  [[nodiscard]] static core::Result<std::unique_ptr<NginxLight>> Start(const std::string& dir, const std::string& body);
  ~NginxLight();
  NginxLight(const NginxLight&) = delete;
  NginxLight& operator=(const NginxLight&) = delete;

  std::string Addr() const;  // "127.0.0.1:PORT"
  // The access log's lines so far.
  std::vector<std::string> AccessLog() const;

 private:
  NginxLight() = default;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zanthera::exitpeer
