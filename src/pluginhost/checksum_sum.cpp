#include "pluginhost/checksum_sum.h"

#include <cstddef>

std::uint32_t ChecksumOfBytes(std::span<const unsigned char> bytes) noexcept {
  const std::size_t words = bytes.size() / 4;
  if (words == 0) return 0;
  std::uint32_t sum = 0;
  const unsigned char* p = bytes.data();
  for (std::size_t i = 0; i < words; ++i, p += 4) {
    sum += static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  std::uint32_t tail = 0;
  for (std::size_t i = 0, rest = bytes.size() % 4; i < rest; ++i) {
    tail |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  }
  return sum + tail;
}
