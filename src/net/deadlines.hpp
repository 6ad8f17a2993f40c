#pragma once
// Time limits of equal length for many operations at once, served by one timer: the
// local client's 30 s per exchange. Started in order, they also end in order, so no timer
// is set and cancelled per request. Used on the event loop's thread only.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace ferrox {

// What a passing deadline ends: a connection, a lookup.
class Interruptible {
 public:
  virtual void interrupt() = 0;

 protected:
  ~Interruptible() = default;
};

class Deadlines;

// One time limit, running from its construction. It stays in its list until it is
// destroyed (or has passed), so the list never holds one that is gone.
class Deadline
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  Deadline(std::shared_ptr<Deadlines> list, const boost::asio::any_io_executor& ex);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() const { return passed_; }

  // While a guard lives, the deadline's passing interrupts its target. A guard is the
  // only way to name a target, so a target can never be interrupted after its guard's
  // scope has ended.
  class [[nodiscard]] Guard {
   public:
    Guard(Deadline& deadline, Interruptible& target) : deadline_(&deadline) {
      deadline.target_ = &target;
    }
    ~Guard() {
      if (deadline_) deadline_->target_ = nullptr;
    }
    Guard(Guard&& other) noexcept : deadline_(std::exchange(other.deadline_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

   private:
    Deadline* deadline_;
  };
  Guard guard(Interruptible& target) { return Guard(*this, target); }

 private:
  friend class Deadlines;
  void pass();

  std::shared_ptr<Deadlines> list_;
  std::chrono::steady_clock::time_point at_;
  Interruptible* target_ = nullptr;
  bool passed_ = false;
};

class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  explicit Deadlines(std::chrono::milliseconds limit) : limit_(limit) {}
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  friend class Deadline;
  void add(Deadline& deadline, const boost::asio::any_io_executor& ex);
  // After one has gone: the timer stops with the last one, so that a loop run until it
  // has no work left is not held up by it.
  void removed();
  void sweepAt(std::chrono::steady_clock::time_point when);

  std::chrono::milliseconds limit_;
  boost::intrusive::list<Deadline, boost::intrusive::constant_time_size<false>> running_;
  std::optional<boost::asio::steady_timer> timer_;
  bool sweeping_ = false;  // a wait is under way on timer_
};

}  // namespace ferrox
