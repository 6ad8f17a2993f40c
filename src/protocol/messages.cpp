#include "protocol/messages.hpp"

#include <charconv>
#include <initializer_list>
#include <utility>

#include "protocol/base64.hpp"
#include "protocol/json.hpp"

namespace ferrox {
namespace {

std::string article(json::Kind kind) {
  return (kind == json::Kind::Array || kind == json::Kind::Object ? "an " : "a ") +
         std::string(json::kindName(kind));
}

// The message as a whole: one object, or null for a record with every field empty.
Result<json::Value> parseMessage(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return value;
  auto kind = value->kind;
  if (kind != json::Kind::Object && kind != json::Kind::Null) {
    return Error("message is " + article(kind) + ", not an object");
  }
  return value;
}

// Every "headers" member in document order: an object adds its entries, replacing
// those of the same name; null empties the map.
Result<void> readHeaders(const json::Value& message, HeaderMap& out) {
  if (message.kind != json::Kind::Object) return {};
  for (const auto& [key, value] : message.members) {
    if (!json::keyMatches(key, "headers")) continue;
    if (value.kind == json::Kind::Null) {
      out.clear();
      continue;
    }
    if (value.kind != json::Kind::Object) {
      return Error("\"headers\" is " + article(value.kind) + ", not an object");
    }
    for (const auto& [name, field] : value.members) {
      if (field.kind == json::Kind::Null) {
        out[name].clear();
      } else if (field.kind == json::Kind::String) {
        out[name] = field.text;
      } else {
        return Error("header " + json::quote(name) + " is " + article(field.kind) +
                     ", not a string");
      }
    }
  }
  return {};
}

// Reads the string members in order, stopping at the first failure.
Result<void> readStrings(const json::Value& message,
                         std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  for (const auto& [key, field] : fields) {
    if (auto r = json::readString(message, key, *field); !r) return r;
  }
  return {};
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  json::appendString(out, key);
  out.push_back(':');
  json::appendString(out, value);
}

void appendHeaders(std::string& out, const HeaderMap& headers) {
  out += ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, name);
    out.push_back(':');
    json::appendString(out, value);
  }
  out.push_back('}');
}

std::size_t headersSize(const HeaderMap& headers) {
  std::size_t n = 0;
  for (const auto& [name, value] : headers) n += name.size() + value.size() + 6;
  return n;
}

}  // namespace

Result<Envelope> decodeEnvelope(std::string_view text) {
  auto value = parseMessage(text);
  if (!value) return value.error();
  Envelope m;
  if (auto r = json::readString(*value, "type", m.Type); !r) return r.error();
  return m;
}

Result<TunnelReadyMessage> decodeTunnelReady(std::string_view text) {
  auto value = parseMessage(text);
  if (!value) return value.error();
  TunnelReadyMessage m;
  if (auto r = readStrings(*value, {{"type", &m.Type}, {"url", &m.URL}, {"slug", &m.Slug}}); !r) {
    return r.error();
  }
  return m;
}

Result<ErrorMessage> decodeError(std::string_view text) {
  auto value = parseMessage(text);
  if (!value) return value.error();
  ErrorMessage m;
  if (auto r = readStrings(*value, {{"type", &m.Type}, {"message", &m.Message}}); !r) {
    return r.error();
  }
  return m;
}

Result<RequestMessage> decodeRequest(std::string_view text) {
  auto value = parseMessage(text);
  if (!value) return value.error();
  RequestMessage m;
  if (auto r = readStrings(*value, {{"type", &m.Type},
                                    {"request_id", &m.RequestID},
                                    {"method", &m.Method},
                                    {"path", &m.Path}});
      !r) {
    return r.error();
  }
  if (auto r = readHeaders(*value, m.Headers); !r) return r.error();
  if (auto r = json::takeString(*value, "body", m.Body); !r) return r.error();
  return m;
}

Result<ResponseMessage> decodeResponse(std::string_view text) {
  auto value = parseMessage(text);
  if (!value) return value.error();
  ResponseMessage m;
  m.Type.clear();  // only what the message says
  if (auto r = readStrings(*value, {{"type", &m.Type}, {"request_id", &m.RequestID}}); !r) {
    return r.error();
  }
  if (auto r = json::readInt64(*value, "status", m.Status); !r) return r.error();
  if (auto r = readHeaders(*value, m.Headers); !r) return r.error();
  if (auto r = json::takeString(*value, "body", m.Body); !r) return r.error();
  return m;
}

Result<InboundMessage> decodeMessage(std::string_view text) {
  auto envelope = decodeEnvelope(text);
  if (!envelope) return envelope.error();
  InboundMessage m;
  m.Type = envelope->Type;
  if (m.Type == "tunnel_ready") {
    auto ready = decodeTunnelReady(text);
    if (ready) m.Ready = std::move(*ready); else m.recordError = ready.error();
  } else if (m.Type == "error") {
    auto error = decodeError(text);
    if (error) m.Failure = std::move(*error); else m.recordError = error.error();
  } else if (m.Type == "request") {
    auto request = decodeRequest(text);
    if (!request) {
      m.recordError = request.error();
    } else {
      m.Request = std::move(*request);
      if (!m.Request.Body.empty()) {
        auto bytes = base64Decode(m.Request.Body);
        if (bytes) m.body = std::move(*bytes); else m.bodyInvalid = true;
        m.Request.Body.clear();
      }
    }
  }
  return m;
}

void encodeResponseTo(std::string& out, std::string_view requestID, std::int64_t status,
                      const HeaderMap& headers, std::string_view rawBody) {
  ResponseMessage m;
  m.RequestID = std::string(requestID);
  m.Status = status;
  m.Headers = headers;
  if (!rawBody.empty()) m.Body = base64Encode(rawBody);
  out += encodeResponse(m);
}

std::string encodeResponse(const ResponseMessage& message) {
  std::string out;
  // One allocation even for a body of many megabytes: Base64 needs no escaping.
  out.reserve(64 + message.Type.size() + message.RequestID.size() + headersSize(message.Headers) +
              message.Body.size());
  out += "{\"type\":";
  json::appendString(out, message.Type);
  appendMember(out, "request_id", message.RequestID);
  out += ",\"status\":";
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, message.Status).ptr;
  out.append(digits, end);
  if (!message.Headers.empty()) appendHeaders(out, message.Headers);
  if (!message.Body.empty()) appendMember(out, "body", message.Body);
  out.push_back('}');
  return out;
}

std::string encodeRequest(const RequestMessage& message) {
  std::string out;
  out.reserve(64 + message.RequestID.size() + message.Method.size() + message.Path.size() +
              headersSize(message.Headers) + message.Body.size());
  out += "{\"type\":";
  json::appendString(out, message.Type);
  if (!message.RequestID.empty()) appendMember(out, "request_id", message.RequestID);
  if (!message.Method.empty()) appendMember(out, "method", message.Method);
  if (!message.Path.empty()) appendMember(out, "path", message.Path);
  if (!message.Headers.empty()) appendHeaders(out, message.Headers);
  if (!message.Body.empty()) appendMember(out, "body", message.Body);
  out.push_back('}');
  return out;
}

std::string encodeTunnelReady(const TunnelReadyMessage& message) {
  std::string out = "{\"type\":";
  json::appendString(out, message.Type);
  if (!message.URL.empty()) appendMember(out, "url", message.URL);
  if (!message.Slug.empty()) appendMember(out, "slug", message.Slug);
  out.push_back('}');
  return out;
}

std::string encodeError(const ErrorMessage& message) {
  std::string out = "{\"type\":";
  json::appendString(out, message.Type);
  if (!message.Message.empty()) appendMember(out, "message", message.Message);
  out.push_back('}');
  return out;
}

}  // namespace ferrox
