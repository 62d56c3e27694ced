#pragma once
// An in-memory transport for tests: binds that exchange packets through a
// MemoryNetwork, so devices run without sockets.
//
//   auto net = MemoryNetwork::Create();
//   auto bind = net->NewBind("a");            // opens as "a:<port>"
//   net->SetFilter(...);                      // sees, edits or drops every packet

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wireguard/bind.h"

namespace zanthera::platform::wireguard {

// A switchboard that delivers packets between memory binds by address text
// ("name:port"). A filter sees every packet and may change or drop it; tests
// also inject raw packets. Thread-safe.
class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  // Returns false to drop; may edit the packet.
  using Filter = std::function<bool(const std::string& from, const std::string& to, std::vector<uint8_t>& packet)>;
  static std::shared_ptr<MemoryNetwork> Create();
  // A bind whose address is `name` and the port it opens.
  std::shared_ptr<Bind> NewBind(std::string name);
  void SetFilter(Filter f);
  // Delivers `packet` to the bind at `to` as if `from` had sent it. False
  // when nothing listens there.
  bool Inject(const std::string& from, const std::string& to, std::vector<uint8_t> packet);

  struct Port;
  bool Deliver(const std::string& from, const std::string& to, std::vector<uint8_t> packet);
  void Register(const std::string& addr, std::shared_ptr<Port> port);
  void Unregister(const std::string& addr, const Port* port);

 private:
  MemoryNetwork() = default;
  std::mutex mu_;
  Filter filter_;                                                   // guarded by mu_
  std::vector<std::pair<std::string, std::weak_ptr<Port>>> ports_;  // guarded by mu_
};

}  // namespace zanthera::platform::wireguard
