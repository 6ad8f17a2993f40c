#pragma once
// The JSON messages of the tunnel connection. One JSON object per WebSocket message;
// bodies travel as Base64 text.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrox {

// Header fields, one string per name. std::map orders names by their bytes,
// which is the order the writer must emit them in.
using HeaderMap = std::map<std::string, std::string>;

// The head every message shares: its kind.
struct Envelope {
  std::string Type;
};

struct TunnelReadyMessage {
  std::string Type;
  std::string URL;
  std::string Slug;
};

struct ErrorMessage {
  std::string Type;
  std::string Message;
};

struct RequestMessage {
  std::string Type;
  std::string RequestID;
  std::string Method;
  std::string Path;
  HeaderMap Headers;
  std::string Body;  // Base64; empty means no body
};

struct ResponseMessage {
  std::string Type = "response";
  std::string RequestID;
  std::int64_t Status = 0;
  HeaderMap Headers;
  std::string Body;  // Base64; empty means no body
};

// Readers: the whole text must be one JSON value (white space around it allowed).
// Keys match exactly first, then ignoring letter case; unknown members are skipped;
// a member of the wrong type makes the message malformed (the error says why).
Result<Envelope> decodeEnvelope(std::string_view json);
Result<TunnelReadyMessage> decodeTunnelReady(std::string_view json);
Result<ErrorMessage> decodeError(std::string_view json);
Result<RequestMessage> decodeRequest(std::string_view json);
Result<ResponseMessage> decodeResponse(std::string_view json);  // for stand-ins and tests

// Compact JSON: "type", "request_id", "status", then "headers" and "body" when not empty.
std::string encodeResponse(const ResponseMessage& message);
// Writers for the service side (stand-ins, tests), same rules, empty members left out
// except "type".
std::string encodeRequest(const RequestMessage& message);
std::string encodeTunnelReady(const TunnelReadyMessage& message);
std::string encodeError(const ErrorMessage& message);

}  // namespace ferrox
