#pragma once
// One HTTP/1.1 exchange for end-to-end tests, over a blocking socket (with TLS for an
// https URL): the public client of a tunnel, or a person's browser on the approval page.

#include <chrono>
#include <string>
#include <vector>

namespace ferrox::testing {

struct FetchCall {
  std::string url;  // http, or https with `trustFile`
  std::string method = "GET";
  std::string body;                  // sent when not empty, or always for POST
  std::vector<std::string> headers;  // "Name: value" lines
  int connectPort = 0;  // when not 0, connect to 127.0.0.1 at this port whatever the host
  std::chrono::seconds timeout{60};
  std::string trustFile;  // https: the certificates to trust (PEM); the host name is checked
};

struct Fetched {
  long status = 0;      // 0 when the exchange failed
  std::string error;    // why it failed
  std::string headers;  // the raw head of the answer, status line and blank line included
  std::string body;     // chunked bodies decoded
};

Fetched fetch(const FetchCall& call);

}  // namespace ferrox::testing
