#include "lua/state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/memory_budget.h"

namespace brivel::lua {

namespace {

const char kArrayMarkerKey = 0;

constexpr std::size_t kGranule = 16;                 // alignment and class step
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every block goes to malloc so that misuse is caught.
constexpr std::size_t kMaxSmall = 0;
#else
constexpr std::size_t kMaxSmall = 512;               // larger blocks use malloc
#endif
constexpr std::size_t kClasses = kMaxSmall / kGranule + 1;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kSpareChunksPerThread = 64;   // 4 MiB kept warm per thread

std::size_t class_of(std::size_t n) { return (n + kGranule - 1) / kGranule - 1; }
std::size_t class_size(std::size_t c) { return (c + 1) * kGranule; }

// Chunks released by closed states, kept for the next state on this thread.
struct SpareChunks {
  std::vector<void*> chunks;
  ~SpareChunks() {
    for (void* c : chunks) std::free(c);
  }
};
thread_local SpareChunks t_spare;

}  // namespace

// The allocator of one state, and the account of the call that owns it:
// memory (Lua's and the host's), host resources, and the run-time limit.
class Arena {
 public:
  explicit Arena(std::size_t limit) : limit_(limit) {}

  ~Arena() {
    MemoryBudget::service().release(chunks_.size() * kChunkBytes);
    for (void* c : chunks_) {
      if (t_spare.chunks.size() < kSpareChunksPerThread) {
        t_spare.chunks.push_back(c);
      } else {
        std::free(c);
      }
    }
  }

  static void* lua_alloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
    auto* arena = static_cast<Arena*>(ud);
    if (ptr == nullptr) old_size = 0;
    if (new_size == 0) {
      arena->release(ptr, old_size);
      return nullptr;
    }
    if (new_size > old_size && arena->in_use_ - old_size + new_size > arena->limit_) {
      return nullptr;  // LuaJIT raises "not enough memory"
    }
    return arena->resize(ptr, old_size, new_size);
  }

  std::size_t in_use() const { return in_use_; }

  bool charge_host(std::size_t bytes) {
    if (bytes > limit_ - std::min(limit_, in_use_)) return false;
    if (!MemoryBudget::service().try_charge(bytes)) return false;
    in_use_ += bytes;
    return true;
  }
  void release_host(std::size_t bytes) {
    in_use_ -= bytes;
    MemoryBudget::service().release(bytes);
  }
  std::size_t host_left() const {
    std::size_t own = limit_ - std::min(limit_, in_use_);
    const MemoryBudget& service = MemoryBudget::service();
    std::size_t shared = service.limit() - std::min(service.limit(), service.in_use());
    return std::min(own, shared);
  }

  void adopt(HostResource* r) {
    r->owner_ = this;
    r->next_ = resources_;
    if (resources_ != nullptr) resources_->prev_ = r;
    resources_ = r;
  }
  static void unlink(HostResource* r) {
    Arena* owner = r->owner_;
    if (owner == nullptr) return;
    if (r->prev_ != nullptr) r->prev_->next_ = r->next_;
    else owner->resources_ = r->next_;
    if (r->next_ != nullptr) r->next_->prev_ = r->prev_;
    r->owner_ = nullptr;
  }
  // Deletes what __gc did not, newest first (a newer object may use an older one).
  void delete_resources() {
    while (resources_ != nullptr) delete resources_;
  }

  std::optional<Deadline> deadline;
  const std::atomic<bool>* abandoned = nullptr;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };

  void* resize(void* ptr, std::size_t old_size, std::size_t new_size) {
    bool old_small = ptr != nullptr && old_size <= kMaxSmall;
    if (ptr == nullptr) return allocate(new_size);
    if (!old_small && new_size > kMaxSmall) {
      if (new_size > old_size && !MemoryBudget::service().try_charge(new_size - old_size)) {
        return nullptr;
      }
      void* out = std::realloc(ptr, new_size);
      if (out == nullptr) {
        if (new_size > old_size) MemoryBudget::service().release(new_size - old_size);
        return nullptr;
      }
      if (new_size < old_size) MemoryBudget::service().release(old_size - new_size);
      in_use_ = in_use_ - old_size + new_size;
      return out;
    }
    if (old_small && new_size <= kMaxSmall && class_of(old_size) == class_of(new_size)) {
      in_use_ = in_use_ - old_size + new_size;
      return ptr;
    }
    void* out = allocate(new_size);
    if (out == nullptr) return nullptr;
    std::memcpy(out, ptr, std::min(old_size, new_size));
    release(ptr, old_size);
    return out;
  }

  void* allocate(std::size_t n) {
    if (n > kMaxSmall) {
      if (!MemoryBudget::service().try_charge(n)) return nullptr;
      void* out = std::malloc(n);
      if (out == nullptr) {
        MemoryBudget::service().release(n);
        return nullptr;
      }
      in_use_ += n;
      return out;
    }
    std::size_t c = class_of(n);
    void* out = free_[c];
    if (out != nullptr) {
      free_[c] = free_[c]->next;
    } else {
      std::size_t size = class_size(c);
      if (static_cast<std::size_t>(end_ - cursor_) < size && !new_chunk()) return nullptr;
      out = cursor_;
      cursor_ += size;
    }
    in_use_ += n;
    return out;
  }

  void release(void* ptr, std::size_t size) {
    if (ptr == nullptr) return;
    in_use_ -= size;
    if (size > kMaxSmall) {
      std::free(ptr);
      MemoryBudget::service().release(size);
      return;
    }
    std::size_t c = class_of(size);
    auto* block = static_cast<FreeBlock*>(ptr);
    block->next = free_[c];
    free_[c] = block;
  }

  bool new_chunk() {
    if (!MemoryBudget::service().try_charge(kChunkBytes)) return false;
    void* chunk;
    if (!t_spare.chunks.empty()) {
      chunk = t_spare.chunks.back();
      t_spare.chunks.pop_back();
    } else {
      chunk = std::aligned_alloc(kGranule, kChunkBytes);
      if (chunk == nullptr) {
        MemoryBudget::service().release(kChunkBytes);
        return false;
      }
    }
    chunks_.push_back(chunk);
    cursor_ = static_cast<char*>(chunk);
    end_ = cursor_ + kChunkBytes;
    return true;
  }

  std::size_t limit_;
  std::size_t in_use_ = 0;
  FreeBlock* free_[kClasses] = {};
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  std::vector<void*> chunks_;
  HostResource* resources_ = nullptr;
};

State::State(std::size_t memory_limit) : arena_(std::make_unique<Arena>(memory_limit)) {
  L_ = lua_newstate(&Arena::lua_alloc, arena_.get());
}

State::~State() {
  if (L_ != nullptr) lua_close(L_);
  arena_->delete_resources();
}

std::size_t State::bytes_in_use() const { return arena_->in_use(); }

namespace {

// The account of the state; nullptr for a state made by someone else.
Arena* arena_of(lua_State* L) {
  void* ud = nullptr;
  lua_Alloc f = lua_getallocf(L, &ud);
  return f == &Arena::lua_alloc ? static_cast<Arena*>(ud) : nullptr;
}

}  // namespace

HostResource::~HostResource() {
  if (owner_ != nullptr && charged_ > 0) owner_->release_host(charged_);
  Arena::unlink(this);
}

bool HostResource::charge_memory(std::size_t bytes) {
  if (owner_ == nullptr) return true;  // a state of someone else's: nothing counts
  if (!owner_->charge_host(bytes)) return false;
  charged_ += bytes;
  return true;
}

void HostResource::release_memory(std::size_t bytes) {
  bytes = std::min(bytes, charged_);
  if (owner_ != nullptr) owner_->release_host(bytes);
  charged_ -= bytes;
}

void adopt_host_resource(lua_State* L, HostResource* resource) {
  if (Arena* arena = arena_of(L)) arena->adopt(resource);
}

bool charge_host_memory(lua_State* L, std::size_t bytes) {
  Arena* arena = arena_of(L);
  return arena == nullptr || arena->charge_host(bytes);
}

void release_host_memory(lua_State* L, std::size_t bytes) {
  if (Arena* arena = arena_of(L)) arena->release_host(bytes);
}

std::size_t host_memory_left(lua_State* L) {
  Arena* arena = arena_of(L);
  return arena == nullptr ? MemoryBudget::service().limit() : arena->host_left();
}

void set_deadline(lua_State* L, std::optional<Deadline> deadline,
                  const std::atomic<bool>* abandoned) {
  if (Arena* arena = arena_of(L)) {
    arena->deadline = deadline;
    arena->abandoned = abandoned;
  }
}

std::optional<Deadline> deadline(lua_State* L) {
  Arena* arena = arena_of(L);
  return arena == nullptr ? std::nullopt : arena->deadline;
}

bool run_time_expired(lua_State* L) {
  Arena* arena = arena_of(L);
  if (arena == nullptr || !arena->deadline) return false;
  if (arena->abandoned != nullptr && arena->abandoned->load(std::memory_order_relaxed)) return true;
  return std::chrono::steady_clock::now() >= *arena->deadline;
}


void push_array_marker(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

bool has_array_marker(lua_State* L, int idx) {
  if (!lua_getmetatable(L, idx)) return false;
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

}  // namespace brivel::lua
