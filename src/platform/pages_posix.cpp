#include <sys/mman.h>

#include <new>

#include "platform/pages.h"

namespace vorlo::platform {

// Mapped pages are aligned to the page, far more than any block asks.
void* PageResource::do_allocate(std::size_t bytes, std::size_t /*alignment*/) {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void PageResource::do_deallocate(void* block, std::size_t bytes,
                                 std::size_t /*alignment*/) {
  munmap(block, bytes);
}

}  // namespace vorlo::platform
