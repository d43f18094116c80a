// The pool of shared texts: weak entries by key, swept of dead ones as the map grows.
#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pyjson/value.h"

namespace pyjson {
namespace {

struct Pool {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<const std::string>, Hash, std::equal_to<>> texts;
  size_t sweep_at = 64;

  // Drops the entries whose text nobody holds; the next sweep comes when the map has doubled.
  void Sweep() {
    std::erase_if(texts, [](const auto& e) { return e.second.expired(); });
    sweep_at = std::max<size_t>(64, texts.size() * 2);
  }
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: holders may outlive static destruction
  return *pool;
}

}  // namespace

SharedText PooledText(std::string_view key, size_t size, const std::function<SharedText()>& make) {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (auto it = pool.texts.find(key); it != pool.texts.end()) {
      if (SharedText held = it->second.lock(); held && held->size() == size) return held;
    }
  }
  SharedText made = make();
  if (!made || made->size() != size) return made;
  std::lock_guard lock(pool.mu);
  auto [it, inserted] = pool.texts.try_emplace(std::string(key));
  if (!inserted) {
    if (SharedText held = it->second.lock(); held && held->size() == size) return held;
  }
  it->second = made;
  if (pool.texts.size() >= pool.sweep_at) pool.Sweep();
  return made;
}

size_t PooledTexts() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  pool.Sweep();
  return pool.texts.size();
}

}  // namespace pyjson
