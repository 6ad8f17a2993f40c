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

void MemoryBudget::add(std::size_t bytes) {
  used_ += bytes;
  if (used_ > peak_) peak_ = used_;
}

void MemoryBudget::give(std::size_t bytes) { used_ -= bytes < used_ ? bytes : used_; }

void MemoryBudget::trim() {
  // glibc keeps freed heap pages, and once a large block it had mapped on its own is
  // freed, it serves blocks of that size from the heap as well.
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  peak_ = used_;
}

}  // namespace ferrox
