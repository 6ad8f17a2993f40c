#pragma once
// The exchanges the inspector keeps: the last ones only, within a byte budget, the
// oldest dropped first.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "tunnel/exchange_observer.hpp"

namespace ferrox {

struct CaptureLimits {
  std::size_t maxExchanges = 200;
  // Bodies and header fields of all kept exchanges together.
  std::size_t maxBytes = 64u << 20;
  // What one body may keep; the rest of a longer one is dropped. A few large downloads
  // would otherwise push every other exchange out and double the size of the process.
  std::size_t bodyShare = 2u << 20;
};

// A body as kept: whole, in the string it came in, or cut to its share. A cut one is
// copied into pages of its own, which go back to the system when it is dropped: as a
// block of the heap it would keep the heap from shrinking past it, and with it the
// memory that the large answers after it used for a moment.
class KeptBody {
 public:
  KeptBody() = default;
  KeptBody(std::string body, std::size_t share);

  std::string_view bytes() const;             // what was kept
  std::size_t size() const { return size_; }  // before the cut
  bool cut() const { return bytes().size() < size_; }

 private:
  struct Unmap {
    std::size_t length;
    void operator()(char* pages) const;
  };
  std::string whole_;
  std::unique_ptr<char, Unmap> pages_;
  std::size_t size_ = 0;
};

struct Captured {
  std::uint64_t id = 0;        // 1 for the first exchange, counting on across clear()
  std::uint64_t replayOf = 0;  // the exchange this one replayed; 0 for none
  FinishedExchange exchange;   // without its bodies, which are below
  KeptBody request;
  KeptBody answer;
  std::size_t bytes = 0;  // what it counts against the budget
};

// Used on the event loop's thread only.
class CaptureRing {
 public:
  explicit CaptureRing(CaptureLimits limits = {});

  // Keeps `exchange`, dropping the oldest ones past the limits. The newest always stays.
  const Captured& add(FinishedExchange exchange, std::uint64_t replayOf = 0);
  // nullptr when `id` was never kept or has been dropped.
  const Captured* find(std::uint64_t id) const;
  const std::deque<Captured>& entries() const { return entries_; }  // oldest first
  void clear();

  std::size_t bytes() const { return bytes_; }
  // The id of the oldest exchange kept, or the next one's when none is kept: every id
  // below it is gone.
  std::uint64_t firstId() const { return entries_.empty() ? nextId_ : entries_.front().id; }
  const CaptureLimits& limits() const { return limits_; }

 private:
  CaptureLimits limits_;
  std::deque<Captured> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t nextId_ = 1;
};

}  // namespace ferrox
