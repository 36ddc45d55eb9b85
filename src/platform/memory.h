#pragma once
// Memory taken from the system in whole pages, for large buffers and tables that are touched sparsely.
#include <cstddef>

namespace tw::platform {

// Maps `bytes` (> 0, a multiple of the page size) of private anonymous memory that reads as zero; a page takes
// physical memory only once it is touched. The caller owns the mapping and gives it back with unmap_pages.
// Null when the system has no memory left.
void* map_zeroed_pages(std::size_t bytes);

// Gives back a mapping of map_zeroed_pages, with the size it was mapped with. Null is passed over.
void unmap_pages(void* pages, std::size_t bytes);

// Asks for huge pages in the range, which spares a large buffer the cost of touching each small page and a
// table probed at random most misses of the address cache. Only a hint: it may have no effect.
void prefer_huge_pages(void* pages, std::size_t bytes);

// Hands the physical memory of the range back to the system: the range stays mapped, and reads as zero again.
void discard_pages(void* pages, std::size_t bytes);

}  // namespace tw::platform
