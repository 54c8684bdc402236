#pragma once
// Compiled scripts kept between calls: LuaJIT bytecode (with its debug
// information, so positions and tracebacks read as from source) keyed by
// the script's exact text. Each call still gets a fresh state and fetches
// its script; what it skips is parsing text it has seen before.
//
// Entries are found by a 128-bit hash of the text, then compared in full,
// so two scripts never share an entry. The cache is split into shards, each
// with its own lock held only to look up or splice one entry; the byte
// limit is kept for all shards together by evicting the least recently used
// entry across them. Held bytes are charged to a MemoryBudget.
#include <lua.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/memory_budget.h"
#include "util/text_key.h"

namespace brivel::lua {

// The default byte limit (CODE_CACHE_LIMIT).
inline constexpr std::size_t kDefaultCodeCacheLimit = std::size_t{64} << 20;

// One script and the bytecode the host compiled from it. The bytes stay
// charged to the budget for as long as anyone holds the entry.
class CompiledScript {
 public:
  CompiledScript(std::string script, std::string bytecode, MemoryBudget* budget,
                 std::size_t charged)
      : script_(std::move(script)), bytecode_(std::move(bytecode)), budget_(budget),
        charged_(charged) {}
  ~CompiledScript() { budget_->release(charged_); }
  CompiledScript(const CompiledScript&) = delete;
  CompiledScript& operator=(const CompiledScript&) = delete;

  const std::string& script() const { return script_; }
  const std::string& bytecode() const { return bytecode_; }
  std::size_t charged() const { return charged_; }

 private:
  std::string script_;
  std::string bytecode_;
  MemoryBudget* budget_;
  std::size_t charged_;
};

class CodeCache {
 public:
  // byte_limit 0 turns the cache off: find() answers nothing and insert()
  // keeps nothing, without hashing.
  explicit CodeCache(std::size_t byte_limit, MemoryBudget& budget = MemoryBudget::service());
  ~CodeCache();
  CodeCache(const CodeCache&) = delete;
  CodeCache& operator=(const CodeCache&) = delete;

  bool enabled() const { return limit_ > 0; }
  std::size_t limit() const { return limit_; }

  // The entry for exactly this text, or null (counted as a hit or a miss).
  std::shared_ptr<const CompiledScript> find(std::string_view script);
  // Keeps `bytecode` for `script`, evicting older entries past the limit.
  // Nothing is kept when the entry alone is over the limit or the budget
  // has no room for it.
  void insert(std::string_view script, std::string bytecode);

  using Counts = CacheCounts;
  Counts counts() const;

 private:
  using Key = TextKey;
  struct Slot {
    Key key;
    std::shared_ptr<const CompiledScript> entry;
    std::uint64_t last_used;
  };
  // Most recently used first; the map points into the list.
  struct Shard {
    mutable std::mutex mutex;
    std::list<Slot> order;
    std::unordered_map<Key, std::list<Slot>::iterator, TextKeyHash> index;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_of(const Key& key) { return shards_[key.high % kShards]; }
  // Drops the least recently used entry of all shards; false when empty.
  bool evict_oldest();

  const std::size_t limit_;
  MemoryBudget& budget_;
  const TextKeyer keyer_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> clock_{0};
  CacheCounters tally_;
};

// LuaJIT's bytecode of the Lua function on top of the stack, debug
// information kept; false when it cannot be written (out of memory). The
// stack is left as it was.
bool dump_function(lua_State* L, std::string& out);

}  // namespace brivel::lua
