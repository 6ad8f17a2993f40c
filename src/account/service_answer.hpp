#pragma once
// Reading the service's JSON answers. Only the first JSON value of a body is read;
// what follows it is ignored.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/json.hpp"

namespace ferrox {

// The answer as a record: an object, or null for an empty record. Fails on a body that
// holds no JSON value, a broken value, or a top-level array, string, number or boolean.
Result<json::Value> readAnswerRecord(std::string_view body);

// The answer as an object when it is one, else an empty record: for callers that judge
// an unreadable answer by its missing members.
json::Value answerRecordOrEmpty(std::string_view body);

// "server returned 503".
std::string serverReturned(int status);

}  // namespace ferrox
