/*
 * Backs the page calls with mmap, munmap and madvise on private anonymous mappings.
 */
#include "platform/memory.h"

#include <sys/mman.h>

namespace tw::platform {

void* map_zeroed_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED rather than null, so it is turned into null here.
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* pages, std::size_t bytes) {
  if (pages != nullptr) ::munmap(pages, bytes);
}

void prefer_huge_pages(void* pages, std::size_t bytes) { ::madvise(pages, bytes, MADV_HUGEPAGE); }

// On a private anonymous mapping, MADV_DONTNEED makes later reads see fresh zero pages.
void discard_pages(void* pages, std::size_t bytes) { ::madvise(pages, bytes, MADV_DONTNEED); }

}  // namespace tw::platform
