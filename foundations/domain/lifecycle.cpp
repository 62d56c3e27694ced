/*
 * Holds the allowed moves between states as three fixed tables, and the lookups that
 * LifecycleState calls with one of them. Each state is a key, even one with no way out, because a
 * missing key means an unknown state.
 */
#include "foundations/domain/lifecycle.h"

#include <map>
#include <set>

namespace zanthera::domain::detail {

struct LifecycleTable {
  // std::less<> lets the map be searched by string_view without building a string.
  std::map<std::string, std::set<std::string>, std::less<>> next;
};

const LifecycleTable& WorkerTable() {
  // Built on the first call and then shared; C++ makes this initialisation thread-safe.
  static const LifecycleTable t{{
      {"provisioning", {"registering", "degraded", "destroyed"}},
      {"registering", {"ready", "degraded", "destroyed"}},
      {"ready", {"degraded", "suspended", "rebuilding", "destroyed"}},
      {"degraded", {"provisioning", "ready", "suspended", "rebuilding", "destroyed"}},
      {"suspended", {"ready", "rebuilding", "destroyed"}},
      {"rebuilding", {"registering", "ready", "degraded", "destroyed"}},
      {"destroyed", {}},
  }};
  return t;
}

const LifecycleTable& DeviceTable() {
  static const LifecycleTable t{{
      {"pending", {"active", "revoked"}},
      {"active", {"revoked"}},
      {"revoked", {}},
  }};
  return t;
}

const LifecycleTable& EdgeTable() {
  static const LifecycleTable t{{
      {"provisioning", {"registering", "revoked"}},
      {"registering", {"ready", "draining", "revoked"}},
      {"ready", {"registering", "draining", "revoked"}},
      {"draining", {"ready", "revoked"}},
      {"revoked", {}},
  }};
  return t;
}

bool TableValid(const LifecycleTable& t, std::string_view state) { return t.next.find(state) != t.next.end(); }

bool TableAllows(const LifecycleTable& t, std::string_view from, std::string_view to) {
  auto it = t.next.find(from);
  // The inner sets use the default comparison, so `to` has to become a std::string first.
  return it != t.next.end() && it->second.find(std::string(to)) != it->second.end();
}

bool TableTerminal(const LifecycleTable& t, std::string_view state) {
  auto it = t.next.find(state);
  // An unknown state allows no moves either, so it counts as terminal.
  return it == t.next.end() || it->second.empty();
}

}  // namespace zanthera::domain::detail
