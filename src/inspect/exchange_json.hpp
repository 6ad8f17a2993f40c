#pragma once
// The inspector's JSON: what its page is told about the exchanges kept, and the changes
// the page asks for in a replay.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "inspect/capture.hpp"

namespace ferrox {

// "public", "ferrox" (an answer ferrox made up itself) or "replay".
std::string_view kindName(FinishedExchange::Kind kind);

// One entry of the list: {"id":..,"kind":..,"replayOf":..,"time":MS,"duration":US,
// "method":..,"path":..,"status":..,"requestSize":..,"answerSize":..}.
void appendSummary(std::string& out, const Captured& entry);

// The summary's members and, for the request and the answer, "headers" (an array of
// [name, value] pairs), "size" and "kept" (the bytes of the body kept).
std::string detailJson(const Captured& entry);

// What a replay with changes sends instead of the captured request; each member left
// out stays as it was captured.
struct ReplayEdits {
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<HeaderMap> headers;  // the whole set, replacing the captured one
  std::optional<std::string> body;
};

// {"method":..,"path":..,"headers":[[name, value], ...],"body":..}; an empty text means
// no changes.
Result<ReplayEdits> parseReplayEdits(std::string_view json);

}  // namespace ferrox
