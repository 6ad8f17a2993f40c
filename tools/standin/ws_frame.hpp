#pragma once
// WebSocket frames as the stand-in's tunnel endpoint reads and writes them after Beast's
// handshake (RFC 6455, section 5): the service writes its frames itself so that several
// queued messages leave in one write.

#include <array>
#include <cstddef>
#include <cstdint>

namespace standin {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// The longest header the service writes: no mask, a 64-bit length.
inline constexpr std::size_t kMaxServerHeader = 10;

// Writes the header of an unmasked final frame with the shortest length form the peer
// accepts; returns its size.
std::size_t writeFrameHeader(unsigned char* out, Opcode opcode, std::uint64_t length);

struct FrameHead {
  bool fin = false;
  Opcode opcode = Opcode::Continuation;
  std::uint64_t length = 0;
  std::array<unsigned char, 4> mask{};
  std::size_t size = 0;  // bytes of the header itself
};

enum class FrameError {
  None,
  NeedMore,      // the header is not complete yet
  ReservedBits,  // no extension was agreed, so no reserved bit may be set
  BadOpcode,     // an opcode the protocol does not define
  Unmasked,      // a client frame without a mask
  BadLength,     // a length not in its shortest form, or above 2^63
  ControlFragment,
  ControlSize,  // a control frame with more than 125 bytes
};

// Reads the header of a frame from a client at the start of [p, p + n).
FrameError parseFrameHead(const unsigned char* p, std::size_t n, FrameHead& head);

// Whether a close frame may carry this code.
bool validCloseCode(std::uint16_t code);

}  // namespace standin
