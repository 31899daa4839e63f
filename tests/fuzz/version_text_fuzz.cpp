// The name-and-version pattern split and the version text, against plain
// references: the split is at the first "*" (later ones belong to the
// version), the text is the four 16-bit parts in decimal joined by dots.
#include "loadfilter/version_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring input = fuzz::WideUnits(data, size);

  std::size_t star = 0;
  while (star < input.size() && input[star] != L'*') ++star;
  VersionPattern pattern{L"untouched", L"untouched"};
  const bool split = SplitVersionPattern(input, pattern);
  FUZZ_EXPECT(split == (star < input.size()), input);
  if (split) {
    FUZZ_EXPECT(pattern.namePart == std::wstring_view(input).substr(0, star), input);
    FUZZ_EXPECT(pattern.versionPart == std::wstring_view(input).substr(star + 1), input);
    FUZZ_EXPECT(pattern.namePart.data() == input.data(), input);
  }

  if (size >= 8) {
    std::uint32_t ms;
    std::uint32_t ls;
    std::memcpy(&ms, data, 4);
    std::memcpy(&ls, data + 4, 4);
    const std::wstring want = std::to_wstring(ms >> 16) + L"." + std::to_wstring(ms & 0xFFFF) +
                              L"." + std::to_wstring(ls >> 16) + L"." +
                              std::to_wstring(ls & 0xFFFF);
    FUZZ_EXPECT(FormatFileVersion(ms, ls) == want, input);
  }
  return 0;
}
