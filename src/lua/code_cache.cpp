#include "lua/code_cache.h"

#include <limits>
#include <new>
#include <utility>

namespace brivel::lua {

namespace {

// What an entry costs beyond its two texts: list and map nodes, the shared
// pointer's block, the strings' headers.
constexpr std::size_t kEntryOverhead = 256;

}  // namespace

CodeCache::CodeCache(std::size_t byte_limit, MemoryBudget& budget)
    : limit_(byte_limit), budget_(budget) {}

CodeCache::~CodeCache() = default;

std::shared_ptr<const CompiledScript> CodeCache::find(std::string_view script) {
  if (!enabled()) return nullptr;
  Key key = keyer_.key_of(script);
  Shard& shard = shard_of(key);
  std::shared_ptr<const CompiledScript> found;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.index.find(key);
    if (it != shard.index.end() && it->second->entry->script() == script) {
      it->second->last_used = clock_.fetch_add(1, std::memory_order_relaxed);
      shard.order.splice(shard.order.begin(), shard.order, it->second);
      found = it->second->entry;
    }
  }
  (found ? tally_.hits : tally_.misses).fetch_add(1, std::memory_order_relaxed);
  return found;
}

void CodeCache::insert(std::string_view script, std::string bytecode) {
  if (!enabled()) return;
  std::size_t size = script.size() + bytecode.size() + kEntryOverhead;
  if (size > limit_ || !budget_.try_charge(size)) return;
  Key key = keyer_.key_of(script);
  std::shared_ptr<const CompiledScript> entry;
  try {
    entry = std::make_shared<const CompiledScript>(std::string(script), std::move(bytecode),
                                                   &budget_, size);
  } catch (const std::bad_alloc&) {
    budget_.release(size);
    return;
  }
  Shard& shard = shard_of(key);
  {
    std::lock_guard lock(shard.mutex);
    // Another worker compiled the same text meanwhile, or (never in
    // practice) a different text has this hash: the entry there stays.
    if (shard.index.count(key) != 0) return;
    shard.order.push_front(Slot{key, std::move(entry), clock_.fetch_add(1, std::memory_order_relaxed)});
    shard.index.emplace(key, shard.order.begin());
  }
  tally_.bytes.fetch_add(size, std::memory_order_relaxed);
  tally_.entries.fetch_add(1, std::memory_order_relaxed);
  while (tally_.bytes.load(std::memory_order_relaxed) > limit_ && evict_oldest()) {
  }
}

bool CodeCache::evict_oldest() {
  // Each shard's oldest entry is its list's last; the oldest of those goes.
  Shard* oldest = nullptr;
  std::uint64_t oldest_use = std::numeric_limits<std::uint64_t>::max();
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    if (!shard.order.empty() && shard.order.back().last_used < oldest_use) {
      oldest_use = shard.order.back().last_used;
      oldest = &shard;
    }
  }
  if (oldest == nullptr) return false;
  std::shared_ptr<const CompiledScript> dropped;
  {
    std::lock_guard lock(oldest->mutex);
    // Another insert may have emptied it meanwhile; the caller looks again.
    if (oldest->order.empty()) return true;
    Slot& last = oldest->order.back();
    dropped = std::move(last.entry);
    oldest->index.erase(last.key);
    oldest->order.pop_back();
  }
  tally_.bytes.fetch_sub(dropped->charged(), std::memory_order_relaxed);
  tally_.entries.fetch_sub(1, std::memory_order_relaxed);
  tally_.evictions.fetch_add(1, std::memory_order_relaxed);
  return true;  // the entry's memory goes back when its last user is done
}

CodeCache::Counts CodeCache::counts() const { return tally_.snapshot(); }

namespace {

// lua_Writer appending to a std::string; a failed allocation stops the dump
// instead of unwinding through LuaJIT's frames.
int append_chunk(lua_State*, const void* bytes, std::size_t size, void* out) {
  try {
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

}  // namespace

bool dump_function(lua_State* L, std::string& out) {
  int top = lua_gettop(L);
  out.clear();
  // lua_dump runs its writer in a protected call of its own; on a memory
  // error it leaves that error above the function.
  int rc = lua_dump(L, append_chunk, &out);
  lua_settop(L, top);
  return rc == 0;
}

}  // namespace brivel::lua
