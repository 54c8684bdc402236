#include "lua/arena.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lua/state.h"
#include "util/memory_budget.h"
#include "util/prefault.h"

namespace brivel::lua {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kSpareChunksPerThread = 64;  // 4 MiB kept warm per thread

// Set once this thread's spare chunks are gone. A state that a thread_local
// holds may be destroyed after them at thread exit (thread_locals go in
// reverse order of construction, and the spares are made while the state is
// prepared); it then frees its chunks itself. A plain bool has no
// destructor, so it can be read at any point of the exit.
thread_local bool t_spare_gone = false;

// Chunks released by closed states, kept for the next state on this thread.
struct SpareChunks {
  std::vector<void*> chunks;
  ~SpareChunks() {
    t_spare_gone = true;
    for (void* c : chunks) std::free(c);
  }
};
thread_local SpareChunks t_spare;

MemoryBudget& budget() { return MemoryBudget::service(); }

// What every arena holds of the heap (chunks, large blocks, images), for the
// metrics page; spare chunks are not counted.
std::atomic<std::size_t> g_heap_bytes{0};

// Chunks and large blocks count against the budget and the total above.
bool charge_heap(std::size_t bytes) {
  if (!budget().try_charge(bytes)) return false;
  g_heap_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void release_heap(std::size_t bytes) {
  budget().release(bytes);
  g_heap_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace

// In front of every large block; 32 bytes keep the block 16-aligned.
struct alignas(16) Arena::LargeBlock {
  LargeBlock* prev;
  LargeBlock* next;
  std::size_t size;
  bool pristine;  // part of the image: never freed, copied back on restore

  void* payload() { return this + 1; }
  static LargeBlock* of(void* payload) { return static_cast<LargeBlock*>(payload) - 1; }
};

struct Arena::Image {
  std::size_t chunks = 0;
  std::size_t last_chunk_used = 0;
  std::vector<LargeBlock*> large;  // in list order
  // The chunks' bytes, then the large blocks' payloads. Left uninitialised
  // until copied into: a state is imaged once per worker fiber, and a burst
  // of waiting calls makes hundreds at once.
  std::unique_ptr<char[]> bytes;
  std::size_t bytes_size = 0;
  FreeBlock* free[kClasses] = {};
  char* cursor = nullptr;
  char* end = nullptr;
  std::size_t in_use = 0;
};

Arena::Arena(std::size_t limit) : limit_(limit) {}

Arena::~Arena() {
  free_large_blocks(/*keep_pristine=*/false);
  give_back_chunks(0);
  if (image_ != nullptr) g_heap_bytes.fetch_sub(image_->bytes_size, std::memory_order_relaxed);
}

void* Arena::lua_alloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
  auto* arena = static_cast<Arena*>(ud);
  if (ptr == nullptr) old_size = 0;
  if (new_size == 0) {
    if (!arena->closing_) arena->release(ptr, old_size);
    return nullptr;
  }
  if (new_size > old_size && arena->in_use_ - old_size + new_size > arena->limit_) {
    return nullptr;  // LuaJIT raises "not enough memory"
  }
  return arena->resize(ptr, old_size, new_size);
}

void* Arena::resize(void* ptr, std::size_t old_size, std::size_t new_size) {
  if (ptr == nullptr) return allocate(new_size);
  bool old_small = old_size <= kMaxSmall;
  if (!old_small && new_size > kMaxSmall && !LargeBlock::of(ptr)->pristine) {
    return resize_large(ptr, old_size, new_size);
  }
  if (old_small && new_size <= kMaxSmall && old_size > 0 &&
      (old_size + kGranule - 1) / kGranule == (new_size + kGranule - 1) / kGranule) {
    in_use_ = in_use_ - old_size + new_size;
    return ptr;
  }
  void* out = allocate(new_size);
  if (out == nullptr) return nullptr;
  std::memcpy(out, ptr, std::min(old_size, new_size));
  release(ptr, old_size);
  return out;
}

void* Arena::allocate(std::size_t n) {
  if (n > kMaxSmall) return allocate_large(n);
  std::size_t c = (n + kGranule - 1) / kGranule - 1;
  void* out = free_[c];
  if (out != nullptr) {
    free_[c] = free_[c]->next;
  } else {
    std::size_t size = (c + 1) * kGranule;
    if (static_cast<std::size_t>(end_ - cursor_) < size && !new_chunk()) return nullptr;
    out = cursor_;
    cursor_ += size;
  }
  in_use_ += n;
  return out;
}

void Arena::release(void* ptr, std::size_t size) {
  if (ptr == nullptr) return;
  in_use_ -= size;
  if (size > kMaxSmall) {
    release_large(ptr);
    return;
  }
  auto* block = static_cast<FreeBlock*>(ptr);
  std::size_t c = (size + kGranule - 1) / kGranule - 1;
  block->next = free_[c];
  free_[c] = block;
}

bool Arena::new_chunk() {
  if (!charge_heap(kChunkBytes)) return false;
  void* chunk;
  if (!t_spare_gone && !t_spare.chunks.empty()) {
    chunk = t_spare.chunks.back();
    t_spare.chunks.pop_back();
  } else {
    chunk = std::aligned_alloc(kGranule, kChunkBytes);
    if (chunk == nullptr) {
      release_heap(kChunkBytes);
      return false;
    }
    prefault_for_writing(chunk, kChunkBytes);
  }
  chunks_.push_back(chunk);
  cursor_ = static_cast<char*>(chunk);
  end_ = cursor_ + kChunkBytes;
  return true;
}

std::size_t Arena::all_held_bytes() { return g_heap_bytes.load(std::memory_order_relaxed); }

std::size_t Arena::held_bytes() const {
  return chunks_.size() * kChunkBytes + linked_large_bytes_ +
         (image_ != nullptr ? image_->bytes_size : 0);
}

void Arena::release_thread_spares() {
  if (t_spare_gone) return;
  for (void* c : t_spare.chunks) std::free(c);
  t_spare.chunks.clear();
  t_spare.chunks.shrink_to_fit();
}

void Arena::give_back_chunks(std::size_t keep) {
  release_heap((chunks_.size() - keep) * kChunkBytes);
  for (std::size_t i = keep; i < chunks_.size(); ++i) {
    if (!t_spare_gone && t_spare.chunks.size() < kSpareChunksPerThread) {
      t_spare.chunks.push_back(chunks_[i]);
    } else {
      std::free(chunks_[i]);
    }
  }
  chunks_.resize(keep);
}

void Arena::link_large(LargeBlock* block) {
  linked_large_bytes_ += block->size;
  block->prev = nullptr;
  block->next = large_;
  if (large_ != nullptr) large_->prev = block;
  large_ = block;
}

void Arena::unlink_large(LargeBlock* block) {
  linked_large_bytes_ -= block->size;
  if (block->prev != nullptr) block->prev->next = block->next;
  else large_ = block->next;
  if (block->next != nullptr) block->next->prev = block->prev;
}

void* Arena::allocate_large(std::size_t n) {
  if (!charge_heap(n)) return nullptr;
  auto* block = static_cast<LargeBlock*>(std::malloc(sizeof(LargeBlock) + n));
  if (block == nullptr) {
    release_heap(n);
    return nullptr;
  }
  block->size = n;
  block->pristine = false;
  link_large(block);
  in_use_ += n;
  return block->payload();
}

void* Arena::resize_large(void* ptr, std::size_t old_size, std::size_t new_size) {
  if (new_size > old_size && !charge_heap(new_size - old_size)) return nullptr;
  LargeBlock* old_block = LargeBlock::of(ptr);
  unlink_large(old_block);
  auto* block = static_cast<LargeBlock*>(std::realloc(old_block, sizeof(LargeBlock) + new_size));
  if (block == nullptr) {
    link_large(old_block);
    if (new_size > old_size) release_heap(new_size - old_size);
    return nullptr;
  }
  if (new_size < old_size) release_heap(old_size - new_size);
  block->size = new_size;
  link_large(block);
  in_use_ = in_use_ - old_size + new_size;
  return block->payload();
}

void Arena::release_large(void* ptr) {
  LargeBlock* block = LargeBlock::of(ptr);
  unlink_large(block);
  // A block of the image stays where it is, for the restore to fill again.
  if (block->pristine) return;
  release_heap(block->size);
  std::free(block);
}

void Arena::free_large_blocks(bool keep_pristine) {
  for (LargeBlock* block = large_; block != nullptr;) {
    LargeBlock* next = block->next;
    if (!block->pristine) {
      release_heap(block->size);
      std::free(block);
    }
    block = next;
  }
  large_ = nullptr;
  linked_large_bytes_ = 0;
  if (keep_pristine || image_ == nullptr) return;
  // Listed or not (a call may have let one go), every block of the image.
  for (LargeBlock* block : image_->large) {
    release_heap(block->size);
    std::free(block);
  }
}

void Arena::take_image() {
  if (image_ != nullptr) g_heap_bytes.fetch_sub(image_->bytes_size, std::memory_order_relaxed);
  image_ = std::make_unique<Image>();
  Image& image = *image_;
  image.chunks = chunks_.size();
  image.last_chunk_used = chunks_.empty() ? 0 : static_cast<std::size_t>(cursor_ - static_cast<char*>(chunks_.back()));
  std::size_t chunk_total = image.chunks == 0 ? 0 : (image.chunks - 1) * kChunkBytes + image.last_chunk_used;
  std::size_t large_total = 0;
  for (LargeBlock* block = large_; block != nullptr; block = block->next) large_total += block->size;
  image.bytes.reset(new char[chunk_total + large_total]);
  image.bytes_size = chunk_total + large_total;
  g_heap_bytes.fetch_add(image.bytes_size, std::memory_order_relaxed);
  prefault_for_writing(image.bytes.get(), chunk_total + large_total);
  char* out = image.bytes.get();
  for (std::size_t i = 0; i < image.chunks; ++i) {
    std::size_t bytes = i + 1 < image.chunks ? kChunkBytes : image.last_chunk_used;
    std::memcpy(out, chunks_[i], bytes);
    out += bytes;
  }
  for (LargeBlock* block = large_; block != nullptr; block = block->next) {
    block->pristine = true;
    image.large.push_back(block);
    std::memcpy(out, block->payload(), block->size);
    out += block->size;
  }
  std::copy(std::begin(free_), std::end(free_), std::begin(image.free));
  image.cursor = cursor_;
  image.end = end_;
  image.in_use = in_use_;
}

void Arena::restore_image() {
  Image& image = *image_;
  free_large_blocks(/*keep_pristine=*/true);
  give_back_chunks(image.chunks);
  const char* bytes = image.bytes.get();
  for (std::size_t i = 0; i < image.chunks; ++i) {
    std::size_t n = i + 1 < image.chunks ? kChunkBytes : image.last_chunk_used;
    std::memcpy(chunks_[i], bytes, n);
    bytes += n;
  }
  for (auto it = image.large.rbegin(); it != image.large.rend(); ++it) link_large(*it);
  for (LargeBlock* block : image.large) {
    std::memcpy(block->payload(), bytes, block->size);
    bytes += block->size;
  }
  std::copy(std::begin(image.free), std::end(image.free), std::begin(free_));
  cursor_ = image.cursor;
  end_ = image.end;
  in_use_ = image.in_use;
  closing_ = false;
  finalizers_ = false;
  deadline.reset();
  abandoned = nullptr;
}

bool Arena::charge_host(std::size_t bytes) {
  if (bytes > limit_ - std::min(limit_, in_use_)) return false;
  if (!budget().try_charge(bytes)) return false;
  in_use_ += bytes;
  return true;
}

void Arena::release_host(std::size_t bytes) {
  in_use_ -= bytes;
  budget().release(bytes);
}

std::size_t Arena::host_left() const {
  std::size_t own = limit_ - std::min(limit_, in_use_);
  const MemoryBudget& service = MemoryBudget::service();
  std::size_t shared = service.limit() - std::min(service.limit(), service.in_use());
  return std::min(own, shared);
}

void Arena::adopt(HostResource* r) {
  r->owner_ = this;
  r->prev_ = nullptr;
  r->next_ = resources_;
  if (resources_ != nullptr) resources_->prev_ = r;
  resources_ = r;
}

void Arena::unlink(HostResource* r) {
  Arena* owner = r->owner_;
  if (owner == nullptr) return;
  if (r->prev_ != nullptr) r->prev_->next_ = r->next_;
  else owner->resources_ = r->next_;
  if (r->next_ != nullptr) r->next_->prev_ = r->prev_;
  r->owner_ = nullptr;
}

void Arena::delete_resources() {
  while (resources_ != nullptr) delete resources_;
}

}  // namespace brivel::lua
