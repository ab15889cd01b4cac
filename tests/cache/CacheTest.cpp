/*
 * Checks how Cache behaves on one thread: storing, replacing, evicting the oldest key when full,
 * emptying, and handing out copies. Expected states are written as lists of entries, oldest first,
 * which figuresOf and resultsOf turn into the values the cache reports; expectHolds then compares
 * the read operations with them. Fixed scenarios cover the edges with worked key ranges, and a
 * random run compares the cache step by step with a simple model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cache/Cache.h"

namespace vorn::cache {
namespace {

using ::testing::IsEmpty;

constexpr std::int64_t systemCapacity = 1000;

// Keys long enough to live outside the small-string buffer, so that a copy
// that shared storage with the cache would show.
std::string key(int i) {
  // A one-digit i already gives 23 characters: 11 before it and 11 after.
  return "result-key-" + std::to_string(i) + "-abcdefghij";
}
std::string record(int i) {
  return "7265733d34323b" + std::to_string(i) + "3139322e302e322e37";
}

using Entry = std::pair<std::string, std::string>;

// Entries key(from) .. key(to - 1) with their default records, oldest first.
std::vector<Entry> entries(int from, int to) {
  // The range is half-open: entries(300, 302) holds keys 300 and 301, and entries(5, 5) is empty.
  std::vector<Entry> out;
  for (int i = from; i < to; ++i) out.emplace_back(key(i), record(i));
  return out;
}

std::vector<Entry> concat(std::vector<std::vector<Entry>> parts) {
  std::vector<Entry> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// More new keys than fit leave only the last ones: fill(cache, 0, 1300) on an empty cache of 1000
// leaves entries(300, 1300).
void fill(Cache& cache, int from, int to) {
  for (int i = from; i < to; ++i) cache.Set(key(i), record(i));
}

// The figures and the copy a cache holding these entries (oldest first) reports.
Figures figuresOf(const std::vector<Entry>& expected, std::int64_t capacity) {
  // The initialisers are positional: size, capacity, free space, then keys. Three entries in a
  // capacity of 1000 give 3, 1000 and 997.
  Figures f{static_cast<std::int64_t>(expected.size()),
            capacity,
            capacity - static_cast<std::int64_t>(expected.size()),
            {}};
  for (const auto& [k, r] : expected) f.keys.push_back(k);
  return f;
}

Results resultsOf(const std::vector<Entry>& expected) {
  // Order is not compared here, only through the key list in the figures. Keys in the list must be
  // unique, or figuresOf would count more entries than this map holds.
  return Results(expected.begin(), expected.end());
}

// Every read operation of the cache must describe the same state.
void expectHolds(Cache& cache, const std::vector<Entry>& expected, std::int64_t capacity) {
  const Figures figures = figuresOf(expected, capacity);
  const Results results = resultsOf(expected);
  EXPECT_EQ(cache.Stats(), figures);
  EXPECT_EQ(cache.Keys(), figures.keys);
  EXPECT_EQ(cache.GetAll(), results);
  // Passing false leaves the contents in place, so a test can go on using the cache after this
  // check.
  const SnapshotResult snapshot = cache.Snapshot(false);
  EXPECT_EQ(snapshot.figures, figures);
  EXPECT_EQ(snapshot.results, results);
}

struct Scenario {
  const char* name;
  std::function<void(Cache&)> run;
  std::vector<Entry> expected;  // oldest first
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// object's bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

class CacheScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(CacheScenarioTest, EndsInExpectedState) {
  Cache cache(systemCapacity);
  GetParam().run(cache);
  expectHolds(cache, GetParam().expected, systemCapacity);
}

// The ranges follow from the capacity of 1000: after 2500 new keys the first 1500 are evicted, and
// keys 1500 to 2499 remain.
INSTANTIATE_TEST_SUITE_P(
    Edges, CacheScenarioTest,
    ::testing::Values(
        Scenario{"NewCacheIsEmpty", [](Cache&) {}, {}},
        Scenario{"FullCacheListsKeysInOrderStored", [](Cache& c) { fill(c, 0, 1000); },
                 entries(0, 1000)},
        Scenario{"NewKeyInFullCacheEvictsOldest", [](Cache& c) { fill(c, 0, 1001); },
                 entries(1, 1001)},
        Scenario{"EvictionWrapsAroundTheRingMoreThanOnce", [](Cache& c) { fill(c, 0, 2500); },
                 entries(1500, 2500)},
        Scenario{"ReplacingOldestRecordDoesNotRenewIt",
                 [](Cache& c) {
                   fill(c, 0, 1000);
                   // Replacing a record keeps the key's age, so key(1000) still evicts key(0)
                   // below.
                   c.Set(key(0), "replaced");
                   fill(c, 1000, 1001);
                 },
                 entries(1, 1001)},
        Scenario{"ReplacingKeepsSizeAndPlace",
                 [](Cache& c) {
                   fill(c, 0, 10);
                   c.Set(key(3), "replaced");
                   c.Set(key(3), "replaced again");
                 },
                 concat({entries(0, 3), {{key(3), "replaced again"}}, entries(4, 10)})},
        Scenario{"ReplacingInFullCacheEvictsNothing",
                 [](Cache& c) {
                   fill(c, 0, 1000);
                   c.Set(key(500), "replaced");
                 },
                 concat({entries(0, 500), {{key(500), "replaced"}}, entries(501, 1000)})},
        Scenario{"KeyStoredAgainAfterEvictionIsNewest",
                 [](Cache& c) {
                   // Here key(1000) evicts key(0). Storing key(0) again counts as new and evicts
                   // key(1), which leaves keys 2 to 1000 and then key(0).
                   fill(c, 0, 1001);
                   c.Set(key(0), "back");
                 },
                 concat({entries(2, 1001), {{key(0), "back"}}})},
        Scenario{"EmptyKeyIsStoredAndListed",
                 [](Cache& c) {
                   fill(c, 0, 2);
                   c.Set("", "");
                   // The second call replaces the record of the first, so the empty key is an
                   // ordinary key with one place in the order.
                   c.Set("", "empty");
                   fill(c, 2, 3);
                 },
                 concat({entries(0, 2), {{"", "empty"}}, entries(2, 3)})},
        Scenario{"EmptyKeyIsEvictedInItsTurn",
                 [](Cache& c) {
                   c.Set("", "empty");
                   // Keys 0 to 998 fill the cache beside the empty key, and key(999) then evicts
                   // it.
                   fill(c, 0, 1000);
                 },
                 entries(0, 1000)},
        Scenario{"ClearOnFullCacheThenRefillEvictsFirstKeyAfterClear",
                 [](Cache& c) {
                   fill(c, 0, 1500);  // the ring's start is mid-way when cleared
                   c.Clear();
                   // These are 1001 keys, so the last one evicts key(1500), the first stored after
                   // emptying.
                   fill(c, 1500, 2501);
                 },
                 entries(1501, 2501)},
        Scenario{"ClearOnEmptyCache", [](Cache& c) { c.Clear(); }, {}},
        Scenario{"SnapshotWithClearEmptiesAndRefillsFromStart",
                 [](Cache& c) {
                   fill(c, 0, 1200);
                   c.Snapshot(true);
                   fill(c, 2000, 3001);
                 },
                 entries(2001, 3001)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CacheTest, RejectsCapacityBelowOne) {
  EXPECT_THROW(Cache(0), std::invalid_argument);
  EXPECT_THROW(Cache(-1), std::invalid_argument);
}

TEST(CacheTest, CapacityOneKeepsOnlyTheNewestKey) {
  Cache cache(1);
  expectHolds(cache, {}, 1);
  cache.Set("a", "1");
  cache.Set("a", "2");
  expectHolds(cache, {{"a", "2"}}, 1);
  cache.Set("b", "3");
  expectHolds(cache, {{"b", "3"}}, 1);
}

TEST(CacheTest, SnapshotWithClearReturnsStateBeforeEmptying) {
  Cache cache(systemCapacity);
  fill(cache, 0, 1300);
  // The 1300 keys leave 300 to 1299, and key(700) keeps its place when replaced.
  cache.Set(key(700), "replaced");
  const auto expected = concat({entries(300, 700), {{key(700), "replaced"}}, entries(701, 1300)});

  const SnapshotResult snapshot = cache.Snapshot(true);

  EXPECT_EQ(snapshot.figures, figuresOf(expected, systemCapacity));
  EXPECT_EQ(snapshot.results, resultsOf(expected));
  expectHolds(cache, {}, systemCapacity);
  // A second emptying snapshot with nothing stored in between finds nothing.
  const SnapshotResult second = cache.Snapshot(true);
  EXPECT_EQ(second.figures, figuresOf({}, systemCapacity));
  EXPECT_THAT(second.results, IsEmpty());
}

TEST(CacheTest, SnapshotWithoutClearLeavesCacheAsItWas) {
  Cache cache(systemCapacity);
  fill(cache, 0, 1100);
  const auto expected = entries(100, 1100);

  const SnapshotResult snapshot = cache.Snapshot(false);

  EXPECT_EQ(snapshot.figures, figuresOf(expected, systemCapacity));
  EXPECT_EQ(snapshot.results, resultsOf(expected));
  expectHolds(cache, expected, systemCapacity);
  // The cache's order is untouched: the next new key still evicts key(100).
  fill(cache, 1100, 1101);
  expectHolds(cache, entries(101, 1101), systemCapacity);
}

TEST(CacheTest, CopiesHandedOutAreUntouchedByLaterChanges) {
  Cache cache(3);
  fill(cache, 0, 3);
  const auto expected = entries(0, 3);
  const std::vector<std::string> keys = cache.Keys();
  const Results all = cache.GetAll();
  const Figures stats = cache.Stats();
  const SnapshotResult kept = cache.Snapshot(false);

  cache.Set(key(0), "replaced");  // replacement
  cache.Set(key(9), record(9));   // eviction of key(0)
  SnapshotResult taken = cache.Snapshot(true);
  cache.Set(key(1), "after clear");
  cache.Clear();

  EXPECT_EQ(keys, figuresOf(expected, 3).keys);
  EXPECT_EQ(all, resultsOf(expected));
  EXPECT_EQ(stats, figuresOf(expected, 3));
  EXPECT_EQ(kept.figures, figuresOf(expected, 3));
  EXPECT_EQ(kept.results, resultsOf(expected));

  // Changing a copy does not reach the cache either.
  cache.Set(key(5), record(5));
  taken.results.clear();
  SnapshotResult mine = cache.Snapshot(false);
  mine.results[key(5)] = "changed";
  mine.figures.keys.clear();
  // Clear left the cache empty, so key(5) is its one entry, still with its own record.
  expectHolds(cache, entries(5, 6), 3);
}

// The cache against a plain model: a list of keys oldest first and a map.
// Small capacities and a small key pool make eviction, replacement, the
// ring's wrap and emptying meet in every order.
class Model {
 public:
  // The capacity must be at least 1: with 0, Set would read the front of an empty list.
  explicit Model(std::size_t capacity) : capacity_(capacity) {}

  void Set(const std::string& k, const std::string& r) {
    // A known key changes only its record; order_ stays as it is, so replacing does not make a key
    // newer.
    if (auto it = items_.find(k); it != items_.end()) {
      it->second = r;
      return;
    }
    if (order_.size() == capacity_) {
      // The map entry goes first because order_.front() still names it. Erasing the front of a
      // vector takes linear time, which matters little at the small capacities used here.
      items_.erase(order_.front());
      order_.erase(order_.begin());
    }
    order_.push_back(k);
    items_[k] = r;
  }

  void Clear() {
    order_.clear();
    items_.clear();
  }

  std::vector<Entry> Entries() const {
    std::vector<Entry> out;
    // The call to at throws if a listed key has no record, so a model whose two containers
    // disagree fails the test.
    for (const auto& k : order_) out.emplace_back(k, items_.at(k));
    return out;
  }

 private:
  std::size_t capacity_;
  // Oldest first; holds the same keys as items_, each once, and at most capacity_ of them.
  std::vector<std::string> order_;
  std::map<std::string, std::string> items_;
};

class CacheModelTest : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(CacheModelTest, AgreesWithModelOverRandomOperations) {
  const std::int64_t capacity = GetParam();
  Cache cache(capacity);
  Model model(static_cast<std::size_t>(capacity));
  // Seeding with the capacity makes each run repeat the same operations, so the step number in a
  // failure message can be reached again.
  std::mt19937 random(static_cast<std::uint32_t>(capacity));
  // The pool holds a few more keys than the capacity, the empty key among them.
  const int poolSize = static_cast<int>(capacity) + 3;
  std::uniform_int_distribution<int> pick(0, poolSize - 1);
  std::uniform_int_distribution<int> action(0, 99);

  for (int step = 0; step < 3000; ++step) {
    // Of the 100 values, 0 and 1 clear, 2 and 3 take an emptying snapshot, and the other 96 store,
    // so the cache has time to fill between emptyings.
    const int a = action(random);
    if (a < 2) {
      cache.Clear();
      model.Clear();
    } else if (a < 4) {
      const SnapshotResult snapshot = cache.Snapshot(true);
      // The model is read before it is cleared, since the snapshot must describe the state before
      // emptying.
      const auto expected = model.Entries();
      ASSERT_EQ(snapshot.figures, figuresOf(expected, capacity)) << "step " << step;
      ASSERT_EQ(snapshot.results, resultsOf(expected)) << "step " << step;
      model.Clear();
    } else {
      const int k = pick(random);
      const std::string keyText = k == 0 ? "" : key(k);
      // The step number makes each record unique, so a lost replacement would show.
      const std::string recordText = "record-" + std::to_string(step);
      cache.Set(keyText, recordText);
      model.Set(keyText, recordText);
    }
    const auto expected = model.Entries();
    ASSERT_EQ(cache.Stats(), figuresOf(expected, capacity)) << "step " << step;
    ASSERT_EQ(cache.GetAll(), resultsOf(expected)) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(SmallCapacities, CacheModelTest, ::testing::Values(1, 2, 3, 7, 16));

}  // namespace
}  // namespace vorn::cache
