/*
 * Writes, parses and checks WebSocket frames without keeping any state between calls. On the way
 * out a header is built for a payload length and the payload is masked separately. On the way in
 * parseFrameHead reads a header from the bytes received so far, checkSequence judges its opcode
 * against the caller's record of whether a message is open, and parseClose takes a close payload
 * that is already unmasked. Each check returns a FrameError, which describe turns into text.
 */
#include "protocol/ws_frame.hpp"

#include <cstring>
#include <utility>

#include "base/utf8.hpp"

namespace ferrox::ws {

namespace {

bool validUtf8(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    char32_t rune;
    std::size_t n = decodeUtf8(p, end, rune);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace

// The caller must provide room for up to 14 bytes: 2 fixed, 8 of extended length and 4 of key. The
// final-fragment bit is set in every header, so each frame is a whole message or a control frame.
std::size_t writeFrameHeader(unsigned char* out, Opcode opcode, std::uint64_t length,
                             const MaskKey* key) {
  const unsigned char masked = key ? 0x80 : 0;
  out[0] = 0x80 | static_cast<unsigned char>(opcode);
  std::size_t n = 2;
  // The shortest length form is required, and parseFrameHead refuses any other. A length of 300 is
  // 0x012C and gives 126, 01, 2C; 65536 needs the eight-byte form. Both are big-endian.
  if (length < 126) {
    out[1] = masked | static_cast<unsigned char>(length);
  } else if (length <= 0xFFFF) {
    out[1] = masked | 126;
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
    n = 4;
  } else {
    out[1] = masked | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    n = 10;
  }
  if (key) {
    std::memcpy(out + n, key->data(), key->size());
    n += key->size();
  }
  return n;
}

void appendFrameHeader(std::string& out, Opcode opcode, std::uint64_t length, const MaskKey* key) {
  unsigned char head[kMaxHeader];
  std::size_t n = writeFrameHeader(head, opcode, length, key);
  out.append(reinterpret_cast<const char*>(head), n);
}

// XOR undoes itself, so the same call masks and unmasks. The key starts at data[0], so a payload
// handled in pieces must be split at multiples of 4.
void applyMask(unsigned char* data, std::size_t size, const MaskKey& key) {
  // Eight bytes at a time: answers of several megabytes come through here.
  unsigned char wide[8];
  for (int i = 0; i < 8; ++i) wide[i] = key[i % 4];
  std::uint64_t key64;
  // memcpy allows unaligned data. Key and data are loaded the same way, so the machine's byte
  // order doesn't matter.
  std::memcpy(&key64, wide, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= key64;
    std::memcpy(data + i, &word, 8);
  }
  // i is a multiple of 8 here, so the key stays in step: with 11 bytes, bytes 8 to 10 use key[0]
  // to key[2].
  for (; i < size; ++i) data[i] ^= key[i % 4];
}

bool isControl(Opcode opcode) { return static_cast<unsigned>(opcode) >= 0x8; }

// NeedMore means call again with a longer prefix from the same start. The payload need not have
// arrived. head.length and head.size are set only on success, while other members may already have
// changed on an error.
FrameError parseFrameHead(const unsigned char* p, std::size_t n, Writer writer, FrameHead& head) {
  if (n < 2) return FrameError::NeedMore;
  head.fin = (p[0] & 0x80) != 0;
  if (p[0] & 0x70) return FrameError::ReservedBits;
  const unsigned op = p[0] & 0x0F;
  if (op > 0x2 && op != 0x8 && op != 0x9 && op != 0xA) return FrameError::BadOpcode;
  head.opcode = static_cast<Opcode>(op);
  const bool masked = (p[1] & 0x80) != 0;
  if (masked != (writer == Writer::Client)) return FrameError::WrongMask;
  std::uint64_t length = p[1] & 0x7F;
  std::size_t size = 2;
  if (length == 126) {
    if (n < 4) return FrameError::NeedMore;
    length = (std::uint64_t{p[2]} << 8) | p[3];
    if (length < 126) return FrameError::BadLength;
    size = 4;
  } else if (length == 127) {
    if (n < 10) return FrameError::NeedMore;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    // Refuses lengths that fit the two-byte form, and those with the top bit set.
    if (length <= 0xFFFF || (length >> 63) != 0) return FrameError::BadLength;
    size = 10;
  }
  if (isControl(head.opcode) && !head.fin) return FrameError::ControlFragment;
  if (isControl(head.opcode) && length > kMaxControlPayload) return FrameError::ControlSize;
  // Drops the key of an earlier frame when the caller reuses head.
  head.mask.reset();
  if (masked) {
    if (n < size + 4) return FrameError::NeedMore;
    head.mask.emplace();
    std::memcpy(head.mask->data(), p + size, 4);
    size += 4;
  }
  head.length = length;
  head.size = size;
  return FrameError::None;
}

// Control frames pass in either state, since they may come between the fragments of a message.
FrameError checkSequence(Opcode opcode, bool inMessage) {
  if (opcode == Opcode::Continuation && !inMessage) return FrameError::Continuation;
  if ((opcode == Opcode::Text || opcode == Opcode::Binary) && inMessage)
    return FrameError::NewMessage;
  return FrameError::None;
}

bool validCloseCode(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

// An empty payload is valid and leaves close at its defaults, as does any error.
FrameError parseClose(std::string_view payload, CloseFrame& close) {
  close = {};
  if (payload.empty()) return FrameError::None;
  if (payload.size() == 1) return FrameError::CloseSize;
  // The casts stop a negative char from spreading its sign bits: 03 E8 must give 1000.
  const auto code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                               static_cast<unsigned char>(payload[1]));
  if (!validCloseCode(code)) return FrameError::CloseCode;
  if (!validUtf8(payload.substr(2))) return FrameError::CloseReason;
  close.code = code;
  close.reason = payload.substr(2);
  return FrameError::None;
}

// Without a code the reason is dropped, because a payload can't carry a reason alone.
std::string closePayload(std::optional<std::uint16_t> code, std::string_view reason) {
  std::string payload;
  if (!code) return payload;
  payload += static_cast<char>(*code >> 8);
  payload += static_cast<char>(*code & 0xFF);
  std::size_t end = std::min(reason.size(), kMaxControlPayload - 2);
  // reason[end] is the first byte cut off. If it is a continuation byte, the cut falls inside a
  // character, so end moves back to that character's start and drops it whole.
  if (end < reason.size()) {
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  }
  payload += reason.substr(0, end);
  return payload;
}

std::string_view describe(FrameError error, Writer writer) {
  if (error == FrameError::WrongMask)
    return writer == Writer::Server ? "received masked frame from the server"
                                    : "received unmasked frame from the client";
  static constexpr std::pair<FrameError, std::string_view> kTexts[] = {
      {FrameError::ReservedBits, "received frame with reserved bits set"},
      {FrameError::BadOpcode, "received frame with an undefined opcode"},
      {FrameError::BadLength, "received frame length not in its shortest form"},
      {FrameError::ControlFragment, "received fragmented control frame"},
      {FrameError::ControlSize, "received control frame over 125 bytes"},
      {FrameError::Continuation, "received continuation frame with no message begun"},
      {FrameError::NewMessage, "received new message inside an unfinished one"},
      {FrameError::CloseSize, "received close frame with a one-byte payload"},
      {FrameError::CloseCode, "received close frame with an invalid status code"},
      {FrameError::CloseReason, "received close frame reason that is not valid UTF-8"},
  };
  for (const auto& [code, text] : kTexts)
    if (code == error) return text;
  // None and NeedMore have no entry and give an empty text.
  return {};
}

}  // namespace ferrox::ws
