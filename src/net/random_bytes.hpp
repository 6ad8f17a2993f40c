#pragma once
// Random bytes from the kernel's generator, a block at a time, for the WebSocket client's
// masks and handshake keys.

#include <sys/random.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <random>

namespace ferrox {

// Bytes from the kernel's generator, a block at a time: masking keys, which the protocol
// wants unpredictable to whoever sees the traffic, and handshake keys. Not OpenSSL's: a
// plain ws:// tunnel would start its generator for this alone, which costs a few
// megabytes of memory for as long as it runs.
class RandomBytes {
 public:
  template <std::size_t N>
  std::array<unsigned char, N> next() {
    std::array<unsigned char, N> out;
    if (used_ + N > pool_.size()) refill();
    std::memcpy(out.data(), pool_.data() + used_, N);
    used_ += N;
    return out;
  }

 private:
  void refill() {
    if (::getrandom(pool_.data(), pool_.size(), 0) != static_cast<ssize_t>(pool_.size())) {
      std::random_device random;
      for (auto& b : pool_) b = static_cast<unsigned char>(random());
    }
    used_ = 0;
  }

  std::array<unsigned char, 256> pool_{};
  std::size_t used_ = pool_.size();
};

}  // namespace ferrox
