#pragma once
// The XOR mask a WebSocket client puts over the payload of each frame it sends (RFC 6455,
// section 5.3). Masking and unmasking are the same operation.

#include <array>
#include <cstddef>

namespace ferrox {

using WsMaskKey = std::array<unsigned char, 4>;

// XORs `size` bytes at `data` with the key, in place, the key's first byte on the first.
void applyWsMask(unsigned char* data, std::size_t size, const WsMaskKey& key);

inline void applyWsMask(char* data, std::size_t size, const WsMaskKey& key) {
  applyWsMask(reinterpret_cast<unsigned char*>(data), size, key);
}

}  // namespace ferrox
