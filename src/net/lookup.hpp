#pragma once
// Name lookups, for every connection ferrox makes: they never hold up the event loop, a
// time limit or the program's end.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace ferrox {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// One lookup at a time. getaddrinfo cannot be interrupted, and Asio's resolver makes the
// loop's end wait for it; so a name is looked up on a detached thread of its own, and the
// wait for its answer ends at once on cancel(). The thread drops a late answer and ends
// by itself.
class Lookup {
 public:
  Lookup() = default;
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // host:port's addresses in the system's order; an address is its own answer. Fails
  // with "lookup interrupted" once cancelled.
  boost::asio::awaitable<Result<Endpoints>> resolve(std::string host, std::string port);
  // Ends a resolve() under way, or the next one, at once.
  void cancel();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;  // of the resolve() under way
  bool cancelled_ = false;
};

// host:port's addresses, looked up on the calling thread: for names the system's host
// table answers (localhost), never DNS, so quick enough to be looked up on the loop.
Result<Endpoints> resolveNow(const std::string& host, const std::string& port);

}  // namespace ferrox
