/*
 * Turns kept exchanges into JSON text and reads the edits of a replay back from it. The writers
 * append to a string the caller owns, and the member writers each end with a comma. Whoever closes
 * an object overwrites that last comma with the brace, so at least one member must come before it.
 * Reading goes the other way: the text is parsed whole, then each known member is checked for its
 * kind and copied into the edits.
 */
#include "inspect/exchange_json.hpp"

#include <chrono>

#include "protocol/json.hpp"

namespace ferrox {

namespace {

void appendMember(std::string& out, std::string_view key, std::string_view text) {
  json::appendString(out, key);
  out += ':';
  json::appendString(out, text);
  out += ',';
}

void appendNumber(std::string& out, std::string_view key, long long number) {
  json::appendString(out, key);
  out += ':';
  out += std::to_string(number);
  out += ',';
}

void appendFields(std::string& out, const HeaderMap& fields) {
  out += "\"headers\":[";
  for (const auto& [name, value] : fields) {
    out += '[';
    json::appendString(out, name);
    out += ',';
    json::appendString(out, value);
    out += "],";
  }
  // With no fields the text ends in '[' and nothing is removed, which gives "headers":[].
  if (out.back() == ',') out.pop_back();
  out += "],";
}

void appendPart(std::string& out, std::string_view key, const HeaderMap& fields,
                const KeptBody& body) {
  json::appendString(out, key);
  out += ":{";
  appendFields(out, fields);
  // The two numbers differ for a cut body: 300 bytes under a share of 100 give size 300 and kept
  // 100.
  appendNumber(out, "size", static_cast<long long>(body.size()));
  appendNumber(out, "kept", static_cast<long long>(body.bytes().size()));
  // Replaces the comma that appendNumber left, so that call has to stay last.
  out.back() = '}';
  out += ',';
}

void appendSummaryMembers(std::string& out, const Captured& entry) {
  const auto& ex = entry.exchange;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  appendNumber(out, "id", static_cast<long long>(entry.id));
  appendMember(out, "kind", kindName(ex.kind));
  appendNumber(out, "replayOf", static_cast<long long>(entry.replayOf));
  appendNumber(out, "time", duration_cast<milliseconds>(ex.started.time_since_epoch()).count());
  appendNumber(out, "duration", ex.duration.count());
  appendMember(out, "method", ex.method);
  appendMember(out, "path", ex.path);
  appendNumber(out, "status", ex.status);
  appendNumber(out, "requestSize", static_cast<long long>(entry.request.size()));
  appendNumber(out, "answerSize", static_cast<long long>(entry.answer.size()));
}

// A missing member and a null one both give an empty optional; another kind than a string is an
// error. The search runs on after a match, so of a repeated key the last one counts.
Result<std::optional<std::string>> optionalString(const json::Value& object, std::string_view key) {
  const json::Value* member = nullptr;
  for (const auto& [name, value] : object.members) {
    if (name == key) member = &value;
  }
  if (!member || member->kind == json::Kind::Null) return std::optional<std::string>();
  if (member->kind != json::Kind::String)
    return Error("\"" + std::string(key) + "\" must be a string");
  return std::optional<std::string>(member->text);
}

}  // namespace

std::string_view kindName(FinishedExchange::Kind kind) {
  switch (kind) {
    case FinishedExchange::Kind::Public:
      return "public";
    case FinishedExchange::Kind::MadeUp:
      return "ferrox";
    case FinishedExchange::Kind::Replay:
      return "replay";
  }
  // Reached only by a value outside the enumerators.
  return "public";
}

void appendSummary(std::string& out, const Captured& entry) {
  out += '{';
  appendSummaryMembers(out, entry);
  out.back() = '}';
}

std::string detailJson(const Captured& entry) {
  const auto& ex = entry.exchange;
  std::string out = "{";
  appendSummaryMembers(out, entry);
  appendPart(out, "request", ex.requestHeaders, entry.request);
  appendPart(out, "answer", ex.answerHeaders, entry.answer);
  out.back() = '}';
  return out;
}

Result<ReplayEdits> parseReplayEdits(std::string_view text) {
  ReplayEdits edits;
  // Blank text is not valid JSON, so it has to be caught before the parser would refuse it.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return edits;
  auto doc = json::parse(text);
  if (!doc) return Error::wrap("invalid replay", doc.error());
  if (doc->kind != json::Kind::Object) return Error("invalid replay: not a JSON object");
  // Pairs each key with the address of the member it fills, so one loop body serves all three. An
  // empty string still counts as an edit: "body":"" replaces the captured body with nothing.
  for (auto [key, field] : {std::pair{"method", &edits.method}, std::pair{"path", &edits.path},
                            std::pair{"body", &edits.body}}) {
    auto value = optionalString(*doc, key);
    if (!value) return Error::wrap("invalid replay", value.error());
    *field = std::move(*value);
  }
  for (const auto& [name, value] : doc->members) {
    // Members with unknown names are passed over without an error. A null leaves the headers
    // unset, while an empty array sets them to an empty set.
    if (name != "headers" || value.kind == json::Kind::Null) continue;
    if (value.kind != json::Kind::Array)
      return Error("invalid replay: \"headers\" must be an array of [name, value] pairs");
    HeaderMap fields;
    for (const auto& pair : value.items) {
      // The count is tested before the items are indexed, so a pair that is too short is refused
      // rather than read past its end.
      if (pair.kind != json::Kind::Array || pair.items.size() != 2 ||
          pair.items[0].kind != json::Kind::String || pair.items[1].kind != json::Kind::String) {
        return Error("invalid replay: \"headers\" must be an array of [name, value] pairs");
      }
      // A later pair with the same key overwrites the earlier one.
      fields[pair.items[0].text] = pair.items[1].text;
    }
    edits.headers = std::move(fields);
  }
  return edits;
}

}  // namespace ferrox
