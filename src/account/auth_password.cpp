/*
 * Signs in with e-mail and password in two requests: the first trades them for a login token, the
 * second uses that token as a bearer credential to create an API key. InteractiveLogin chains the
 * two and stops at the first failure, so no key is asked for without a token.
 */
#include "account/auth_password.hpp"

#include "account/service_answer.hpp"
#include "account/service_http.hpp"
#include "protocol/json.hpp"

namespace ferrox {

Result<std::string> apiLogin(std::string_view serverURL, std::string_view email,
                             std::string_view password) {
  // The literals hold no quotes around the values because json::appendString adds them along with
  // the escaping.
  std::string body = "{\"email\":";
  json::appendString(body, email);
  body += ",\"password\":";
  json::appendString(body, password);
  body += "}";

  auto request = makeServiceRequest("POST", std::string(serverURL) + "/api/auth/login");
  if (!request) return Error::wrap("login request failed", request.error());
  request->setHeader("Content-Type", "application/json");
  request->body = std::move(body);
  auto answer = serviceFetcher().send(*request);
  if (!answer) return Error::wrap("login request failed", answer.error());

  // The body is decoded before the status is checked, because a refusal carries its reason there.
  // An unreadable body counts as an empty record, so an HTML 502 becomes "login failed: server
  // returned 502".
  auto record = answerRecordOrEmpty(answer->body);
  if (answer->status != 200) {
    std::string reason = json::stringOrEmpty(record, "error");
    return Error("login failed: " + (reason.empty() ? serverReturned(answer->status) : reason));
  }
  std::string token = json::stringOrEmpty(record, "token");
  if (token.empty()) return Error("server returned empty token");
  return token;
}

Result<std::string> createAPIKey(std::string_view serverURL, std::string_view token) {
  auto request = makeServiceRequest("POST", std::string(serverURL) + "/api/auth/token");
  if (!request) return request.error();
  request->setHeader("Content-Type", "application/json");
  request->setHeader("Authorization", "Bearer " + std::string(token));
  // The raw string needs its own delimiter: the text contains )" after "interactive", which would
  // end a plain one.
  request->body = R"json({"name":"CLI (interactive)"})json";
  auto answer = serviceFetcher().send(*request);
  if (!answer) return Error::wrap("create token request failed", answer.error());

  auto record = answerRecordOrEmpty(answer->body);
  // Creation must answer 201; a 200 is refused even if it holds a key.
  if (answer->status != 201) {
    std::string reason = json::stringOrEmpty(record, "error");
    return Error("failed to create API key: " +
                 (reason.empty() ? serverReturned(answer->status) : reason));
  }
  std::string key = json::stringOrEmpty(record, "key");
  if (key.empty()) return Error("server returned empty API key");
  return key;
}

Result<std::string> InteractiveLogin(std::string_view serverURL, std::string_view email,
                                     std::string_view password) {
  auto token = apiLogin(serverURL, email, password);
  if (!token) return token.error();
  return createAPIKey(serverURL, *token);
}

}  // namespace ferrox
