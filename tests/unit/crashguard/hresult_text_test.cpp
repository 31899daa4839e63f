// The recorded text of a registration's result code.
#include "crashguard/hresult_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

// A failure code has its top bit set, so it reads as negative once signed: 0x80004005 is
// 2147500037 unsigned, and taking away 4294967296 leaves -2147467259. INT_MIN matters because its
// magnitude does not fit in a positive int32.
TEST(HresultDecimalText, SignedDecimalWithoutPadding) {
  const struct {
    std::int32_t code;
    const wchar_t* text;
  } cases[] = {
      {0, L"0"},
      {1, L"1"},
      {-1, L"-1"},
      {10, L"10"},
      {-10, L"-10"},
      {INT_MIN, L"-2147483648"},
      {INT_MAX, L"2147483647"},
      {static_cast<std::int32_t>(0x80004005u), L"-2147467259"},  // E_FAIL
      {static_cast<std::int32_t>(0x80070005u), L"-2147024891"},  // E_ACCESSDENIED
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(HresultDecimalText(c.code), c.text);
  }
}

}  // namespace
