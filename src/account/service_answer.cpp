#include "account/service_answer.hpp"

namespace ferrox {

Result<json::Value> readAnswerRecord(std::string_view body) {
  auto value = json::parseFirst(body);
  if (!value) return value.error();
  if (value->kind != json::Kind::Object && value->kind != json::Kind::Null)
    return Error("expected a JSON object, got " + std::string(json::kindName(value->kind)));
  return value;
}

json::Value answerRecordOrEmpty(std::string_view body) {
  auto value = json::parseFirst(body);
  if (!value || value->kind != json::Kind::Object) return json::Value{};
  return std::move(*value);
}

std::string serverReturned(int status) { return "server returned " + std::to_string(status); }

}  // namespace ferrox
