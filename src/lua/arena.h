#pragma once
// The allocator of one Lua state, and the account of the call that owns it.
//
// Small blocks come from per-state size classes carved out of 64 KiB chunks
// that each thread recycles; large blocks from malloc, each behind a header
// that links it into the arena's list. A state lives for one call at a time
// and is used by one thread at a time (a parked call may go on on another),
// so nothing here needs a lock.
//
// An arena can keep an image of itself: the bytes of every chunk and large
// block that a freshly prepared state holds, and the allocator's own
// bookkeeping. Restoring the image after the state has been closed brings
// the very same state back, at the same addresses, for the next call: a
// copy of some kilobytes instead of rebuilding thousands of objects.
#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace brivel::lua {

class HostResource;

class Arena {
 public:
  explicit Arena(std::size_t limit);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  static void* lua_alloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size);

  std::size_t in_use() const { return in_use_; }
  // Bytes taken from the heap: chunks, large blocks and the image. Between
  // calls (after restore_image) every large block is listed.
  std::size_t held_bytes() const;
  // What all arenas together hold of the heap.
  static std::size_t all_held_bytes();
  // Frees the spare chunks the calling thread keeps for the next state.
  static void release_thread_spares();
  void set_limit(std::size_t limit) { limit_ = limit; }

  // While closing, frees are not carried out: the memory goes back whole
  // afterwards (restore, or the destructor), which saves a walk of every
  // block and keeps what lua_close still reads intact.
  void begin_closing() { closing_ = true; }

  // Set when objects with finalizers may exist (see note_finalizers).
  void note_finalizers() { finalizers_ = true; }
  bool may_have_finalizers() const { return finalizers_; }

  // Records the image (once the state is prepared and idle).
  void take_image();
  bool has_image() const { return image_ != nullptr; }
  // After lua_close: frees what the call allocated and copies the image
  // back. Host resources must be deleted first.
  void restore_image();

  // Host memory and resources of the call (see state.h).
  bool charge_host(std::size_t bytes);
  void release_host(std::size_t bytes);
  std::size_t host_left() const;
  void adopt(HostResource* r);
  static void unlink(HostResource* r);
  // Deletes what __gc did not, newest first (a newer object may use an older one).
  void delete_resources();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  const std::atomic<bool>* abandoned = nullptr;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct LargeBlock;
  struct Image;

  static constexpr std::size_t kGranule = 16;  // alignment and class step
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer every block goes to malloc so that misuse is caught.
  static constexpr std::size_t kMaxSmall = 0;
#else
  static constexpr std::size_t kMaxSmall = 512;  // larger blocks use malloc
#endif
  static constexpr std::size_t kClasses = kMaxSmall / kGranule + 1;

  void* resize(void* ptr, std::size_t old_size, std::size_t new_size);
  void* allocate(std::size_t n);
  void release(void* ptr, std::size_t size);
  bool new_chunk();
  void* allocate_large(std::size_t n);
  void* resize_large(void* ptr, std::size_t old_size, std::size_t new_size);
  void release_large(void* ptr);
  void link_large(LargeBlock* block);
  void unlink_large(LargeBlock* block);
  void free_large_blocks(bool keep_pristine);
  void give_back_chunks(std::size_t keep);

  std::size_t limit_;
  std::size_t in_use_ = 0;
  FreeBlock* free_[kClasses] = {};
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  std::vector<void*> chunks_;
  LargeBlock* large_ = nullptr;
  std::size_t linked_large_bytes_ = 0;  // the sizes of the blocks in large_
  HostResource* resources_ = nullptr;
  bool closing_ = false;
  bool finalizers_ = false;
  std::unique_ptr<Image> image_;
};

}  // namespace brivel::lua
