#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/Cache.h"

// These tests also run under ThreadSanitizer, which reports any access to the
// cache's state outside its lock.
namespace vorn::cache {
namespace {

// Writer w's i-th key. The fixed width keeps the text order equal to i's order.
std::string writerKey(int w, int i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "w%02d-%06d", w, i);
  return buffer;
}

// Every record starts with its key, so a record filed under the wrong key shows.
std::string recordFor(const std::string& key, int version) {
  return key + ":" + std::to_string(version) + std::string(200, 'f');
}

bool recordMatches(const std::string& key, const std::string& record) {
  return record.size() > key.size() && record.compare(0, key.size(), key) == 0 &&
         record[key.size()] == ':';
}

// Collects failures from any thread; the test thread reports them at the end.
class Failures {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    if (list_.size() < 20) list_.push_back(std::move(what));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::move(list_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

// Checks that one snapshot describes one consistent state of a cache: the
// figures agree with the copy, the keys are unique and are exactly the copy's
// keys, every record belongs to its key, and the keys of every writer that
// only stores new keys come in the order that writer stored them.
void checkSnapshot(const SnapshotResult& s, std::int64_t capacity, Failures& failures) {
  const Figures& f = s.figures;
  if (f.maxSize != capacity || f.size < 0 || f.size > capacity ||
      f.freeSpace != capacity - f.size || f.size != static_cast<std::int64_t>(s.results.size()) ||
      f.keys.size() != s.results.size()) {
    failures.Add("figures disagree with the copy: size " + std::to_string(f.size) + ", free " +
                 std::to_string(f.freeSpace) + ", keys " + std::to_string(f.keys.size()) +
                 ", results " + std::to_string(s.results.size()));
    return;
  }
  std::set<std::string> seen;
  std::map<std::string, std::string> lastOfWriter;  // writer prefix -> last key seen
  for (const auto& k : f.keys) {
    if (!seen.insert(k).second) failures.Add("key listed twice: " + k);
    auto it = s.results.find(k);
    if (it == s.results.end()) {
      failures.Add("listed key missing from the copy: " + k);
      continue;
    }
    if (!recordMatches(k, it->second)) failures.Add("record filed under the wrong key: " + k);
    if (k.starts_with('w')) {
      std::string& last = lastOfWriter[k.substr(0, 3)];
      if (!last.empty() && last >= k) failures.Add("keys out of storing order: " + last + ", " + k);
      last = k;
    }
  }
}

TEST(CacheConcurrencyTest, EmptyingSnapshotsLoseNoResult) {
  // The capacity exceeds the number of keys, so nothing is evicted: every key
  // must turn up in exactly one emptying snapshot.
  constexpr std::int64_t capacity = 100000;
  constexpr int writers = 8;
  constexpr int keysPerWriter = 5000;
  constexpr int snapshotters = 2;

  Cache cache(capacity);
  Failures failures;
  std::latch start(writers + snapshotters);
  std::atomic<int> writersLeft{writers};
  std::vector<std::vector<SnapshotResult>> taken(snapshotters);
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        start.arrive_and_wait();
        for (int i = 0; i < keysPerWriter; ++i) {
          const std::string k = writerKey(w, i);
          cache.Set(k, recordFor(k, 0));
        }
        writersLeft.fetch_sub(1);
      });
    }
    for (int s = 0; s < snapshotters; ++s) {
      threads.emplace_back([&, s] {
        start.arrive_and_wait();
        while (writersLeft.load() > 0) {
          taken[s].push_back(cache.Snapshot(true));
          std::this_thread::yield();
        }
      });
    }
  }
  taken[0].push_back(cache.Snapshot(true));

  std::map<std::string, int> times;
  std::size_t snapshots = 0;
  for (const auto& list : taken) {
    for (const auto& s : list) {
      ++snapshots;
      checkSnapshot(s, capacity, failures);
      for (const auto& [k, r] : s.results) ++times[k];
    }
  }
  for (const auto& what : failures.Take()) ADD_FAILURE() << what;
  ASSERT_EQ(times.size(), static_cast<std::size_t>(writers * keysPerWriter));
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < keysPerWriter; ++i) {
      const auto it = times.find(writerKey(w, i));
      ASSERT_TRUE(it != times.end() && it->second == 1)
          << writerKey(w, i) << " reported " << (it == times.end() ? 0 : it->second) << " times";
    }
  }
  EXPECT_EQ(cache.Stats().size, 0);
  RecordProperty("snapshots", static_cast<int>(snapshots));
}

TEST(CacheConcurrencyTest, SmallCacheStaysConsistentUnderMixedLoad) {
  // A small capacity keeps the ring wrapping and evicting while readers and
  // emptying snapshots run beside the writers.
  constexpr std::int64_t capacity = 64;
  constexpr int freshWriters = 3;      // each stores only new keys, in order
  constexpr int replacingWriters = 2;  // each keeps replacing the records of a few keys
  constexpr int setsPerWriter = 4000;

  Cache cache(capacity);
  Failures failures;
  std::latch start(freshWriters + replacingWriters + 2);
  std::atomic<int> writersLeft{freshWriters + replacingWriters};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < freshWriters; ++w) {
      threads.emplace_back([&, w] {
        start.arrive_and_wait();
        for (int i = 0; i < setsPerWriter; ++i) {
          const std::string k = writerKey(w, i);
          cache.Set(k, recordFor(k, 0));
        }
        writersLeft.fetch_sub(1);
      });
    }
    for (int w = 0; w < replacingWriters; ++w) {
      threads.emplace_back([&, w] {
        start.arrive_and_wait();
        for (int i = 0; i < setsPerWriter; ++i) {
          // The empty key is among the replaced ones.
          const std::string k =
              i % 10 == 0 ? "" : "p" + std::to_string(w) + "-" + std::to_string(i % 10);
          cache.Set(k, recordFor(k, i));
        }
        writersLeft.fetch_sub(1);
      });
    }
    // A reader using every shared operation.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (writersLeft.load() > 0) {
        checkSnapshot(cache.Snapshot(false), capacity, failures);
        const Figures f = cache.Stats();
        if (f.size > capacity || f.keys.size() != static_cast<std::size_t>(f.size) ||
            f.freeSpace != capacity - f.size) {
          failures.Add("inconsistent figures");
        }
        const auto keys = cache.Keys();
        if (keys.size() > static_cast<std::size_t>(capacity) ||
            std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) {
          failures.Add("keys repeated or beyond capacity");
        }
        const Results all = cache.GetAll();
        if (all.size() > static_cast<std::size_t>(capacity)) failures.Add("copy beyond capacity");
        for (const auto& [k, r] : all) {
          if (!recordMatches(k, r)) failures.Add("copy holds a record under the wrong key: " + k);
        }
      }
    });
    // Emptying snapshots and plain emptying.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; writersLeft.load() > 0; ++round) {
        if (round % 4 == 3) {
          cache.Clear();
        } else {
          checkSnapshot(cache.Snapshot(true), capacity, failures);
        }
        std::this_thread::yield();
      }
    });
  }
  for (const auto& what : failures.Take()) ADD_FAILURE() << what;

  // After the load the cache holds the newest keys and still evicts in order.
  SnapshotResult last = cache.Snapshot(false);
  checkSnapshot(last, capacity, failures);
  for (const auto& what : failures.Take()) ADD_FAILURE() << what;
  for (int i = 0; i < capacity; ++i) {
    const std::string k = "z-" + std::to_string(1000 + i);
    cache.Set(k, recordFor(k, 0));
  }
  const Figures f = cache.Stats();
  ASSERT_EQ(f.size, capacity);
  EXPECT_EQ(f.keys.front(), "z-1000");
  EXPECT_EQ(f.keys.back(), "z-" + std::to_string(1000 + capacity - 1));
}

}  // namespace
}  // namespace vorn::cache
