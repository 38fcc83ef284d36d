#include <windows.h>

#include <new>

#include "platform/pages.h"

namespace vorlo::platform {

// Allocated pages are aligned to the allocation granularity, far more than
// any block asks.
void* PageResource::do_allocate(std::size_t bytes, std::size_t /*alignment*/) {
  void* block =
      VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void PageResource::do_deallocate(void* block, std::size_t /*bytes*/,
                                 std::size_t /*alignment*/) {
  VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace vorlo::platform
