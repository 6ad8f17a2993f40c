/*
 * Encodes unmasked frame headers and decodes masked ones in plain byte buffers, leaving payloads
 * and sockets to the caller. The parser keeps no state: after NeedMore, the caller gathers more
 * bytes and parses again from the start of the frame. The length, mask and size it fills in count
 * only when it returns None.
 */
#include "ws_frame.hpp"

#include <cstring>

namespace standin {

std::size_t writeFrameHeader(unsigned char* out, Opcode opcode, std::uint64_t length) {
  out[0] = 0x80 | static_cast<unsigned char>(opcode);
  if (length < 126) {
    out[1] = static_cast<unsigned char>(length);
    return 2;
  }
  // A length of 300 is 0x012C and goes out as 126, 0x01, 0x2C, high byte first.
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
  return 10;
}

FrameError parseFrameHead(const unsigned char* p, std::size_t n, FrameHead& head) {
  if (n < 2) return FrameError::NeedMore;
  head.fin = (p[0] & 0x80) != 0;
  if (p[0] & 0x70) return FrameError::ReservedBits;
  auto op = p[0] & 0x0F;
  bool control = op >= 0x8;
  if (op > 0x2 && op != 0x8 && op != 0x9 && op != 0xA) return FrameError::BadOpcode;
  head.opcode = static_cast<Opcode>(op);
  if (!(p[1] & 0x80)) return FrameError::Unmasked;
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
    // The smallest length allowed in this form is 65536, and the top bit must be clear.
    if (length <= 0xFFFF || (length >> 63) != 0) return FrameError::BadLength;
    size = 10;
  }
  if (control && !head.fin) return FrameError::ControlFragment;
  if (control && length > 125) return FrameError::ControlSize;
  if (n < size + 4) return FrameError::NeedMore;
  std::memcpy(head.mask.data(), p + size, 4);
  head.length = length;
  head.size = size + 4;
  return FrameError::None;
}

bool validCloseCode(std::uint16_t code) {
  // 1005 and 1006 are left out because they report a missing code and a lost connection locally
  // and never travel in a frame.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

}  // namespace standin
