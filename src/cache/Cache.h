#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The result cache: captured upload results, kept in memory until a state
// poll collects them. It maps a result key to a result record and holds at
// most a fixed number of entries; when full, a new key evicts the key that
// was inserted longest ago. Replacing the record of a present key does not
// renew it, so eviction follows the order of insertion, not of use or update.
namespace vorn::cache {

// Result key to result record.
using Results = std::unordered_map<std::string, std::string>;

// The cache figures that the state document reports.
struct Figures {
  std::int64_t size = 0;          // number of entries
  std::int64_t maxSize = 0;       // the capacity
  std::int64_t freeSpace = 0;     // capacity minus entries
  std::vector<std::string> keys;  // oldest first; empty, never absent, when the cache is empty

  bool operator==(const Figures&) const = default;
};

// What Snapshot returns: the copy of all entries and the figures, taken at the
// same moment.
struct SnapshotResult {
  Results results;
  Figures figures;
};

// One instance is shared by all request handlers. Every method takes the one
// reader/writer lock exactly once and never calls out while holding it. Every
// container handed out is the caller's own; later changes never touch it.
class Cache {
 public:
  // maxSize must be positive; anything else throws std::invalid_argument.
  explicit Cache(std::int64_t maxSize);

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores record under key. A present key has its record replaced and keeps
  // its age; a new key takes the next slot, evicting the oldest key when full.
  void Set(std::string key, std::string record);

  // Empties the cache; it fills again as if newly created.
  void Clear();

  // The keys, oldest first.
  std::vector<std::string> Keys() const;

  // A copy of all entries.
  Results GetAll() const;

  // The cache figures.
  Figures Stats() const;

  // The copy of all entries and the figures under one hold of the lock, so
  // that both describe the same moment. With clear, the cache is emptied under
  // that same hold: a concurrent Set lands either in the returned results or
  // in the emptied cache, never in neither.
  SnapshotResult Snapshot(bool clear);

 private:
  // A slot holds one key or nothing; the empty text is a valid key.
  using Slot = std::optional<std::string>;

  // The contents that Clear replaces as a whole.
  struct Contents {
    std::vector<Slot> ring;  // maxSize slots, used circularly from current
    Results items;
    std::size_t current = 0;  // the slot for the next new key
  };

  static Contents freshContents(std::int64_t maxSize);

  // The figures of c with its keys in age order, copied from c or, with take,
  // moved out of it. Takes no lock: the caller holds mu_ for contents_, or
  // owns c alone.
  static Figures figuresOf(const Contents& c, std::int64_t maxSize);
  static Figures takeFigures(Contents& c, std::int64_t maxSize);

  mutable std::shared_mutex mu_;  // guards contents_
  Contents contents_;
  const std::int64_t maxSize_;
};

}  // namespace vorn::cache
