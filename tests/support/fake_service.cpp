/*
 * Builds canned replies and hands them out by method and target. Tests store lists with script()
 * while the server's threads pick from them in answer(), so mutex_ guards the map and each
 * position in it. Received requests are kept by server_ alone, and requests() reads them from
 * there.
 */
#include "support/fake_service.hpp"

namespace ferrox::testing {

HttpReply reply(int status, std::string body, Fields headers) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

HttpReply jsonReply(int status, std::string body) {
  return reply(status, std::move(body), {{"Content-Type", "application/json"}});
}

HttpReply noAnswer() {
  HttpReply r;
  // One empty chunk makes `raw` non-empty, which keeps the server from writing a normal head.
  r.raw = {{std::chrono::milliseconds(0), ""}};
  r.close = true;
  return r;
}

FakeService::FakeService(std::string address)
    : address_(address), server_([this](const HttpRequest& r) { return answer(r); }, address) {}

void FakeService::script(const std::string& method, const std::string& target,
                         std::vector<HttpReply> replies) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier script for the same key and starts again at its first reply.
  scripts_[method + " " + target] = Script{std::move(replies), 0};
}

HttpReply FakeService::answer(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(request.method + " " + request.target);
  if (it == scripts_.end() || it->second.replies.empty())
    return jsonReply(404, R"({"error":"not found"})");
  Script& s = it->second;
  // With two replies, calls use index 0, 1, 1 and so on. The empty list was handled above, so
  // size() - 1 cannot wrap.
  HttpReply r = s.replies[std::min(s.next, s.replies.size() - 1)];
  ++s.next;
  return r;
}

std::string FakeService::url() const {
  std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return "http://" + host + ":" + std::to_string(server_.port());
}

std::vector<HttpRequest> FakeService::requests() const { return server_.requests(); }

std::vector<HttpRequest> FakeService::requests(std::string_view target) const {
  std::vector<HttpRequest> out;
  for (auto& r : server_.requests())
    if (r.target == target) out.push_back(r);
  return out;
}

}  // namespace ferrox::testing
