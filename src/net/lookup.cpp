/*
 * Turns a host and port into TCP endpoints without blocking the event loop. resolve() answers a
 * literal address itself; for a name it starts a detached thread that runs resolveNow(), then
 * sleeps on a timer that the answer or cancel() ends. Coroutine and thread share a Slot, so
 * whichever finishes last frees it.
 */
#include "net/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/as_tuple.hpp"
#include "net/event_loop.hpp"
#ifdef FERROX_CARES_LOOKUP
#include "net/cares_lookup.hpp"
#endif

namespace ferrox {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A lookup's answer, handed from its thread to the loop.
struct Lookup::Slot {
  std::mutex mutex;
  // Where the answer goes; both are cleared, on the loop's thread, once nobody waits, and
  // `wake` is only ever touched there.
  std::optional<net::any_io_executor> loop;
  net::steady_timer* wake = nullptr;
  std::optional<Result<Endpoints>> answer;
};

Lookup::~Lookup() { cancel(); }

void Lookup::cancel() {
  // An ended wait looks the same whether an answer or a cancel ended it; resolve() tells them
  // apart by this flag. Nothing resets it.
  cancelled_ = true;
  if (slot_ && slot_->wake) slot_->wake->cancel();
}

Result<Endpoints> resolveNow(const std::string& host, const std::string& port) {
#ifdef FERROX_CARES_LOOKUP
  return caresResolve(host, port);
#else
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // No "address configured" filter: it would hide ::1 on a host whose only IPv6 address
  // is the loopback.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  Endpoints endpoints;
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return Error("no addresses");
  return endpoints;
#endif
}

net::awaitable<Result<Endpoints>> Lookup::resolve(std::string host, std::string port) {
  boost::system::error_code notAnAddress;
  auto address = net::ip::make_address(host, notAnAddress);
  if (!notAnAddress) {
    unsigned short number = 0;
    std::from_chars(port.data(), port.data() + port.size(), number);
    co_return Endpoints{tcp::endpoint(address, number)};
  }
  if (cancelled_) co_return Error("lookup interrupted");
  auto ex = co_await net::this_coro::executor;
  // Never expires by itself: the wait on it ends only by being cancelled.
  net::steady_timer wake(ex, net::steady_timer::time_point::max());
  auto slot = std::make_shared<Slot>();
  slot->loop = ex;
  slot->wake = &wake;
  slot_ = slot;
  // Runs on every way out, also when the coroutine is destroyed while it waits. Declared after
  // `wake`, it clears the pointer before the timer dies.
  struct GiveUp {
    Lookup& owner;
    std::shared_ptr<Slot> slot;
    ~GiveUp() {
      std::lock_guard lock(slot->mutex);
      slot->loop.reset();
      slot->wake = nullptr;
      if (owner.slot_ == slot) owner.slot_.reset();
    }
  } giveUp{*this, slot};
  try {
    // The thread may outlive the coroutine, so it gets copies and its own share of the slot.
    std::thread([slot, host, port] {
      auto answer = resolveNow(host, port);
      std::lock_guard lock(slot->mutex);
      if (!slot->loop) return;
      slot->answer = std::move(answer);
      // Posted with the mutex held, so the executor cannot be cleared in between. The timer is not
      // thread-safe and is cancelled on the loop.
      net::post(*slot->loop, [slot] {
        if (slot->wake) slot->wake->cancel();
      });
    }).detach();
  } catch (const std::system_error& e) {
    co_return Error(std::string("cannot start the lookup: ") + e.what());
  }
  co_await wake.async_wait(asTuple);
  // Declared after giveUp, so it is released before giveUp's destructor locks the same mutex.
  std::lock_guard lock(slot->mutex);
  if (cancelled_ || !slot->answer) co_return Error("lookup interrupted");
  co_return std::move(*slot->answer);
}

}  // namespace ferrox
