// ferrox-standin: a local stand-in for the hosted service, for trying ferrox out, for
// the end-to-end tests and for benchmarks.

#include <csignal>
#include <cstdio>
#include <functional>

#include "options.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
  namespace net = boost::asio;
  auto options = standin::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "ferrox-standin: %s\n\n%s", options.error().text().c_str(),
                 standin::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(standin::kUsage, stdout);
    return 0;
  }

  // The 1 tells Asio that one thread will run io, here main's own; a second thread calling run()
  // would break that promise.
  net::io_context io(1);
  standin::Service service(io, std::move(*options));

  net::signal_set stops(io, SIGINT, SIGTERM);
  stops.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    service.stop();
    io.stop();
  });
  net::signal_set drops(io, SIGUSR1);
  // A signal wait is good for one signal, so the handler waits again each time. It refers to
  // itself by name, hence the std::function, which must outlive io.run().
  std::function<void(const boost::system::error_code&, int)> onDrop =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        service.dropTunnels();
        drops.async_wait(onDrop);
      };
  drops.async_wait(onDrop);

  // The signal waits are set up before this, but their handlers run only inside io.run().
  if (auto started = service.start(); !started) {
    std::fprintf(stderr, "ferrox-standin: %s\n", started.error().text().c_str());
    return 1;
  }
  io.run();
  return 0;
}
