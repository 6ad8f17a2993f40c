#include "net/resend.hpp"

#include <gtest/gtest.h>

namespace ferrox {
namespace {

// The two callers disagree on purpose: a PUT or DELETE is safe to repeat on the local
// server, but nothing but GET and HEAD is repeated toward the service.
TEST(ResendTest, EachCallerItsOwnMethods) {
  struct Case {
    const char* method;
    bool local, service;
  } cases[] = {
      {"GET", true, true},     {"HEAD", true, true},     {"PUT", true, false},
      {"DELETE", true, false}, {"OPTIONS", true, false}, {"TRACE", true, false},
      {"POST", false, false},  {"PATCH", false, false},  {"get", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maySendAgain(c.method, kLocalResend), c.local) << c.method;
    EXPECT_EQ(maySendAgain(c.method, kServiceResend), c.service) << c.method;
  }
}

}  // namespace
}  // namespace ferrox
