#pragma once
// A cap on the body bytes that requests in flight hold at one time, so that no load can
// make the process grow without bound. Used on the event loop's thread only.

#include <cstddef>

namespace ferrox {

class MemoryBudget {
 public:
  // `trimAbove`: once the count has been this high, trim() is worth its cost when the
  // count is back at zero.
  explicit MemoryBudget(std::size_t cap, std::size_t trimAbove = 4u << 20)
      : cap_(cap), trimAbove_(trimAbove) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes`, or nothing and false when that would pass the cap.
  bool take(std::size_t bytes);
  void give(std::size_t bytes);
  std::size_t used() const { return used_; }

  // Nothing is held now, and large bodies were held since the last trim().
  bool idleAfterBurst() const { return used_ == 0 && peak_ >= trimAbove_; }
  // Hands memory freed since then back to the system. After a burst of large bodies the
  // allocator would otherwise keep it, and the process would stay at its peak size.
  void trim();

  // What one request holds; given back when it ends.
  class Hold {
   public:
    explicit Hold(MemoryBudget& budget) : budget_(&budget) {}
    ~Hold() { budget_->give(held_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    bool take(std::size_t bytes) {
      if (!budget_->take(bytes)) return false;
      held_ += bytes;
      return true;
    }

   private:
    MemoryBudget* budget_;
    std::size_t held_ = 0;
  };

 private:
  std::size_t cap_;
  std::size_t trimAbove_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;  // since the last trim()
};

}  // namespace ferrox
