#include "cache/Cache.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace vorn::cache {
namespace {

// Calls visit with every occupied slot of ring, walking forward from current:
// the empty slots come first and then the keys, oldest first. Every key held
// in a slot is a key of the mapping (Set overwrites an evicted key's slot in
// the same step), so no slot needs checking against it.
template <typename Ring, typename Visit>
void walkRing(Ring& ring, std::size_t current, Visit visit) {
  for (std::size_t i = current; i < ring.size(); ++i) {
    if (ring[i]) visit(*ring[i]);
  }
  for (std::size_t i = 0; i < current; ++i) {
    if (ring[i]) visit(*ring[i]);
  }
}

}  // namespace

Cache::Cache(std::int64_t maxSize) : contents_(freshContents(maxSize)), maxSize_(maxSize) {}

Cache::Contents Cache::freshContents(std::int64_t maxSize) {
  if (maxSize < 1) throw std::invalid_argument("cache capacity must be positive");
  Contents c;
  c.ring.resize(static_cast<std::size_t>(maxSize));
  // Set inserts a new key before it evicts the oldest, so the mapping briefly
  // holds one entry more than the capacity; room for it avoids a rehash.
  c.items.reserve(static_cast<std::size_t>(maxSize) + 1);
  return c;
}

void Cache::Set(std::string key, std::string record) {
  std::unique_lock lock(mu_);
  auto& [ring, items, current] = contents_;
  // One lookup serves both cases: try_emplace leaves key and record untouched
  // when the key is present.
  auto [it, inserted] = items.try_emplace(std::move(key), std::move(record));
  if (!inserted) {
    // The key keeps its slot and so its age.
    it->second = std::move(record);
    return;
  }
  if (static_cast<std::int64_t>(items.size()) > maxSize_) {
    // Full: current holds the oldest key, which gives its slot to the new one.
    items.erase(*ring[current]);
  }
  ring[current] = it->first;
  current = current + 1 == ring.size() ? 0 : current + 1;
}

void Cache::Clear() {
  // The fresh contents are built, and the old ones dropped, outside the lock.
  Contents old = freshContents(maxSize_);
  std::unique_lock lock(mu_);
  std::swap(contents_, old);
}

std::vector<std::string> Cache::Keys() const {
  std::shared_lock lock(mu_);
  return figuresOf(contents_, maxSize_).keys;
}

Results Cache::GetAll() const {
  std::shared_lock lock(mu_);
  // The copy is given its whole bucket array up front and never rehashes.
  return contents_.items;
}

Figures Cache::Stats() const {
  std::shared_lock lock(mu_);
  return figuresOf(contents_, maxSize_);
}

SnapshotResult Cache::Snapshot(bool clear) {
  if (!clear) {
    std::shared_lock lock(mu_);
    return SnapshotResult{contents_.items, figuresOf(contents_, maxSize_)};
  }
  // Emptying swaps the whole contents for fresh ones, so the hold needs only
  // the swap: the taken contents are then this call's alone, and the copy and
  // the figures are made from them, as they stood at the swap, after the lock
  // is released. A Set that took the lock before the swap is in them; one
  // that took it after is in the emptied cache.
  Contents taken = freshContents(maxSize_);
  {
    std::unique_lock lock(mu_);
    std::swap(contents_, taken);
  }
  Figures figures = takeFigures(taken, maxSize_);
  return SnapshotResult{std::move(taken.items), std::move(figures)};
}

Figures Cache::figuresOf(const Contents& c, std::int64_t maxSize) {
  const auto size = static_cast<std::int64_t>(c.items.size());
  Figures f{size, maxSize, maxSize - size, {}};
  f.keys.reserve(c.items.size());
  walkRing(c.ring, c.current, [&](const std::string& key) { f.keys.push_back(key); });
  return f;
}

Figures Cache::takeFigures(Contents& c, std::int64_t maxSize) {
  const auto size = static_cast<std::int64_t>(c.items.size());
  Figures f{size, maxSize, maxSize - size, {}};
  f.keys.reserve(c.items.size());
  walkRing(c.ring, c.current, [&](std::string& key) { f.keys.push_back(std::move(key)); });
  return f;
}

}  // namespace vorn::cache
