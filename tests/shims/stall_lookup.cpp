// A getaddrinfo that hangs, for tests of name lookups that never end: names under
// "stall.test" sleep for a minute and then fail; every other name goes to the real
// getaddrinfo. Loaded with LD_PRELOAD into the real binary, or linked into a test.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace {

bool stalls(const char* node) {
  if (node == nullptr) return false;
  std::string_view name(node);
  constexpr std::string_view kDomain = "stall.test";
  return name == kDomain || (name.size() > kDomain.size() && name.ends_with(kDomain) &&
                             name[name.size() - kDomain.size() - 1] == '.');
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  if (stalls(node)) {
    for (int i = 0; i < 60; ++i) ::sleep(1);
    return EAI_AGAIN;
  }
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (real == nullptr) return EAI_SYSTEM;
  return real(node, service, hints, res);
}
