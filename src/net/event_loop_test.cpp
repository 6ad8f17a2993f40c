/*
 * Checks how the end of a context spreads to its children and when hooks run; the loop itself
 * turns only for the one case that needs a real timer.
 */
#include "net/event_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace ferrox {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopTest, ChildEndsWithParentOrDeadline) {
  EventLoop loop;
  Context root(loop);
  auto child = root.withTimeout(10s);
  auto grandchild = child.withTimeout(10s);
  int ran = 0;
  auto hook = grandchild.onDone([&] { ++ran; });
  root.cancel();
  root.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err().text(), "context canceled");
  EXPECT_EQ(ran, 1);

  Context other(loop);
  auto timed = other.withTimeout(20ms);
  bool fired = false;
  auto timedHook = timed.onDone([&] { fired = true; });
  // The two 10 s timers were cancelled with their contexts, so only the 20 ms one holds the loop,
  // and run_for returns long before its 5 s.
  loop.io().run_for(5s);  // ends once the deadline's timer has run
  EXPECT_TRUE(fired);
  EXPECT_EQ(timed.err().text(), "context deadline exceeded");
  EXPECT_FALSE(other.done());
}

TEST(EventLoopTest, HooksRunOnceAndOnlyWhileHeld) {
  EventLoop loop;
  Context ctx(loop);
  int kept = 0, dropped = 0;
  auto hook = ctx.onDone([&] { ++kept; });
  {
    auto gone = ctx.onDone([&] { ++dropped; });
  }
  // The registration moves along with the hook, so the callback still runs, and only once.
  Context::Hook moved = std::move(hook);
  ctx.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto lateHook = ctx.onDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace ferrox
