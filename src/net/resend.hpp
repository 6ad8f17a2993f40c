#pragma once
// Which requests go out once more, on a new connection, when the server closed a kept
// connection before answering: the request may or may not have reached it, so only a
// request that does no harm when it comes twice is sent again.

#include <string_view>

namespace ferrox {

enum class ResendRule {
  Idempotent,  // the methods RFC 9110 (9.2.2) calls idempotent
  ReadOnly,    // GET and HEAD only
};

// The local hop resends what HTTP allows; the service calls only GET and HEAD, since a
// repeated POST would make a second key or sign-in code.
inline constexpr ResendRule kLocalResend = ResendRule::Idempotent;
inline constexpr ResendRule kServiceResend = ResendRule::ReadOnly;

bool maySendAgain(std::string_view method, ResendRule rule);

}  // namespace ferrox
