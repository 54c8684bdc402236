/*
 * Keeps parsed templates in order of last use, under a byte limit of its own and a MemoryBudget. A
 * caller tries find first and, on a miss, parses the text and gives the tree to keep, which
 * returns a usable tree whether or not it was stored. order_ runs from the latest use to the
 * oldest and index_ points into it, so the two change together under mutex_. Returned pointers
 * share ownership of the entry, so evicting one leaves a running render unharmed.
 */
#include "file_generation/template_cache.h"

#include <new>
#include <utility>
#include <vector>

namespace brivel::helmish {

namespace {

// What an entry costs beyond its tree: list and index nodes, the shared
// pointer's block.
constexpr std::size_t kEntryOverhead = 160;

}  // namespace

// A kept tree; its bytes stay charged for as long as anyone holds it.
struct TemplateCache::Entry {
  Entry(gotmpl::Template t, MemoryBudget& b, std::size_t c)
      : parsed(std::move(t)), budget(b), charged(c) {}
  ~Entry() { budget.release(charged); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  const gotmpl::Template parsed;
  MemoryBudget& budget;
  const std::size_t charged;
};

TemplateCache::TemplateCache(std::size_t byte_limit, MemoryBudget& budget)
    : limit_(byte_limit), budget_(budget) {}

TemplateCache::~TemplateCache() = default;

std::shared_ptr<const gotmpl::Template> TemplateCache::find(std::string_view text) {
  if (!enabled()) return nullptr;
  Key key = keyer_.key_of(text);
  std::shared_ptr<const Entry> found;
  {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    // The text is compared too, so a different text with the same key counts as a miss.
    if (it != index_.end() && it->second->entry->parsed.source() == text) {
      // splice moves the node without invalidating the iterator held in index_.
      order_.splice(order_.begin(), order_, it->second);
      found = it->second->entry;
    }
  }
  (found ? tally_.hits : tally_.misses).fetch_add(1, std::memory_order_relaxed);
  if (!found) return nullptr;
  // Points at the tree but owns the whole Entry, which keeps the budget charge alive.
  return std::shared_ptr<const gotmpl::Template>(found, &found->parsed);
}

std::shared_ptr<const gotmpl::Template> TemplateCache::keep(std::string_view text,
                                                            gotmpl::Template parsed) {
  std::size_t size = parsed.memory_bytes() + kEntryOverhead;
  // The charge is tried last, so a refusal leaves nothing to release.
  if (!enabled() || size > limit_ || !budget_.try_charge(size)) {
    return std::make_shared<const gotmpl::Template>(std::move(parsed));
  }
  std::shared_ptr<const Entry> entry;
  try {
    entry = std::make_shared<const Entry>(std::move(parsed), budget_, size);
  } catch (const std::bad_alloc&) {
    // No Entry was built, so no destructor will return this charge.
    budget_.release(size);
    throw;
  }
  Key key = keyer_.key_of(text);
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    // Another call parsed the same text meanwhile, or (never in practice) a
    // different text has this hash: the entry there stays.
    if (index_.count(key) == 0) {
      order_.push_front(Slot{key, entry});
      index_.emplace(key, order_.begin());
      tally_.bytes.fetch_add(size, std::memory_order_relaxed);
      tally_.entries.fetch_add(1, std::memory_order_relaxed);
      kept = true;
    }
  }
  if (kept) evict_past_limit();
  return std::shared_ptr<const gotmpl::Template>(entry, &entry->parsed);
}

void TemplateCache::evict_past_limit() {
  std::vector<std::shared_ptr<const Entry>> dropped;  // freed after the lock
  {
    std::lock_guard lock(mutex_);
    // tally_.bytes falls at once, while the budget gets its bytes back only when the last holder
    // lets go.
    while (tally_.bytes.load(std::memory_order_relaxed) > limit_ && !order_.empty()) {
      Slot& last = order_.back();
      tally_.bytes.fetch_sub(last.entry->charged, std::memory_order_relaxed);
      tally_.entries.fetch_sub(1, std::memory_order_relaxed);
      dropped.push_back(std::move(last.entry));
      // The key is read from the slot, so this must precede pop_back.
      index_.erase(last.key);
      order_.pop_back();
    }
  }
  tally_.evictions.fetch_add(dropped.size(), std::memory_order_relaxed);
}

TemplateCache::Counts TemplateCache::counts() const { return tally_.snapshot(); }

}  // namespace brivel::helmish
