// The UTF-16 copy of an ANSI name is the text ToWide makes of it, whether it
// takes the ASCII path, the conversion, or the long-name storage.
#include "loadfilter/wide_name.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/utilities.h"

namespace {

TEST(WideName, AgreesWithToWide) {
  const std::string cases[] = {
      "",
      "a",
      "C:\\Tools\\MenuShell.DLL",
      "D:/app/shcore.dll",
      "caf\xE9.dll",                    // a byte above 0x7F: the code page decides
      "\x7F\x01 name",                  // control bytes stay what they are
      std::string(300, 'a') + "\xE9.dll",  // widened unit for unit up to a byte above 0x7F
      std::string(519, 'x'),            // the longest that fits the buffer
      std::string(520, 'y'),            // one more: long-name storage
      std::string(600, 'z') + "\xE9",  // long and not ASCII
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(name.size());
    std::wstring expected;
    ToWide(name.c_str(), expected);
    const WideName wide(name.c_str());
    ASSERT_NE(wide.c_str(), nullptr);
    EXPECT_EQ(std::wstring(wide.c_str()), expected);
  }
}

TEST(WideName, NullStaysNull) { EXPECT_EQ(WideName(nullptr).c_str(), nullptr); }

}  // namespace
