#include "protocol/messages.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "protocol/answer_fields.hpp"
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
    if (!equalsIgnoreCase(key, "headers")) continue;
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

// Appends ,"key":"value" (no comma when `comma` is false). A pair that needs no
// escaping, as nearly every header and ID does, is copied in with one resize rather
// than a string operation per piece.
void appendMember(std::string& out, std::string_view key, std::string_view value,
                  bool comma = true) {
  if (!json::writesAsIs(key) || !json::writesAsIs(value)) {
    if (comma) out.push_back(',');
    json::appendString(out, key);
    out.push_back(':');
    json::appendString(out, value);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + comma + key.size() + value.size() + 5);
  char* d = out.data() + at;
  if (comma) *d++ = ',';
  *d++ = '"';
  d = std::copy(key.begin(), key.end(), d);
  d = std::copy_n("\":\"", 3, d);
  d = std::copy(value.begin(), value.end(), d);
  *d = '"';
}

void appendHeaders(std::string& out, const HeaderMap& headers) {
  out += ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : headers) {
    appendMember(out, name, value, !first);
    first = false;
  }
  out.push_back('}');
}

std::size_t headersSize(const HeaderMap& headers) {
  std::size_t n = 0;
  for (const auto& [name, value] : headers) n += name.size() + value.size() + 6;
  return n;
}

std::size_t base64Size(std::size_t bytes) { return 4 * ((bytes + 2) / 3); }

// ,"body":"..." with the bytes Base64-encoded in place; nothing for an empty body.
void appendBody(std::string& out, std::string_view rawBody) {
  if (rawBody.empty()) return;
  out += ",\"body\":\"";
  base64EncodeTo(out, rawBody);
  out.push_back('"');
}

// The records a one-pass reader fills, and the members they read.
enum class Record { None, Ready, Failure, Request, Response };
enum Field { kType, kURL, kSlug, kMessage, kRequestID, kMethod, kPath, kStatus, kHeaders, kBody };
constexpr int kFieldCount = kBody + 1;
constexpr std::string_view kKeys[kFieldCount] = {
    "type", "url", "slug", "message", "request_id", "method", "path", "status", "headers", "body"};

// A record's fields in the order its reference reader checks them, which decides the
// error reported when several members are of the wrong kind.
std::span<const Field> fieldsOf(Record record) {
  static constexpr Field ready[] = {kType, kURL, kSlug};
  static constexpr Field failure[] = {kType, kMessage};
  static constexpr Field request[] = {kType, kRequestID, kMethod, kPath, kHeaders, kBody};
  static constexpr Field response[] = {kType, kRequestID, kStatus, kHeaders, kBody};
  switch (record) {
    case Record::Ready:
      return ready;
    case Record::Failure:
      return failure;
    case Record::Request:
      return request;
    case Record::Response:
      return response;
    case Record::None:
      break;
  }
  return {};
}

bool uses(Record record, Field field) {
  for (auto f : fieldsOf(record))
    if (f == field) return true;
  return false;
}

// Reads a message in one pass over its text, with the results of
// reference::decodeEnvelope and then of the reference reader of the record that "type"
// names. Members no wanted record reads are checked and skipped. A later member with the
// same key replaces an earlier one, and "type" may come anywhere, so a field is decoded
// as it comes only while the type read so far names a record that uses it; otherwise its
// place in the text is kept and it is decoded at the end if the final type needs it.
// Messages written by the service put "type" first, and their bodies are decoded from
// the text as they come.
class OnePassReader {
 public:
  OnePassReader(std::string_view text, std::initializer_list<Record> wanted) : reader_(text) {
    for (auto r : wanted) wanted_[static_cast<int>(r)] = true;
  }

  // Fails as reference::decodeEnvelope does.
  Result<void> read() {
    auto kind = reader_.peek();
    if (!kind) return kind.error();
    if (*kind != json::Kind::Object) {
      if (auto r = reader_.skip(); !r) return r;
      if (auto r = reader_.finish(); !r) return r;
      if (*kind == json::Kind::Null) return {};
      return Error("message is " + article(*kind) + ", not an object");
    }
    if (auto r = reader_.enterObject(); !r) return r;
    std::string key;
    for (;;) {
      auto more = reader_.nextMember(key);
      if (!more) return more.error();
      if (!*more) break;
      auto field = fieldNamed(key);
      auto r = field ? member(*field) : reader_.skip();
      if (!r) return r;
    }
    if (auto r = reader_.finish(); !r) return r;
    if (slots_[kType].error) return *slots_[kType].error;
    return {};
  }

  const std::string& type() const { return slots_[kType].text; }
  Record record() const { return recordNamed(type()); }

  // The error of the record that "type" names: the first field, in its reader's order,
  // with a member of the wrong kind.
  std::optional<Error> recordError() const {
    for (auto f : fieldsOf(record()))
      if (slots_[f].error) return slots_[f].error;
    return std::nullopt;
  }

  void takeText(Field f, std::string& out) {
    Slot& slot = slots_[f];
    if (!slot.present) return;
    if (slot.decoded)
      out = std::move(slot.text);
    else
      json::Reader::decode(slot.last, out);
  }

  std::int64_t status() const { return status_; }

  void takeHeaders(HeaderMap& out) {
    out = std::move(headers_);
    // Members met while the type named another record; their entries were checked.
    std::string name;
    for (auto span : deferredHeaders_) {
      json::Reader object(span);
      (void)object.enterObject();
      while (*object.nextMember(name)) {
        auto& value = out[name];
        if (*object.peek() == json::Kind::String) {
          (void)object.readString(value);
        } else {
          (void)object.readNull();
          value.clear();
        }
      }
    }
  }

  // False when the body is not valid Base64.
  bool takeBody(std::string& out) {
    Slot& slot = slots_[kBody];
    if (!slot.present) return true;
    if (!slot.decoded) decodeBody(slot.last);
    out = std::move(body_);
    return !bodyInvalid_;
  }

 private:
  struct Slot {
    std::optional<Error> error;  // the first member of the wrong kind
    bool present = false;        // a string member was read
    bool decoded = false;        // `text` (or the body) holds it decoded; else see `last`
    json::RawString last;        // the last string member, in the message text
    std::string text;
  };

  Record recordNamed(std::string_view type) const {
    Record r = Record::None;
    if (type == "tunnel_ready")
      r = Record::Ready;
    else if (type == "error")
      r = Record::Failure;
    else if (type == "request")
      r = Record::Request;
    else if (type == "response")
      r = Record::Response;
    return wanted_[static_cast<int>(r)] ? r : Record::None;
  }

  // The field a key selects, when a wanted record reads it.
  std::optional<Field> fieldNamed(std::string_view key) const {
    for (int f = 0; f < kFieldCount; ++f) {
      if (!equalsIgnoreCase(key, kKeys[f])) continue;
      for (int r = 1; r < kRecords; ++r)
        if (wanted_[r] && uses(static_cast<Record>(r), static_cast<Field>(f)))
          return static_cast<Field>(f);
      return std::nullopt;
    }
    return std::nullopt;
  }

  // Whether a field is decoded as it comes: the type so far names a record using it.
  bool now(Field f) const { return uses(record(), f); }

  Result<void> member(Field f) {
    auto kind = reader_.peek();
    if (!kind) return kind.error();
    Slot& slot = slots_[f];
    if (*kind == json::Kind::Null) {
      if (f == kHeaders) {
        headers_.clear();
        deferredHeaders_.clear();
      }
      return reader_.readNull();
    }
    if (f == kHeaders) return headersMember(*kind);
    if (f == kStatus) return statusMember(*kind);
    if (*kind != json::Kind::String) {
      if (!slot.error)
        slot.error =
            Error("\"" + std::string(kKeys[f]) + "\" is " + article(*kind) + ", not a string");
      return reader_.skip();
    }
    slot.present = true;
    if (f == kType || (f != kBody && now(f))) {
      slot.decoded = true;
      return reader_.readString(slot.text);
    }
    auto raw = reader_.scanString();
    if (!raw) return raw.error();
    slot.last = *raw;
    slot.decoded = f == kBody && now(f);
    if (slot.decoded) decodeBody(*raw);
    return {};
  }

  void decodeBody(const json::RawString& raw) {
    if (raw.text.empty()) {
      body_.clear();
      bodyInvalid_ = false;
    } else if (raw.plain) {
      // The usual case: Base64 straight from the message text.
      bodyInvalid_ = !base64DecodeTo(body_, raw.text);
    } else {
      std::string text;
      json::Reader::decode(raw, text);
      bodyInvalid_ = !base64DecodeTo(body_, text);
    }
  }

  Result<void> statusMember(json::Kind kind) {
    Slot& slot = slots_[kStatus];
    if (kind != json::Kind::Number) {
      if (!slot.error) slot.error = Error("\"status\" is " + article(kind) + ", not an integer");
      return reader_.skip();
    }
    auto literal = reader_.readNumber();
    if (!literal) return literal.error();
    if (slot.error) return {};
    if (auto v = json::toInt64(*literal))
      status_ = *v;
    else
      slot.error = Error("\"status\" is " + std::string(*literal) + ", not a 64-bit integer");
    return {};
  }

  // The entry of `name`, made when new. Writers put the names of an object in order, so
  // a new name usually goes last: that is tried before a search from the top.
  std::string& entryFor(const std::string& name) {
    return headers_.try_emplace(headers_.end(), name)->second;
  }

  Result<void> headersMember(json::Kind kind) {
    Slot& slot = slots_[kHeaders];
    if (kind != json::Kind::Object) {
      if (!slot.error) slot.error = Error("\"headers\" is " + article(kind) + ", not an object");
      return reader_.skip();
    }
    const char* start = reader_.position();
    // Entries go straight into the map while the type so far uses them and no earlier
    // member waits; otherwise they are only checked, and the member is kept for later.
    bool direct = now(kHeaders) && deferredHeaders_.empty() && !slot.error;
    if (auto r = reader_.enterObject(); !r) return r;
    for (;;) {
      auto more = reader_.nextMember(name_);
      if (!more) return more.error();
      if (!*more) break;
      auto entry = reader_.peek();
      if (!entry) return entry.error();
      if (*entry == json::Kind::Null) {
        if (auto r = reader_.readNull(); !r) return r;
        if (direct) entryFor(name_).clear();
      } else if (*entry == json::Kind::String) {
        if (direct) {
          if (auto r = reader_.readString(entryFor(name_)); !r) return r;
        } else if (auto raw = reader_.scanString(); !raw) {
          return raw.error();
        }
      } else {
        if (!slot.error)
          slot.error =
              Error("header " + json::quote(name_) + " is " + article(*entry) + ", not a string");
        direct = false;
        if (auto r = reader_.skip(); !r) return r;
      }
    }
    if (!direct)
      deferredHeaders_.emplace_back(start, static_cast<std::size_t>(reader_.position() - start));
    return {};
  }

  static constexpr int kRecords = static_cast<int>(Record::Response) + 1;

  json::Reader reader_;
  bool wanted_[kRecords] = {};
  Slot slots_[kFieldCount];
  std::int64_t status_ = 0;
  HeaderMap headers_;
  std::vector<std::string_view> deferredHeaders_;
  std::string name_;  // scratch for header names
  std::string body_;
  bool bodyInvalid_ = false;
};

}  // namespace

namespace reference {

namespace {

// Parses `text` and reads it into a new record with `read`.
template <class Record, class Read>
Result<Record> readRecord(std::string_view text, Read read) {
  auto value = parseMessage(text);
  if (!value) return value.error();
  Record m;
  if (auto r = read(*value, m); !r) return r.error();
  return m;
}

}  // namespace

Result<Envelope> decodeEnvelope(std::string_view text) {
  return readRecord<Envelope>(text, [](json::Value& v, Envelope& m) {
    return json::readString(v, "type", m.Type);
  });
}

Result<TunnelReadyMessage> decodeTunnelReady(std::string_view text) {
  return readRecord<TunnelReadyMessage>(text, [](json::Value& v, TunnelReadyMessage& m) {
    return readStrings(v, {{"type", &m.Type}, {"url", &m.URL}, {"slug", &m.Slug}});
  });
}

Result<ErrorMessage> decodeError(std::string_view text) {
  return readRecord<ErrorMessage>(text, [](json::Value& v, ErrorMessage& m) {
    return readStrings(v, {{"type", &m.Type}, {"message", &m.Message}});
  });
}

Result<RequestMessage> decodeRequest(std::string_view text) {
  return readRecord<RequestMessage>(text, [](json::Value& v, RequestMessage& m) -> Result<void> {
    if (auto r = readStrings(v, {{"type", &m.Type},
                                 {"request_id", &m.RequestID},
                                 {"method", &m.Method},
                                 {"path", &m.Path}});
        !r)
      return r;
    if (auto r = readHeaders(v, m.Headers); !r) return r;
    return json::takeString(v, "body", m.Body);
  });
}

Result<ResponseMessage> decodeResponse(std::string_view text) {
  return readRecord<ResponseMessage>(text, [](json::Value& v, ResponseMessage& m) -> Result<void> {
    m.Type.clear();  // only what the message says
    if (auto r = readStrings(v, {{"type", &m.Type}, {"request_id", &m.RequestID}}); !r) return r;
    if (auto r = json::readInt64(v, "status", m.Status); !r) return r;
    if (auto r = readHeaders(v, m.Headers); !r) return r;
    return json::takeString(v, "body", m.Body);
  });
}

}  // namespace reference

Result<InboundMessage> decodeMessage(std::string_view text) {
  OnePassReader reader(text, {Record::Ready, Record::Failure, Record::Request});
  if (auto r = reader.read(); !r) return r.error();
  InboundMessage m;
  m.Type = reader.type();
  auto record = reader.record();
  if (record == Record::None) return m;
  if (auto error = reader.recordError()) {
    m.recordError = std::move(*error);
    return m;
  }
  switch (record) {
    case Record::Ready:
      m.Ready.Type = m.Type;
      reader.takeText(kURL, m.Ready.URL);
      reader.takeText(kSlug, m.Ready.Slug);
      break;
    case Record::Failure:
      m.Failure.Type = m.Type;
      reader.takeText(kMessage, m.Failure.Message);
      break;
    default:
      m.Request.Type = m.Type;
      reader.takeText(kRequestID, m.Request.RequestID);
      reader.takeText(kMethod, m.Request.Method);
      reader.takeText(kPath, m.Request.Path);
      reader.takeHeaders(m.Request.Headers);
      m.bodyInvalid = !reader.takeBody(m.body);
  }
  return m;
}

Result<InboundResponse> decodeClientMessage(std::string_view text) {
  OnePassReader reader(text, {Record::Response});
  if (auto r = reader.read(); !r) return r.error();
  InboundResponse m;
  m.Type = reader.type();
  if (reader.record() == Record::None) return m;
  if (auto error = reader.recordError()) {
    m.recordError = std::move(*error);
    return m;
  }
  m.Response.Type = m.Type;
  reader.takeText(kRequestID, m.Response.RequestID);
  m.Response.Status = reader.status();
  reader.takeHeaders(m.Response.Headers);
  m.bodyInvalid = !reader.takeBody(m.body);
  return m;
}

namespace {

// The response's JSON, its "headers" member written by `writeHeaders` (which writes
// nothing for none), in room for `headersBytes` of them.
template <class WriteHeaders>
void appendResponse(std::string& out, std::string_view requestID, std::int64_t status,
                    std::size_t headersBytes, std::string_view rawBody, WriteHeaders writeHeaders) {
  out.reserve(out.size() + 80 + requestID.size() + headersBytes + base64Size(rawBody.size()));
  out += "{\"type\":\"response\"";
  appendMember(out, "request_id", requestID);
  out += ",\"status\":";
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out.append(digits, end);
  writeHeaders();
  appendBody(out, rawBody);
  out.push_back('}');
}

}  // namespace

void encodeResponseTo(std::string& out, std::string_view requestID, std::int64_t status,
                      const HeaderMap& headers, std::string_view rawBody) {
  appendResponse(out, requestID, status, headersSize(headers), rawBody, [&] {
    if (!headers.empty()) appendHeaders(out, headers);
  });
}

void encodeResponseTo(std::string& out, std::string_view requestID, std::int64_t status,
                      const AnswerFields& headers, std::string_view rawBody) {
  appendResponse(out, requestID, status, headers.jsonSize(), rawBody, [&] {
    if (headers.empty()) return;
    out += ",\"headers\":{";
    bool first = true;
    std::string joined;  // a name's values joined, when it came more than once
    headers.forEachJoined(joined, [&](std::string_view name, std::string_view value) {
      appendMember(out, name, value, !first);
      first = false;
    });
    out.push_back('}');
  });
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

void encodeRequestTo(std::string& out, std::string_view requestID, std::string_view method,
                     std::string_view path, const HeaderMap& headers, std::string_view rawBody) {
  out.reserve(out.size() + 96 + requestID.size() + method.size() + path.size() +
              headersSize(headers) + base64Size(rawBody.size()));
  out += "{\"type\":\"request\"";
  if (!requestID.empty()) appendMember(out, "request_id", requestID);
  if (!method.empty()) appendMember(out, "method", method);
  if (!path.empty()) appendMember(out, "path", path);
  if (!headers.empty()) appendHeaders(out, headers);
  appendBody(out, rawBody);
  out.push_back('}');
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
