#pragma once
// SkipList: an ordered map from unsigned 64-bit keys, ascending. The idle
// pool keys sessions by the complement of their sequence number, so the
// newest comes first. A balanced tree serves the operations as well as a
// skip list would, so this one is a std::map underneath.
//
//   skiplist::SkipList<std::shared_ptr<Session>> pool;
//   pool.Insert(~seq, s);
//   if (auto it = pool.Begin(); it != pool.End()) { ... it->second ... }
//
// Not thread-safe: the pool guards it with its own lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace zanthera::anytls::skiplist {

template <class V>
class SkipList {
 public:
  using Map = std::map<uint64_t, V>;
  using Iterator = typename Map::iterator;

  // A present key gets the new value.
  void Insert(uint64_t key, V value) { m_.insert_or_assign(key, std::move(value)); }
  // Whether the key was present.
  bool Remove(uint64_t key) { return m_.erase(key) > 0; }
  std::optional<V> Find(uint64_t key) const {
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  bool Has(uint64_t key) const { return m_.contains(key); }
  size_t Len() const { return m_.size(); }
  bool IsEmpty() const { return m_.empty(); }
  void Clear() { m_.clear(); }

  // Iteration from the smallest key.
  Iterator Begin() { return m_.begin(); }
  Iterator End() { return m_.end(); }
  Iterator Erase(Iterator it) { return m_.erase(it); }
  // The first entry whose key is not below (above) `key`.
  Iterator LowerBound(uint64_t key) { return m_.lower_bound(key); }
  Iterator UpperBound(uint64_t key) { return m_.upper_bound(key); }

  // Visits entries in order; the visitor returns false to stop early.
  void ForEachIf(const std::function<bool(uint64_t, V&)>& visit) {
    for (auto& [k, v] : m_)
      if (!visit(k, v)) return;
  }
  void ForEach(const std::function<void(uint64_t, V&)>& visit) {
    for (auto& [k, v] : m_) visit(k, v);
  }

 private:
  Map m_;
};

}  // namespace zanthera::anytls::skiplist
