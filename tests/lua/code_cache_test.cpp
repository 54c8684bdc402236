// The compiled-script cache on its own: keys, the byte limit, the budget.
#include "lua/code_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace brivel::lua {
namespace {

// Bytes an entry of `script` with `bytecode` is charged: its texts and a
// fixed overhead, read off the cache itself.
std::size_t entry_size(const std::string& script, const std::string& bytecode) {
  MemoryBudget budget(1 << 20);
  CodeCache cache(1 << 20, budget);
  cache.insert(script, bytecode);
  return cache.counts().bytes;
}

TEST(CodeCache, FindsExactlyTheTextThatWasInserted) {
  MemoryBudget budget(1 << 20);
  CodeCache cache(1 << 20, budget);
  // Same length, different text: never each other's entry.
  cache.insert("return { a = 1 }", "bytecode-1");
  cache.insert("return { a = 2 }", "bytecode-2");
  ASSERT_NE(cache.find("return { a = 1 }"), nullptr);
  EXPECT_EQ(cache.find("return { a = 1 }")->bytecode(), "bytecode-1");
  EXPECT_EQ(cache.find("return { a = 2 }")->bytecode(), "bytecode-2");
  EXPECT_EQ(cache.find("return { a = 3 }"), nullptr);
  EXPECT_EQ(cache.find("return { a = 1 } "), nullptr);
  EXPECT_EQ(cache.find(""), nullptr);
  // A second insert of a known text keeps the first entry.
  cache.insert("return { a = 1 }", "other");
  EXPECT_EQ(cache.find("return { a = 1 }")->bytecode(), "bytecode-1");

  CodeCache::Counts counts = cache.counts();
  EXPECT_EQ(counts.hits, 4u);
  EXPECT_EQ(counts.misses, 3u);
  EXPECT_EQ(counts.entries, 2u);
  EXPECT_EQ(counts.evictions, 0u);
  EXPECT_EQ(budget.in_use(), counts.bytes);
}

TEST(CodeCache, EvictsTheLeastRecentlyUsedPastTheLimit) {
  const std::string bytecode(300, 'b');
  std::size_t one = entry_size("script 1", bytecode);
  MemoryBudget budget(1 << 20);
  CodeCache cache(3 * one, budget);
  for (int i = 1; i <= 3; ++i) cache.insert("script " + std::to_string(i), bytecode);
  ASSERT_NE(cache.find("script 1"), nullptr);  // now the most recent
  cache.insert("script 4", bytecode);          // over the limit: script 2 goes
  EXPECT_EQ(cache.find("script 2"), nullptr);
  EXPECT_NE(cache.find("script 1"), nullptr);
  EXPECT_NE(cache.find("script 3"), nullptr);
  EXPECT_NE(cache.find("script 4"), nullptr);
  EXPECT_EQ(cache.counts().evictions, 1u);
  EXPECT_LE(cache.counts().bytes, cache.limit());

  // An entry larger than the whole limit is not kept, and evicts nothing.
  cache.insert("huge", std::string(4 * one, 'x'));
  EXPECT_EQ(cache.find("huge"), nullptr);
  EXPECT_EQ(cache.counts().entries, 3u);

  // Many more texts than fit: the bytes held never pass the limit.
  for (int i = 0; i < 1000; ++i) {
    cache.insert("many " + std::to_string(i), bytecode);
    ASSERT_LE(cache.counts().bytes, cache.limit());
  }
  EXPECT_EQ(budget.in_use(), cache.counts().bytes);
}

TEST(CodeCache, AnEntryInUseKeepsItsMemoryChargedUntilReleased) {
  const std::string bytecode(300, 'b');
  std::size_t one = entry_size("first", bytecode);
  MemoryBudget budget(1 << 20);
  CodeCache cache(one, budget);
  cache.insert("first", bytecode);
  auto held = cache.find("first");
  cache.insert("secnd", bytecode);  // evicts "first" while it is held
  EXPECT_EQ(cache.find("first"), nullptr);
  EXPECT_EQ(held->bytecode(), bytecode);
  EXPECT_EQ(budget.in_use(), 2 * one);
  held.reset();
  EXPECT_EQ(budget.in_use(), one);
}

TEST(CodeCache, KeepsNothingWhenTheBudgetIsSpentOrTheLimitIsZero) {
  MemoryBudget full(100);
  CodeCache starved(1 << 20, full);
  starved.insert("return {}", "bytecode");
  EXPECT_EQ(starved.find("return {}"), nullptr);
  EXPECT_EQ(full.in_use(), 0u);

  MemoryBudget budget(1 << 20);
  CodeCache off(0, budget);
  EXPECT_FALSE(off.enabled());
  off.insert("return {}", "bytecode");
  EXPECT_EQ(off.find("return {}"), nullptr);
  CodeCache::Counts counts = off.counts();
  EXPECT_EQ(counts.hits + counts.misses + counts.entries + counts.bytes, 0u);
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace brivel::lua
