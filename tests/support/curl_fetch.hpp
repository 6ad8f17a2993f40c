#pragma once
// One HTTP exchange through libcurl for end-to-end tests: the public client of a
// tunnel, or a person's browser on the approval page.

#include <chrono>
#include <string>
#include <vector>

namespace ferrox::testing {

struct FetchCall {
  std::string url;
  std::string method = "GET";
  std::string body;                  // sent when not empty, or always for POST
  std::vector<std::string> headers;  // "Name: value" lines
  int connectPort = 0;  // when not 0, connect to 127.0.0.1 at this port whatever the host
  std::chrono::seconds timeout{60};
};

struct Fetched {
  long status = 0;      // 0 when the exchange failed
  std::string error;    // libcurl's message when it failed
  std::string headers;  // the raw head of the last answer
  std::string body;
};

Fetched fetch(const FetchCall& call);

}  // namespace ferrox::testing
