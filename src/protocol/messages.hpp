#pragma once
// The JSON messages of the tunnel connection. One JSON object per WebSocket message;
// bodies travel as Base64 text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrox {

// Header fields, one string per name. std::map orders names by their bytes,
// which is the order the writer must emit them in.
using HeaderMap = std::map<std::string, std::string>;

class AnswerFields;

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
// a member of the wrong type makes the record malformed (the error says why).
//
// decodeMessage and decodeClientMessage read a message in one pass over its text and
// decode its body from Base64 straight out of it. Each agrees with the reference reader
// at the end of this file, value for value and error for error: it fails when, and with
// the text that, reference::decodeEnvelope fails; it sets recordError when, and with the
// text that, the reference reader of the record that "type" names fails; otherwise that
// record holds the same values, and `body` and `bodyInvalid` what base64Decode makes of
// its Body. messages_test.cpp and the message fuzzer check this.

// A message from the service, read in one pass. Only the record that Type names is
// filled; members no record uses are skipped.
struct InboundMessage {
  std::string Type;
  // Set when Type names a record ("tunnel_ready", "error", "request") that could not be
  // read, such as a member of the wrong type. The text is the reader's cause alone.
  std::optional<Error> recordError;
  TunnelReadyMessage Ready;  // Type "tunnel_ready"
  ErrorMessage Failure;      // Type "error"
  RequestMessage Request;    // Type "request"; its Body stays empty, see body
  std::string body;          // the request body, already decoded from Base64
  bool bodyInvalid = false;  // the request's "body" was not valid Base64
};

// Fails, with the reader's cause, when the text is not one JSON value whose "type" can be
// read (as reference::decodeEnvelope does): the case logged as an unreadable message.
Result<InboundMessage> decodeMessage(std::string_view json);

// A message from the client as the service reads it (stand-ins, tests), in one pass.
struct InboundResponse {
  std::string Type;
  // Set when Type is "response" but the record could not be read; the reader's cause.
  std::optional<Error> recordError;
  ResponseMessage Response;  // Type "response"; its Body stays empty, see body
  std::string body;          // the answer body, already decoded from Base64
  bool bodyInvalid = false;  // the answer's "body" was not valid Base64
};

// Fails, with the reader's cause, as reference::decodeEnvelope does.
Result<InboundResponse> decodeClientMessage(std::string_view json);

// Appends the compact JSON of a response, as encodeResponse writes it, with `rawBody`
// Base64-encoded straight into `out`.
void encodeResponseTo(std::string& out, std::string_view requestID, std::int64_t status,
                      const HeaderMap& headers, std::string_view rawBody);

// The same, with the answer's fields as the local hop read them (ordered by name).
void encodeResponseTo(std::string& out, std::string_view requestID, std::int64_t status,
                      const AnswerFields& headers, std::string_view rawBody);

// Compact JSON: "type", "request_id", "status", then "headers" and "body" when not empty.
std::string encodeResponse(const ResponseMessage& message);
// Writers for the service side (stand-ins, tests), same rules, empty members left out
// except "type".
std::string encodeRequest(const RequestMessage& message);
// Appends what encodeRequest writes for a "request" with these fields, `rawBody`
// Base64-encoded straight into `out`.
void encodeRequestTo(std::string& out, std::string_view requestID, std::string_view method,
                     std::string_view path, const HeaderMap& headers, std::string_view rawBody);
std::string encodeTunnelReady(const TunnelReadyMessage& message);
std::string encodeError(const ErrorMessage& message);

// The reference reader, which the one-pass readers above must agree with. It reads the
// whole message into a JSON tree, then picks each record's members out of it in a
// second pass: slower and more memory-hungry, but plain enough to check by eye. Only
// tests and the fuzzer call it; the program and the stand-in read with the one-pass
// readers.
namespace reference {

// The head every message shares: its kind.
struct Envelope {
  std::string Type;
};

Result<Envelope> decodeEnvelope(std::string_view json);
Result<TunnelReadyMessage> decodeTunnelReady(std::string_view json);
Result<ErrorMessage> decodeError(std::string_view json);
Result<RequestMessage> decodeRequest(std::string_view json);
Result<ResponseMessage> decodeResponse(std::string_view json);

}  // namespace reference
}  // namespace ferrox
