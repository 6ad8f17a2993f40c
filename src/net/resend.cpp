/*
 * Method names are compared exactly, letter case included, so "get" is not sent again.
 */
#include "net/resend.hpp"

namespace ferrox {

bool maySendAgain(std::string_view method, ResendRule rule) {
  if (method == "GET" || method == "HEAD") return true;
  return rule == ResendRule::Idempotent &&
         (method == "OPTIONS" || method == "TRACE" || method == "PUT" || method == "DELETE");
}

}  // namespace ferrox
