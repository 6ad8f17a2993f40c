#include "net/ws_mask.hpp"

#include <cstdint>
#include <cstring>

namespace ferrox {

void applyWsMask(unsigned char* data, std::size_t size, const WsMaskKey& key) {
  // Eight bytes at a time: answers of several megabytes come through here.
  unsigned char wide[8];
  for (int i = 0; i < 8; ++i) wide[i] = key[i % 4];
  std::uint64_t key64;
  std::memcpy(&key64, wide, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= key64;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i) data[i] ^= key[i % 4];
}

}  // namespace ferrox
