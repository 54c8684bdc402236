#pragma once
// Parsed templates kept between calls, keyed by the template's exact text.
// A parse tree is immutable once built, so one kept tree serves any number
// of renderings at once; a rendering holds its tree for as long as it runs,
// even when the cache drops it meanwhile.
//
// Entries are found by a seeded 128-bit hash of the text, then compared in
// full against the text the tree was parsed from, so two texts never share
// an entry. Texts that fail to parse are never kept: their failure is
// reported again on every call. The byte limit covers the trees' whole
// memory (source copy, nodes, constants); held bytes are charged to a
// MemoryBudget. One lock guards the index and is held only to look up or
// splice one entry: parsing and eviction's frees happen outside it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "gotmpl/template.h"
#include "util/memory_budget.h"
#include "util/text_key.h"

namespace brivel::helmish {

// The default byte limit (TEMPLATE_CACHE_LIMIT).
inline constexpr std::size_t kDefaultTemplateCacheLimit = std::size_t{4} << 20;

class TemplateCache {
 public:
  // byte_limit 0 turns the cache off: find() answers nothing and keep()
  // keeps nothing, without hashing.
  explicit TemplateCache(std::size_t byte_limit, MemoryBudget& budget = MemoryBudget::service());
  ~TemplateCache();
  TemplateCache(const TemplateCache&) = delete;
  TemplateCache& operator=(const TemplateCache&) = delete;

  bool enabled() const { return limit_ > 0; }
  std::size_t limit() const { return limit_; }

  // The tree parsed from exactly this text, or null (counted as a hit or a
  // miss).
  std::shared_ptr<const gotmpl::Template> find(std::string_view text);
  // Shares `parsed` (parsed from `text`) and keeps it unless it alone is
  // over the limit or the budget has no room; older entries are evicted past
  // the limit. The answer is usable either way.
  std::shared_ptr<const gotmpl::Template> keep(std::string_view text, gotmpl::Template parsed);

  using Counts = CacheCounts;
  Counts counts() const;

 private:
  using Key = TextKey;
  struct Entry;
  struct Slot {
    Key key;
    std::shared_ptr<const Entry> entry;
  };

  // Drops least recently used entries until the bytes are within the limit.
  void evict_past_limit();

  const std::size_t limit_;
  MemoryBudget& budget_;
  const TextKeyer keyer_;
  mutable std::mutex mutex_;
  std::list<Slot> order_;  // most recently used first; the index points into it
  std::unordered_map<Key, std::list<Slot>::iterator, TextKeyHash> index_;
  CacheCounters tally_;
};

}  // namespace brivel::helmish
