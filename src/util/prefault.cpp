/*
 * Asks the kernel to make a range's pages present ahead of the first write, as a hint whose
 * failure is ignored.
 */
#include "util/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace brivel {

void prefault_for_writing([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#if defined(MADV_POPULATE_WRITE) && !defined(__SANITIZE_ADDRESS__)
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Rounds inwards: with 4096-byte pages, p = 5000 and n = 10000 populate 8192 to 12288. Pages
  // only partly covered are left alone.
  std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

}  // namespace brivel
