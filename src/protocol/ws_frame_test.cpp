/*
 * Checks the frame functions against hand-written bytes and against each other: headers are
 * written and parsed back, broken headers and close payloads must give one exact error each, and a
 * mask is compared with its byte-by-byte definition. The two small helpers turn integer lists into
 * raw strings and hand those to the parser. No state passes from one test to another, and most
 * checks run over a table, whose failures name the case.
 */
#include "protocol/ws_frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ferrox::ws {
namespace {

// Takes ints because a braced list of plain chars would reject constants such as 0xC1 as narrowing
// where char is signed; the cast keeps the bit pattern.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

FrameError parse(const std::string& raw, Writer writer, FrameHead& head) {
  return parseFrameHead(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), writer,
                        head);
}

// Every length form, masked and not, reads back as written; every shorter prefix of a
// header asks for more.
TEST(WsFrameTest, HeadersRoundTrip) {
  const MaskKey key{0xA1, 0xB2, 0xC3, 0xD4};
  // Each pair is a payload length and its unmasked header size. 125 is the last length that fits
  // the second byte; 126 to 0xFFFF add two bytes (2 + 2 = 4), and from 0x10000 eight are added (2
  // + 8 = 10). A mask key adds 4, so the longest here is 14, which is kMaxHeader.
  const std::pair<std::uint64_t, std::size_t> lengths[] = {
      {0, 2}, {125, 2}, {126, 4}, {0xFFFF, 4}, {0x10000, 10}, {10'485'761, 10}};
  for (const auto& [length, plain] : lengths) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (masked ? " masked" : " plain"));
      std::string raw;
      appendFrameHeader(raw, Opcode::Binary, length, masked ? &key : nullptr);
      ASSERT_EQ(raw.size(), plain + (masked ? 4 : 0));
      // The writer has to agree with the mask, or the parser answers WrongMask instead of None.
      const Writer writer = masked ? Writer::Client : Writer::Server;
      FrameHead head;
      // Only the header is in `raw`, so a parse succeeds without a single payload byte.
      ASSERT_EQ(parse(raw, writer, head), FrameError::None);
      EXPECT_TRUE(head.fin);
      EXPECT_EQ(head.opcode, Opcode::Binary);
      EXPECT_EQ(head.length, length);
      EXPECT_EQ(head.size, raw.size());
      EXPECT_EQ(head.mask.has_value(), masked);
      if (masked) {
        EXPECT_EQ(*head.mask, key);
      }
      // For a masked 14-byte header this tries 0 to 13 bytes, so a missing last byte of the key
      // still counts as incomplete.
      for (std::size_t n = 0; n < raw.size(); ++n)
        EXPECT_EQ(parse(raw.substr(0, n), writer, head), FrameError::NeedMore) << n;
    }
  }
}

TEST(WsFrameTest, RefusesWhatBreaksTheProtocol) {
  // The first byte holds FIN (0x80), the reserved bits and the opcode; the second holds the mask
  // bit (0x80) and the length, where 0x7E and 0x7F announce 16 and 64 more bits. So 0x7E, 0x00,
  // 0x7D spells 125 in a form too long for it, while the ping with 0x7E, 0x00, 0x7E spells 126
  // correctly and fails only for its size.
  struct Case {
    std::string raw;
    Writer writer;
    FrameError error;
    const char* text;
  } cases[] = {
      {bytes({0xC1, 0x01}), Writer::Server, FrameError::ReservedBits,
       "received frame with reserved bits set"},
      {bytes({0x83, 0x00}), Writer::Server, FrameError::BadOpcode,
       "received frame with an undefined opcode"},
      {bytes({0x8B, 0x00}), Writer::Server, FrameError::BadOpcode,
       "received frame with an undefined opcode"},
      {bytes({0x81, 0x81, 1, 2, 3, 4}), Writer::Server, FrameError::WrongMask,
       "received masked frame from the server"},
      {bytes({0x81, 0x01}), Writer::Client, FrameError::WrongMask,
       "received unmasked frame from the client"},
      {bytes({0x81, 0x7E, 0x00, 0x7D}), Writer::Server, FrameError::BadLength,
       "received frame length not in its shortest form"},
      {bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), Writer::Server, FrameError::BadLength,
       "received frame length not in its shortest form"},
      {bytes({0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), Writer::Server, FrameError::BadLength,
       "received frame length not in its shortest form"},
      {bytes({0x09, 0x00}), Writer::Server, FrameError::ControlFragment,
       "received fragmented control frame"},
      {bytes({0x89, 0x7E, 0x00, 0x7E}), Writer::Server, FrameError::ControlSize,
       "received control frame over 125 bytes"},
  };
  for (const auto& c : cases) {
    FrameHead head;
    EXPECT_EQ(parse(c.raw, c.writer, head), c.error) << c.text;
    // The writer matters to the text as well: WrongMask reads differently for a client and a
    // server.
    EXPECT_EQ(describe(c.error, c.writer), c.text);
  }
}

TEST(WsFrameTest, MessageSequence) {
  EXPECT_EQ(checkSequence(Opcode::Continuation, false), FrameError::Continuation);
  EXPECT_EQ(checkSequence(Opcode::Text, true), FrameError::NewMessage);
  EXPECT_EQ(checkSequence(Opcode::Binary, true), FrameError::NewMessage);
  // Control frames may come between the fragments of a message, so they pass in either state.
  for (auto op : {Opcode::Ping, Opcode::Pong, Opcode::Close}) {
    EXPECT_EQ(checkSequence(op, true), FrameError::None);
    EXPECT_EQ(checkSequence(op, false), FrameError::None);
  }
  EXPECT_EQ(checkSequence(Opcode::Continuation, true), FrameError::None);
  EXPECT_EQ(checkSequence(Opcode::Text, false), FrameError::None);
}

TEST(WsFrameTest, ClosePayloads) {
  // The code is two bytes, high byte first: 0x03, 0xE8 is 3 * 256 + 232 = 1000.
  struct Case {
    std::string payload;
    FrameError error;
    std::optional<std::uint16_t> code;
    std::string reason;
  } cases[] = {
      {"", FrameError::None, std::nullopt, ""},
      {bytes({0x03, 0xE8}), FrameError::None, 1000, ""},
      {bytes({0x0F, 0xA0}) + "bye", FrameError::None, 4000, "bye"},
      {bytes({0x03}), FrameError::CloseSize, std::nullopt, ""},
      {bytes({0x03, 0xED}), FrameError::CloseCode, std::nullopt, ""},  // 1005
      {bytes({0x03, 0xEE}), FrameError::CloseCode, std::nullopt, ""},  // 1006
      {bytes({0x03, 0xF6}), FrameError::CloseCode, std::nullopt, ""},  // 1014
      {bytes({0x03, 0xE7}), FrameError::CloseCode, std::nullopt, ""},  // 999
      {bytes({0x13, 0x88}), FrameError::CloseCode, std::nullopt, ""},  // 5000
      {bytes({0x03, 0xE8, 0xFF}), FrameError::CloseReason, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    CloseFrame close;
    EXPECT_EQ(parseClose(c.payload, close), c.error) << c.payload.size();
    // A refused payload leaves both members empty, even when its code alone was good, as with 1000
    // followed by the invalid byte 0xFF.
    EXPECT_EQ(close.code, c.code);
    EXPECT_EQ(close.reason, c.reason);
  }

  // Without a code there is no place for a reason, so the reason is dropped.
  EXPECT_EQ(closePayload(std::nullopt, "ignored"), "");
  EXPECT_EQ(closePayload(1009, "too big"), bytes({0x03, 0xF1}) + "too big");
  // A reason is cut to fit a control frame, never inside a character.
  const std::string long_ = std::string(122, 'a') + "\u00e9z";
  // The code takes 2 of the 125 bytes, leaving 123. The 122 letters fit, but the two-byte
  // character would end at 124, so it goes entirely, and the "z" after it too.
  EXPECT_EQ(closePayload(1002, long_), bytes({0x03, 0xEA}) + std::string(122, 'a'));
  EXPECT_EQ(closePayload(1002, std::string(130, 'b')).size(), kMaxControlPayload);
}

TEST(WsFrameTest, MaskIsItsOwnInverse) {
  const MaskKey key{0x01, 0x80, 0xFE, 0x37};
  // Covers no bytes, sizes on both sides of 8, and a long run, so a loop that works on whole
  // blocks must get its tail right too.
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 1000u}) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 31);
    std::string masked = text;
    applyMask(masked.data(), masked.size(), key);
    // Needed beside the round trip below, which a mask that changed nothing would also pass.
    for (std::size_t i = 0; i < size; ++i)
      ASSERT_EQ(static_cast<unsigned char>(masked[i]),
                static_cast<unsigned char>(text[i]) ^ key[i % 4])
          << size << " at " << i;
    applyMask(masked.data(), masked.size(), key);
    EXPECT_EQ(masked, text);
  }
}

}  // namespace
}  // namespace ferrox::ws
