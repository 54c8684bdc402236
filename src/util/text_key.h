#pragma once
// What the caches keyed by a text share: a seeded 128-bit key of the text,
// and the counts they report. Seeded per process, so that whoever writes
// the texts (a script author) cannot aim them at one bucket; a cache still
// compares the full text on every hit, so a collision never serves another
// text's entry.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brivel {

struct TextKey {
  std::uint64_t low;
  std::uint64_t high;
  bool operator==(const TextKey&) const = default;
};

struct TextKeyHash {
  std::size_t operator()(const TextKey& key) const { return key.low; }
};

class TextKeyer {
 public:
  TextKeyer();  // a fresh random seed
  TextKey key_of(std::string_view text) const;

 private:
  const std::uint64_t seed_;
};

// A cache's figures for the metrics page.
struct CacheCounts {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::size_t bytes = 0;
  std::size_t entries = 0;
};

// The same figures as a cache keeps them, updated by any thread.
struct CacheCounters {
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> evictions{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> entries{0};

  CacheCounts snapshot() const {
    return {hits.load(std::memory_order_relaxed), misses.load(std::memory_order_relaxed),
            evictions.load(std::memory_order_relaxed), bytes.load(std::memory_order_relaxed),
            entries.load(std::memory_order_relaxed)};
  }
};

}  // namespace brivel
