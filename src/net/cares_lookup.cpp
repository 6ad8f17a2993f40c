/*
 * Resolves a host and port to TCP endpoints by running one c-ares query to its end on the calling
 * thread. Each call makes its own channel, starts the query with a callback that fills a local
 * outcome, and polls the channel's sockets until that callback has run. Only the one-time library
 * set-up is shared between calls. The answer's address list is then copied into endpoints, so
 * nothing returned points into c-ares memory.
 */
#include "net/cares_lookup.hpp"

#include <ares.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace ferrox {

namespace {

struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

struct AnswerDeleter {
  void operator()(ares_addrinfo* info) const { ares_freeaddrinfo(info); }
};
using Answer = std::unique_ptr<ares_addrinfo, AnswerDeleter>;

struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  Answer answer;
};

// The status is static like the flag, so a failed set-up is not retried and every later call
// reports the same error.
Result<void> initLibrary() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) return Error(std::string("resolver: ") + ares_strerror(status));
  return {};
}

// Runs the channel's queries until `outcome` is done; c-ares's own time limits and retries
// (those of /etc/resolv.conf) bound the wait.
void runUntilDone(ares_channel channel, const Outcome& outcome) {
  while (!outcome.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool reads = ARES_GETSOCK_READABLE(bits, i);
      const bool writes = ARES_GETSOCK_WRITABLE(bits, i);
      if (!reads && !writes) continue;
      fds[count++] = pollfd{sockets[i], short((reads ? POLLIN : 0) | (writes ? POLLOUT : 0)), 0};
    }
    // The wait is the time to the channel's next time limit, but at most one second.
    timeval longest{1, 0};
    timeval wait{};
    ares_timeout(channel, &longest, &wait);
    // Rounded up to whole milliseconds: 1500 µs gives 2. Rounded down, a wait under 1 ms would
    // become 0 and the loop would spin until the limit passed.
    const int ms = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
    const int ready = ::poll(fds, count, ms);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time limits
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      const short got = fds[i].revents;
      // Errors and hang-ups count as readable, so that c-ares meets the failure when it reads.
      ares_process_fd(channel, got & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD,
                      got & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

Result<Endpoints> caresResolve(const std::string& host, const std::string& port) {
  if (auto ready = initLibrary(); !ready) return ready.error();
  ares_channel raw = nullptr;
  if (int rc = ares_init(&raw); rc != ARES_SUCCESS)
    return Error(std::string("resolver: ") + ares_strerror(rc));
  Channel channel(raw);

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  Outcome outcome;
  ares_getaddrinfo(
      channel.get(), host.c_str(), port.c_str(), &hints,
      [](void* arg, int status, int, ares_addrinfo* info) {
        auto& out = *static_cast<Outcome*>(arg);
        out.done = true;
        out.status = status;
        out.answer.reset(info);
      },
      &outcome);
  // The callback may already have run inside ares_getaddrinfo, as for a numeric address; the loop
  // then ends at once.
  runUntilDone(channel.get(), outcome);
  if (outcome.status != ARES_SUCCESS) return Error(ares_strerror(outcome.status));

  Endpoints endpoints;
  for (auto* node = outcome.answer ? outcome.answer->nodes : nullptr; node; node = node->ai_next) {
    if (node->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
    boost::asio::ip::tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), node->ai_addr, node->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  // A successful result therefore holds at least one endpoint.
  if (endpoints.empty()) return Error("no addresses");
  return endpoints;
}

}  // namespace ferrox
