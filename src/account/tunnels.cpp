#include "account/tunnels.hpp"

#include "account/service_answer.hpp"
#include "account/service_http.hpp"
#include "base/text.hpp"
#include "protocol/json.hpp"

namespace ferrox {

namespace {

// The listing answer: {"tunnels": [ {...}, ... ]}; null stands for an empty part anywhere.
// Every "tunnels" member is read in turn, the last one giving the list: one of the wrong
// type makes the answer unreadable, wherever it stands.
Result<std::vector<Tunnel>> readTunnels(std::string_view body) {
  auto record = readAnswerRecord(body);
  if (!record) return record.error();
  std::vector<Tunnel> tunnels;
  for (const auto& [name, list] : record->members) {
    if (!equalsIgnoreCase(name, "tunnels")) continue;
    tunnels.clear();
    if (list.kind == json::Kind::Null) continue;
    if (list.kind != json::Kind::Array)
      return Error("\"tunnels\" is " + std::string(json::kindName(list.kind)) + ", not array");
    for (const auto& item : list.items) {
      Tunnel t;
      if (item.kind != json::Kind::Object && item.kind != json::Kind::Null)
        return Error("tunnel entry is " + std::string(json::kindName(item.kind)) + ", not object");
      for (auto [key, field] : {std::pair{"slug", &t.Slug}, std::pair{"url", &t.URL},
                                std::pair{"connected_at", &t.ConnectedAt}})
        if (auto read = json::readString(item, key, *field); !read) return read.error();
      tunnels.push_back(std::move(t));
    }
  }
  return tunnels;
}

}  // namespace

Result<std::vector<Tunnel>> GetTunnels(std::string_view serverURL, std::string_view apiKey) {
  auto request = makeServiceRequest("GET", std::string(serverURL) + "/api/tunnels");
  if (!request) return request.error();
  request->setHeader("Authorization", "Bearer " + std::string(apiKey));
  request->bodyOnlyFor = 200;
  auto answer = serviceFetcher().send(*request);
  if (!answer) return Error::wrap("request failed", answer.error());
  if (answer->status == 401) return Error("invalid or expired API key");
  if (answer->status != 200) return Error(serverReturned(answer->status));
  if (answer->bodyError) return Error::wrap("failed to parse response", *answer->bodyError);
  auto tunnels = readTunnels(answer->body);
  if (!tunnels) return Error::wrap("failed to parse response", tunnels.error());
  return tunnels;
}

}  // namespace ferrox
