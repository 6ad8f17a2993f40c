/*
 * One timer serves a whole list of equal limits. A Deadline appends itself on construction and,
 * the limit being the same for all, the front one is due first, so the timer is set for the front.
 * A sweep passes those that are due and then waits for the new front.
 */
#include "net/deadlines.hpp"

#include <boost/system/error_code.hpp>

namespace ferrox {

using Clock = std::chrono::steady_clock;

Deadline::Deadline(std::shared_ptr<Deadlines> list, const boost::asio::any_io_executor& ex)
    : list_(std::move(list)), at_(Clock::now() + list_->limit()) {
  list_->add(*this, ex);
}

Deadline::~Deadline() {
  if (is_linked()) unlink();
  // Comes after the unlink, since removed() stops the timer only if it finds the list empty.
  list_->removed();
}

void Deadline::pass() {
  passed_ = true;
  if (target_) target_->interrupt();
}

void Deadlines::add(Deadline& deadline, const boost::asio::any_io_executor& ex) {
  running_.push_back(deadline);
  if (!timer_) timer_.emplace(ex);
  if (!sweeping_) sweepAt(deadline.at_);
}

void Deadlines::removed() {
  if (running_.empty() && sweeping_) timer_->cancel();
}

void Deadlines::sweepAt(Clock::time_point when) {
  sweeping_ = true;
  timer_->expires_at(when);
  timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->sweeping_ = false;
    if (ec) {
      // Cancelled after the last one; one may have started since.
      if (!self->running_.empty()) self->sweepAt(self->running_.front().at_);
      return;
    }
    const auto now = Clock::now();
    while (!self->running_.empty() && self->running_.front().at_ <= now) {
      Deadline& due = self->running_.front();
      // Out of the list first, since interrupt() may destroy deadlines; the loop then reads the
      // front anew.
      self->running_.pop_front();
      due.pass();
    }
    if (!self->running_.empty()) self->sweepAt(self->running_.front().at_);
  });
}

}  // namespace ferrox
