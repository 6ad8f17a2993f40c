#include "inspect/capture.hpp"

#include <algorithm>
#include <utility>

namespace ferrox {

namespace {

// Cuts `body` to `share` bytes and hands the memory of the rest back.
void cut(std::string& body, std::size_t share) {
  if (body.size() <= share) return;
  body.resize(share);
  body.shrink_to_fit();
}

std::size_t fieldBytes(const HeaderMap& fields) {
  std::size_t n = 0;
  for (const auto& [name, value] : fields) n += name.size() + value.size();
  return n;
}

}  // namespace

CaptureRing::CaptureRing(CaptureLimits limits) : limits_(limits) {
  // Two bodies at their share must fit, or the newest exchange could not stay.
  limits_.bodyShare = std::min(limits_.bodyShare, limits_.maxBytes / 2);
  limits_.maxExchanges = std::max<std::size_t>(limits_.maxExchanges, 1);
}

const Captured& CaptureRing::add(FinishedExchange exchange, std::uint64_t replayOf) {
  Captured entry;
  entry.id = nextId_++;
  entry.replayOf = replayOf;
  entry.requestSize = exchange.requestBody.size();
  entry.answerSize = exchange.answerBody.size();
  cut(exchange.requestBody, limits_.bodyShare);
  cut(exchange.answerBody, limits_.bodyShare);
  entry.bytes = exchange.requestBody.size() + exchange.answerBody.size() +
                fieldBytes(exchange.requestHeaders) + fieldBytes(exchange.answerHeaders) +
                exchange.method.size() + exchange.path.size();
  entry.exchange = std::move(exchange);
  bytes_ += entry.bytes;
  entries_.push_back(std::move(entry));
  while (entries_.size() > 1 &&
         (entries_.size() > limits_.maxExchanges || bytes_ > limits_.maxBytes)) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
  return entries_.back();
}

const Captured* CaptureRing::find(std::uint64_t id) const {
  // Ids are consecutive from the oldest kept to the newest.
  if (entries_.empty() || id < entries_.front().id || id > entries_.back().id) return nullptr;
  return &entries_[id - entries_.front().id];
}

void CaptureRing::clear() {
  entries_.clear();
  bytes_ = 0;
}

}  // namespace ferrox
