#include "cmd/tarnwell/memory.hpp"

#include <malloc.h>

namespace tarnwell::memory {

void SettleAllocator() {
#if defined(__GLIBC__)
  // glibc hands the free memory of its main arena back on malloc_trim, but never the top of a
  // thread's own arena: the API workers' answers would stay resident after every burst. The
  // threads allocate little besides the /status documents, so sharing one arena costs them
  // nothing measurable.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tarnwell::memory
