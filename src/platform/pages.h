// Memory straight from the system, in whole pages, given back to it when
// freed: none of it stays in the C library's heap, whose arenas keep what
// is freed for later blocks of the same thread.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace vorlo::platform {

// A resource for large blocks that live and go together (a memory pool's
// chunks): each block is pages of its own, so freeing it lowers the
// program's resident memory at once. Throws std::bad_alloc when the system
// has no memory to give.
class PageResource final : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* block, std::size_t bytes,
                     std::size_t alignment) override;
  bool do_is_equal(
      const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace vorlo::platform
