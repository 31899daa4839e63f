// ASCII folding against its definition: A-Z become a-z, every other unit,
// non-ASCII letters included, stays. The input is read both as a text of
// UTF-16 units and, four bytes at a time, as arbitrary 32-bit units.
#include "settings/text_case.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

std::uint32_t RefLower(std::uint32_t unit) {
  return unit >= 'A' && unit <= 'Z' ? unit - 'A' + 'a' : unit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring input = fuzz::WideUnits(data, size);

  std::wstring folded = input;
  LowerAsciiInPlace(folded);
  FUZZ_EXPECT(folded.size() == input.size(), input);
  for (std::size_t i = 0; i < input.size(); ++i) {
    FUZZ_EXPECT(static_cast<std::uint32_t>(folded[i]) ==
                    RefLower(static_cast<std::uint32_t>(input[i])),
                input);
  }
  std::wstring twice = folded;
  LowerAsciiInPlace(twice);
  FUZZ_EXPECT(twice == folded, input);

  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t unit;
    std::memcpy(&unit, data + i, sizeof unit);
    FUZZ_EXPECT(ToLowerAscii(unit) == RefLower(unit), input);
  }
  return 0;
}
