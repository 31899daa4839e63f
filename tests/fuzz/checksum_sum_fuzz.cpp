// The plug-in file checksum against the plainest loop: every byte added in at
// its place in a little-endian word, modulo 2^32, and 0 for fewer than four
// bytes. Appending zero bytes to a whole number of words leaves it unchanged.
#include "pluginhost/checksum_sum.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"

namespace {

std::uint32_t RefChecksum(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    sum += static_cast<std::uint32_t>(data[i]) << (8 * (i % 4));
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring shown = fuzz::WideUnits(data, size);
  FUZZ_EXPECT(ChecksumOfBytes(std::span(data, size)) == RefChecksum(data, size), shown);
  if (size >= 4 && size % 4 == 0) {
    std::vector<unsigned char> padded(data, data + size);
    padded.resize(size + 1 + data[0] % 7, 0);
    FUZZ_EXPECT(ChecksumOfBytes(padded) == RefChecksum(data, size), shown);
  }
  return 0;
}
