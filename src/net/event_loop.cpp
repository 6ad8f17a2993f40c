/*
 * Runs one io_context and keeps a tree of cancellation states on it. A context ends once, through
 * cancel(), its own timer or the hook it placed on its parent, and its hooks then run directly
 * inside that call, children included. Links between states are weak, so a child does not keep its
 * parent alive, nor a parent its child.
 */
#include "net/event_loop.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ferrox {

namespace net = boost::asio;

struct EventLoop::Impl {
  net::io_context io{1};
  std::optional<net::signal_set> signals;
  std::vector<int> caught;
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() {
  // Destroying the signal set restores the default action, which would let a late
  // Ctrl-C kill a process that is only finishing its shutdown. So the signals are
  // ignored from then on, and held back until they are: one that came in between would
  // still find the default action.
  std::vector<int> caught = std::move(impl_->caught);
  sigset_t held, previous;
  sigemptyset(&held);
  for (int sig : caught) sigaddset(&held, sig);
  pthread_sigmask(SIG_BLOCK, &held, &previous);
  impl_.reset();
  for (int sig : caught) std::signal(sig, SIG_IGN);
  // Ignoring a signal also discards one already pending, so lifting the block delivers none of
  // those held back.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

net::io_context& EventLoop::io() { return impl_->io; }

void EventLoop::onFirstSignal(std::initializer_list<int> signals, std::function<void()> handler) {
  impl_->signals.emplace(impl_->io);
  for (int sig : signals) {
    impl_->signals->add(sig);
    impl_->caught.push_back(sig);
  }
  impl_->signals->async_wait(
      [handler = std::move(handler)](const boost::system::error_code& ec, int) {
        if (!ec) handler();
      });
}

struct Context::State {
  EventLoop* loop = nullptr;
  bool done = false;
  bool deadline = false;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t nextID = 1;
  std::optional<net::steady_timer> timer;
  Hook parentHook;

  void end(bool byDeadline) {
    if (done) return;
    // Set before the hooks run, so that a callback already sees done() and the right err(), and a
    // nested cancel() returns at the top.
    done = true;
    deadline = byDeadline;
    if (timer) timer->cancel();
    // Moved out first: a callback may destroy a Hook, whose erase would otherwise change the map
    // being walked. A hook dropped this late still has its callback run.
    auto pending = std::move(hooks);
    hooks.clear();
    for (auto& [id, fn] : pending) fn();
  }
};

Context::Context(EventLoop& loop) : s_(std::make_shared<State>()) { s_->loop = &loop; }

Context Context::withTimeout(std::chrono::milliseconds limit) const {
  auto child = std::make_shared<State>();
  child->loop = s_->loop;
  std::weak_ptr<State> weak = child;
  // If this context has ended already, the callback runs at once and ends the child, so no timer
  // is started below. The reason passes down: after a parent's deadline the child's err() reports
  // a deadline too.
  child->parentHook = onDone([weak, parent = std::weak_ptr<State>(s_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c) c->end(p && p->deadline);
  });
  if (!child->done) {
    child->timer.emplace(s_->loop->io(), limit);
    child->timer->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->end(true);
    });
  }
  return Context(std::move(child));
}

void Context::cancel() const { s_->end(false); }

bool Context::done() const { return s_->done; }

Error Context::err() const {
  return Error(s_->deadline ? "context deadline exceeded" : "context canceled");
}

EventLoop& Context::loop() const { return *s_->loop; }

Context::Hook Context::onDone(std::function<void()> fn) const {
  Hook hook;
  if (s_->done) {
    fn();
    return hook;
  }
  hook.owner_ = s_;
  hook.id_ = s_->nextID++;
  s_->hooks.emplace(hook.id_, std::move(fn));
  return hook;
}

// The emptied hook has no owner and id 0, which is never handed out, so its destructor unregisters
// nothing.
Context::Hook::Hook(Hook&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

Context::Hook& Context::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    if (auto s = owner_.lock()) s->hooks.erase(id_);
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Hook::~Hook() {
  if (auto s = owner_.lock()) s->hooks.erase(id_);
}

}  // namespace ferrox
