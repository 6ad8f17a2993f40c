#pragma once
// WebSocket frames (RFC 6455, section 5), as both ends of the tunnel write and read them:
// the client's connection to the service and the stand-in service. No extension is ever
// agreed, so no reserved bit may be set; every frame either end writes is final.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrox::ws {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// The XOR mask a client puts over the payload of each frame it sends.
using MaskKey = std::array<unsigned char, 4>;

// The longest frame header: a 64-bit length and a mask key.
inline constexpr std::size_t kMaxHeader = 14;
// The most a control frame may carry, and so a close frame's reason with its code.
inline constexpr std::size_t kMaxControlPayload = 125;

// The close codes (RFC 6455, section 7.4.1) that either end sends when it fails the
// connection.
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseTooBig = 1009;  // a message over the read limit

// Writes the header of a final frame with the shortest length form, masked with `key`
// when one is given (a client's frames are, a server's are not); returns its size.
std::size_t writeFrameHeader(unsigned char* out, Opcode opcode, std::uint64_t length,
                             const MaskKey* key = nullptr);
// The same, appended to `out`.
void appendFrameHeader(std::string& out, Opcode opcode, std::uint64_t length,
                       const MaskKey* key = nullptr);

// XORs `size` bytes at `data` with the key, in place. Masking and unmasking are the same
// operation.
void applyMask(unsigned char* data, std::size_t size, const MaskKey& key);
inline void applyMask(char* data, std::size_t size, const MaskKey& key) {
  applyMask(reinterpret_cast<unsigned char*>(data), size, key);
}

struct FrameHead {
  bool fin = false;
  Opcode opcode = Opcode::Continuation;
  std::uint64_t length = 0;
  std::optional<MaskKey> mask;
  std::size_t size = 0;  // bytes of the header itself
};

// What is wrong with a frame, or with the frames of a message so far.
enum class FrameError {
  None,
  NeedMore,         // the header is not complete yet
  ReservedBits,     // no extension was agreed
  BadOpcode,        // an opcode the protocol does not define
  WrongMask,        // a client frame without a mask, or a server frame with one
  BadLength,        // a length not in its shortest form, or above 2^63
  ControlFragment,  // a control frame without FIN
  ControlSize,      // a control frame with more than 125 bytes
  Continuation,     // a continuation frame with no message begun
  NewMessage,       // a text or binary frame inside an unfinished message
  CloseSize,        // a close frame with a one-byte payload
  CloseCode,        // a close code no endpoint may send
  CloseReason,      // a close reason that is not valid UTF-8
};

// Who wrote the frames being read: a client masks every frame, a server none.
enum class Writer { Client, Server };

// Reads the header of a frame at the start of [p, p + n).
FrameError parseFrameHead(const unsigned char* p, std::size_t n, Writer writer, FrameHead& head);

// Checks a frame against the message under way (`inMessage`: a text or binary frame
// without FIN came and its last frame has not).
FrameError checkSequence(Opcode opcode, bool inMessage);

bool isControl(Opcode opcode);

// Whether a close frame may carry this code.
bool validCloseCode(std::uint16_t code);

struct CloseFrame {
  std::optional<std::uint16_t> code;  // none for an empty payload
  std::string_view reason;
};

// Reads a close frame's payload (unmasked).
FrameError parseClose(std::string_view payload, CloseFrame& close);

// The payload of a close frame: empty without a code, else the code and as much of the
// reason as fits, cut at a character boundary.
std::string closePayload(std::optional<std::uint16_t> code, std::string_view reason);

// What the peer did wrong, as a reader reports it; it also serves as the reason of the
// close frame sent back. Empty for None and NeedMore.
std::string_view describe(FrameError error, Writer writer);

}  // namespace ferrox::ws
