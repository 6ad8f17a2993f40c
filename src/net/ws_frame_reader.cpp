/*
 * Pulls WebSocket frames off a stream through one buffer that starts with the bytes left over from
 * the handshake. Parsing a head leaves its bytes in the buffer, so the caller consumes them before
 * readPayload, which would otherwise take them as payload. A failed read ends the call with its
 * error, and what was buffered before stays.
 */
#include "net/ws_frame_reader.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/as_tuple.hpp"

namespace ferrox {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Each read asks for this much room beyond what is missing, so that the reads of a long
// frame keep landing in the space its first read made.
constexpr std::size_t kReadRoom = 64 * 1024;

}  // namespace

WsFrameReader::WsFrameReader(AnyStream& stream, ws::Writer writer,
                             boost::beast::flat_buffer buffered, std::function<void()> heard)
    : stream_(stream), writer_(writer), buffer_(std::move(buffered)), heard_(std::move(heard)) {}

ws::FrameError WsFrameReader::parseHead(bool inMessage, ws::FrameHead& head) const {
  const auto* p = static_cast<const unsigned char*>(buffer_.data().data());
  const auto parsed = ws::parseFrameHead(p, buffer_.size(), writer_, head);
  if (parsed != ws::FrameError::None) return parsed;
  return ws::checkSequence(head.opcode, inMessage);
}

// The returned code tells only of the stream: a malformed head also ends with success and is
// reported in `error`, so check both. After a failed read `error` is still NeedMore.
net::awaitable<error_code> WsFrameReader::readHead(bool inMessage, ws::FrameHead& head,
                                                   ws::FrameError& error) {
  while ((error = parseHead(inMessage, head)) == ws::FrameError::NeedMore) {
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(1 + kReadRoom), asTuple);
    if (ec) co_return ec;
    buffer_.commit(n);
    if (heard_) heard_();
  }
  co_return error_code{};
}

net::awaitable<error_code> WsFrameReader::fill(std::size_t want) {
  while (buffer_.size() < want) {
    auto [ec, n] = co_await stream_.async_read_some(
        buffer_.prepare(want - buffer_.size() + kReadRoom), asTuple);
    if (ec) co_return ec;
    buffer_.commit(n);
    if (heard_) heard_();
  }
  co_return error_code{};
}

net::awaitable<error_code> WsFrameReader::readPayload(std::size_t length, std::string& out) {
  // Bytes past `length` belong to the next frame and stay buffered.
  const std::size_t have = std::min(length, buffer_.size());
  const auto* data = static_cast<const char*>(buffer_.data().data());
  out.append(data, have);
  buffer_.consume(have);
  std::size_t at = out.size();
  // With `length` 10 and 4 bytes buffered, this adds 6 zero bytes for the reads to overwrite; a
  // failed read leaves the unfilled ones in `out`.
  out.resize(at + (length - have));
  while (at < out.size()) {
    auto [ec, n] =
        co_await stream_.async_read_some(net::buffer(out.data() + at, out.size() - at), asTuple);
    if (ec) co_return ec;
    at += n;
    if (heard_) heard_();
  }
  co_return error_code{};
}

}  // namespace ferrox
