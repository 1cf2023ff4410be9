#ifndef VELMORAN_SUPPORT_LRU_CACHE_H_
#define VELMORAN_SUPPORT_LRU_CACHE_H_

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace support {

// A memo table that keeps at most `capacity` entries, dropping the least
// recently used one; capacity 0 means no limit. Keys need operator<.
//
// Thread-safe. get_or_compute runs the computation outside the lock, so two
// threads that miss on one key may both compute it; either result may stay.
// A computation that throws stores nothing.
template <typename Key, typename Value>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::optional<Value> get(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(const Key& key, Value value) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (capacity_ != 0 && order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  template <typename Compute>
  Value get_or_compute(const Key& key, Compute&& compute) {
    if (auto hit = get(key)) return *std::move(hit);
    Value value = compute();
    put(key, value);
    return value;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return order_.size();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    index_.clear();
    order_.clear();
  }

 private:
  using Entry = std::pair<Key, Value>;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::map<Key, typename std::list<Entry>::iterator> index_;
};

}  // namespace support

#endif  // VELMORAN_SUPPORT_LRU_CACHE_H_
