#pragma once
// The event loop of the connect command and its cancellation contexts. Everything here
// is used from the loop's own thread only.
//
// House rules for the code on the loop:
//
// - Time limits end an operation by closing what it waits on (its socket or stream),
//   never by cancelling the coroutine; after the wait, look at the limit before the
//   operation's own error, since the close shows up as an error of its own. Three kinds:
//   a Context with a deadline (withTimeout) for an operation a caller may also cancel, such
//   as the dial or the first message, whose hooks close the stream (onDone); a Deadline of
//   net/deadlines for many equal limits that must cost no timer each, such as the local
//   hop's 30 s per exchange; and the service calls' stall guard, re-armed by every read
//   and write, for a transfer that may take long as long as bytes move.
// - Awaited operations take `asTuple` (net/as_tuple.hpp) and return failures as values.
// - Never pass a braced temporary, or any temporary of a type with a destructor, to a
//   function awaited with co_await: g++ 12 destroys such a temporary twice. Name it first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace boost::asio {
class io_context;
}

namespace ferrox {

// One io_context run by the thread that calls run(), plus the process signals it catches.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();  // signals caught by onFirstSignal stay ignored afterwards
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& io();

  // Calls `handler` on the loop when the first of `signals` arrives. From now until the
  // process exits these signals no longer end the process; later ones are dropped.
  void onFirstSignal(std::initializer_list<int> signals, std::function<void()> handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A cancellation handle shared by value: ended by cancel(), by its deadline, or when the
// context it was derived from ends. Waits and reads given a context end when it ends.
class Context {
  struct State;

 public:
  // A context without a deadline, ended only by cancel().
  explicit Context(EventLoop& loop);

  // A child that also ends `limit` after now.
  Context withTimeout(std::chrono::milliseconds limit) const;

  void cancel() const;  // a second cancel has no effect
  bool done() const;
  // "context canceled" or "context deadline exceeded"; only meaningful once done().
  Error err() const;
  EventLoop& loop() const;

  // Keeps a callback registered while it lives.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&&) noexcept;
    Hook& operator=(Hook&&) noexcept;
    ~Hook();

   private:
    friend class Context;
    std::weak_ptr<State> owner_;
    std::uint64_t id_ = 0;
  };

  // Runs `fn` once when the context ends, or at once if it has ended already. Dropping
  // the hook before then unregisters it.
  [[nodiscard]] Hook onDone(std::function<void()> fn) const;

  // The same context: copies of one compare equal; a child made by withTimeout does not.
  friend bool operator==(const Context&, const Context&) = default;

 private:
  explicit Context(std::shared_ptr<State> state) : s_(std::move(state)) {}
  std::shared_ptr<State> s_;
};

}  // namespace ferrox
