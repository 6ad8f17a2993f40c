/*
 * Runs promptAndLogin on string streams: once against a scripted fake service up to the new key,
 * once with empty answers on a pseudo-terminal.
 */
#include "cli/cmd_login.hpp"

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_service.hpp"

namespace ferrox {
namespace {

using testing::FakeService;
using testing::jsonReply;

TEST(PromptAndLoginTest, PromptsThenSignsIn) {
  FakeService service;
  service.script("POST", "/api/auth/login", {jsonReply(200, R"({"token":"t"})")});
  service.script("POST", "/api/auth/token", {jsonReply(201, R"({"key":"k-9"})")});
  // The extra spaces and the carriage return must be gone from the request body checked below.
  std::istringstream in(" me@example.com\r\n  secret \n");
  std::ostringstream out;
  auto key = promptAndLogin(service.url(), in, out, -1);
  EXPECT_EQ(out.str(), "Email: Password: ");
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*key, "k-9");
  ASSERT_EQ(service.requests("/api/auth/login").size(), 1u);
  EXPECT_EQ(service.requests("/api/auth/login")[0].body,
            R"({"email":"me@example.com","password":"secret"})");
}

TEST(PromptAndLoginTest, TerminalGetsANewlineAfterThePassword) {
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::istringstream in("\n\n");
  std::ostringstream out;
  // `slave` is a terminal, so a newline is expected after the password prompt; the test above
  // passes -1 and expects none. The URL needs no listener, as the expected error concerns the
  // empty answers.
  auto key = promptAndLogin("http://127.0.0.1:9", in, out, slave);
  EXPECT_EQ(out.str(), "Email: Password: \n");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "email and password are required");
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace ferrox
