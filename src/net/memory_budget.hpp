#pragma once
// A cap on the bytes that requests in flight hold at one time (bodies, targets, header
// fields), so that no load can make the process grow without bound. Used on the event
// loop's thread only.

#include <cstddef>

namespace ferrox {

class MemoryBudget {
 public:
  // What one entry of a header map costs beyond its name and value: the tree node, two
  // string objects and the allocator's own words.
  static constexpr std::size_t kFieldCost = 128;

  // `trimAbove`: once the count has been this high, trim() is worth its cost when the
  // count is back at zero.
  explicit MemoryBudget(std::size_t cap, std::size_t trimAbove = 4u << 20)
      : cap_(cap), trimAbove_(trimAbove) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes`, or nothing and false when that would pass the cap.
  bool take(std::size_t bytes);
  void give(std::size_t bytes);
  // Counts `bytes` that are in use whatever the cap; later takes see them.
  void add(std::size_t bytes);
  std::size_t used() const { return used_; }

  // Nothing is held now, and large bodies were held since the last trim().
  bool idleAfterBurst() const { return used_ == 0 && peak_ >= trimAbove_; }
  // Hands memory freed since then back to the system. After a burst of large bodies the
  // allocator would otherwise keep it, and the process would stay at its peak size.
  void trim();

  // How an answer's body is charged as it arrives.
  enum class BodyCost {
    Bytes,   // its own size
    Base64,  // the size of its Base64 form, 4 bytes for every 3: the tunnel carries it so,
             // and the form outgrows the body it replaces once its message is made
  };

  // What one request holds; given back when it ends.
  class Hold {
   public:
    explicit Hold(MemoryBudget& budget, BodyCost bodyCost = BodyCost::Bytes)
        : budget_(&budget), bodyCost_(bodyCost) {}
    ~Hold() { budget_->give(held_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    bool take(std::size_t bytes) {
      if (!budget_->take(bytes)) return false;
      held_ += bytes;
      return true;
    }

    // What a body of `bytes` is charged.
    std::size_t bodyCost(std::size_t bytes) const {
      return bodyCost_ == BodyCost::Base64 ? (bytes + 2) / 3 * 4 : bytes;
    }

    // Holds exactly `bytes` from now on, giving back at once what is over, or taking what
    // is missing whatever the cap: it is memory in use already. Once an answer is made,
    // what its request still holds is the message waiting to go out, which for a refused
    // one is next to nothing.
    void settle(std::size_t bytes) {
      if (bytes < held_) {
        budget_->give(held_ - bytes);
      } else {
        budget_->add(bytes - held_);
      }
      held_ = bytes;
    }

   private:
    MemoryBudget* budget_;
    BodyCost bodyCost_;
    std::size_t held_ = 0;
  };

 private:
  std::size_t cap_;
  std::size_t trimAbove_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;  // since the last trim()
};

}  // namespace ferrox
