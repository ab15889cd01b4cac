// Micro-benchmarks of the result cache at the node's capacity of 1000, with
// records of the length an upload capture makes (a few hundred hex digits).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cache/Cache.h"

namespace {

using vorn::cache::Cache;

constexpr std::int64_t capacity = 1000;
// More keys than the capacity, so that cycling through them always meets keys
// that have been evicted by then.
constexpr std::size_t poolSize = 4096;

// A result key like the capture derives from "r": a few dozen characters,
// longer than the small-string buffer.
std::string makeKey(std::size_t i, std::size_t length) {
  std::string key = std::to_string(i) + "-";
  key.resize(length, 'k');
  return key;
}

// A record: hex digits of the body before the marker, the key, the hex form of
// the client address.
std::string makeRecord(const std::string& key, std::size_t length) {
  std::string record(length > key.size() + 24 ? length - key.size() - 24 : 0, 'a');
  record += key;
  record += "3230332e302e3131332e3435";  // "203.0.113.45"
  return record;
}

struct Pool {
  std::vector<std::string> keys;
  std::vector<std::string> records;
};

Pool makePool(std::size_t keyLength, std::size_t recordLength) {
  Pool pool;
  for (std::size_t i = 0; i < poolSize; ++i) {
    pool.keys.push_back(makeKey(i, keyLength));
    pool.records.push_back(makeRecord(pool.keys.back(), recordLength));
  }
  return pool;
}

void fill(Cache& cache, const Pool& pool, std::size_t from) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(capacity); ++i) {
    const std::size_t n = (from + i) % poolSize;
    cache.Set(pool.keys[n], pool.records[n]);
  }
}

// The caller hands Set texts of its own; making those copies is part of every
// Set benchmark below, and this one measures that part alone.
void BM_ArgumentCopies(benchmark::State& state) {
  const Pool pool = makePool(state.range(0), state.range(1));
  std::size_t n = 0;
  for (auto _ : state) {
    std::string key = pool.keys[n];
    std::string record = pool.records[n];
    benchmark::DoNotOptimize(key.data());
    benchmark::DoNotOptimize(record.data());
    n = (n + 1) % poolSize;
  }
}

// A new key into a full cache: one lookup, one insertion, one eviction.
void BM_SetNewKeyFull(benchmark::State& state) {
  const Pool pool = makePool(state.range(0), state.range(1));
  Cache cache(capacity);
  fill(cache, pool, 0);
  std::size_t n = capacity;
  for (auto _ : state) {
    cache.Set(pool.keys[n], pool.records[n]);
    n = (n + 1) % poolSize;
  }
}

// A present key of a full cache gets a new record.
void BM_SetReplace(benchmark::State& state) {
  const Pool pool = makePool(state.range(0), state.range(1));
  Cache cache(capacity);
  fill(cache, pool, 0);
  std::size_t n = 0;
  for (auto _ : state) {
    cache.Set(pool.keys[n], pool.records[(n + 1) % poolSize]);
    n = (n + 1) % static_cast<std::size_t>(capacity);
  }
}

// The copy of a full cache and its figures, leaving the cache as it is.
void BM_SnapshotKeep(benchmark::State& state) {
  const Pool pool = makePool(state.range(0), state.range(1));
  Cache cache(capacity);
  fill(cache, pool, 0);
  for (auto _ : state) {
    auto snapshot = cache.Snapshot(false);
    benchmark::DoNotOptimize(snapshot.results.size());
  }
}

// Emptying a full cache through a snapshot, then filling it again: one round
// of the node's life between two state polls that collect and clear.
void BM_SnapshotClearThenRefill(benchmark::State& state) {
  const Pool pool = makePool(state.range(0), state.range(1));
  Cache cache(capacity);
  fill(cache, pool, 0);
  for (auto _ : state) {
    auto snapshot = cache.Snapshot(true);
    benchmark::DoNotOptimize(snapshot.results.size());
    fill(cache, pool, 0);
  }
}

// The same round with Clear, which hands nothing out: the difference to the
// benchmark above is what the snapshot adds to plain emptying.
void BM_ClearThenRefill(benchmark::State& state) {
  const Pool pool = makePool(state.range(0), state.range(1));
  Cache cache(capacity);
  fill(cache, pool, 0);
  for (auto _ : state) {
    cache.Clear();
    fill(cache, pool, 0);
  }
}

// Key length, record length.
void lengths(benchmark::internal::Benchmark* b) {
  b->ArgNames({"key", "record"})->Args({12, 300})->Args({40, 300});
}

BENCHMARK(BM_ArgumentCopies)->Apply(lengths);
BENCHMARK(BM_SetNewKeyFull)->Apply(lengths);
BENCHMARK(BM_SetReplace)->Apply(lengths);
BENCHMARK(BM_SnapshotKeep)->Apply(lengths);
BENCHMARK(BM_SnapshotClearThenRefill)->Apply(lengths);
BENCHMARK(BM_ClearThenRefill)->Apply(lengths);

}  // namespace

BENCHMARK_MAIN();
