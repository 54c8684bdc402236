#pragma once
// Memory about to be written in full, made present in one system call. On
// a virtual machine every first touch of a page traps to the hypervisor; a
// fresh Lua state writes some hundred pages (its chunks, its image, the top
// of its fiber's stack), and a burst of waiting calls makes hundreds of
// states at once.
#include <cstddef>

namespace brivel {

// Populates the whole pages inside [p, p + n) for writing. Does nothing
// where the kernel cannot (before Linux 5.14) or under AddressSanitizer.
void prefault_for_writing(void* p, std::size_t n);

}  // namespace brivel
