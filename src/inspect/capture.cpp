/*
 * Keeps a bounded history of finished exchanges, dropping the oldest first. Each body is cut to a
 * share before it is stored, then counted with its headers, method and path towards a byte total
 * that eviction brings back down. Ids are handed out in order, which lets lookup index straight
 * into the ring.
 */
#include "inspect/capture.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace ferrox {

// size_ records the full length even when only the first share bytes are kept.
KeptBody::KeptBody(std::string body, std::size_t share) : size_(body.size()) {
  if (body.size() <= share) {
    whole_ = std::move(body);
    return;
  }
  void* pages = ::mmap(nullptr, share, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A share of 0 also lands here, since mmap rejects a zero length, and leaves an empty body.
  if (pages == MAP_FAILED) {
    body.resize(share);
    body.shrink_to_fit();
    whole_ = std::move(body);
    return;
  }
  std::memcpy(pages, body.data(), share);
  pages_ = std::unique_ptr<char, Unmap>(static_cast<char*>(pages), Unmap{share});
}

std::string_view KeptBody::bytes() const {
  if (pages_) return {pages_.get(), pages_.get_deleter().length};
  return whole_;
}

void KeptBody::Unmap::operator()(char* pages) const { ::munmap(pages, length); }

namespace {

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
  entry.request = KeptBody(std::move(exchange.requestBody), limits_.bodyShare);
  entry.answer = KeptBody(std::move(exchange.answerBody), limits_.bodyShare);
  // Must be summed before exchange is moved from below.
  entry.bytes = entry.request.bytes().size() + entry.answer.bytes().size() +
                fieldBytes(exchange.requestHeaders) + fieldBytes(exchange.answerHeaders) +
                exchange.method.size() + exchange.path.size();
  entry.exchange = std::move(exchange);
  bytes_ += entry.bytes;
  entries_.push_back(std::move(entry));
  // The newest entry stays even if its headers alone exceed the limit. With maxBytes 100, entries
  // of 60, 30 and 40 total 130, so dropping the first leaves 70.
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

// nextId_ keeps counting, so old ids are not reused.
void CaptureRing::clear() {
  entries_.clear();
  bytes_ = 0;
}

}  // namespace ferrox
