// The registration result's decimal text against the standard library's.
#include "crashguard/hresult_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

// Each complete group of four input bytes is taken as one signed 32-bit code, so one input checks
// several values; leftover bytes are ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::int32_t code;
    std::memcpy(&code, data + i, 4);
    const std::wstring text = HresultDecimalText(code);
    FUZZ_EXPECT(text == std::to_wstring(code), text);
  }
  return 0;
}
