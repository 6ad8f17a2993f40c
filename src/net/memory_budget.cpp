#include "net/memory_budget.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ferrox {

bool MemoryBudget::take(std::size_t bytes) {
  if (bytes > cap_ - used_) return false;
  used_ += bytes;
  if (used_ > peak_) peak_ = used_;
  return true;
}

void MemoryBudget::give(std::size_t bytes) {
  used_ -= bytes < used_ ? bytes : used_;
  if (used_ != 0) return;
    // glibc keeps freed heap pages, and after a large mmap'd block is freed it serves
    // blocks of that size from the heap too; after a burst of large bodies the process
    // would stay at its peak size while idle.
#if defined(__GLIBC__)
  if (peak_ >= trimAbove_) malloc_trim(0);
#endif
  peak_ = 0;
}

}  // namespace ferrox
