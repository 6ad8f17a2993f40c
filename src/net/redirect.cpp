#include "net/redirect.hpp"

#include "base/text.hpp"

namespace ferrox {

namespace {

bool isSecure(const std::string& scheme) {
  return equalsIgnoreCase(scheme, "https") || equalsIgnoreCase(scheme, "wss");
}

}  // namespace

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isCredentialField(std::string_view name) {
  return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Www-Authenticate") ||
         equalsIgnoreCase(name, "Cookie") || equalsIgnoreCase(name, "Cookie2");
}

CredentialRule::CredentialRule(const Url& first, Hosts hosts)
    : firstHost_(first.bareHost()), hosts_(hosts) {}

bool CredentialRule::follow(const Url& from, const Url& to) {
  if (isSecure(from.scheme) && !isSecure(to.scheme)) lowered_ = true;
  if (lowered_) return false;
  const std::string host = to.bareHost();
  if (equalsIgnoreCase(host, firstHost_)) return true;
  return hosts_ == Hosts::SameOrSubdomain && host.size() > firstHost_.size() + 1 &&
         host[host.size() - firstHost_.size() - 1] == '.' &&
         equalsIgnoreCase(std::string_view(host).substr(host.size() - firstHost_.size()),
                          firstHost_);
}

}  // namespace ferrox
