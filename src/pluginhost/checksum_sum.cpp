#include "pluginhost/checksum_sum.h"

#include <bit>
#include <cstddef>
#include <cstring>

std::uint32_t ChecksumOfBytes(std::span<const unsigned char> bytes) noexcept {
  const std::size_t words = bytes.size() / 4;
  if (words == 0) return 0;
  std::uint32_t sum = 0;
  const unsigned char* const data = bytes.data();
  // Each word read whole: the file's little-endian words are the machine's
  // own, and a loop of plain loads is one the compiler makes wide (the same
  // words assembled byte by byte stayed one add at a time in the 64-bit
  // build, at three quarters of a plain read).
  static_assert(std::endian::native == std::endian::little);
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word;
    std::memcpy(&word, data + 4 * i, sizeof word);
    sum += word;
  }
  const unsigned char* p = data + 4 * words;
  std::uint32_t tail = 0;
  for (std::size_t i = 0, rest = bytes.size() % 4; i < rest; ++i) {
    tail |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  }
  return sum + tail;
}
