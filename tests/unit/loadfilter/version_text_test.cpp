/*
 * Checks two text helpers: one cuts a pattern entry into a name part and a version part, the other
 * writes a file version as dotted text. Each test walks a table of cases and leaves a trace that
 * identifies the failing row. The helpers work on the values passed in, so a new case needs only a
 * new row.
 */
#include "loadfilter/version_text.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
  const char* why;
  const wchar_t* entry;
  bool splits;
  const wchar_t* namePart;
  const wchar_t* versionPart;
};

const SplitCase kSplitCases[] = {
    {"name and version", L"foo*1.2.3.4", true, L"foo", L"1.2.3.4"},
    {"empty version part", L"foo*", true, L"foo", L""},
    {"empty name part", L"*1.2.3.4", true, L"", L"1.2.3.4"},
    {"asterisk alone", L"*", true, L"", L""},
    {"later asterisks belong to the version", L"foo*1.*.3*", true, L"foo", L"1.*.3*"},
    {"no asterisk matches nothing", L"foo", false, L"", L""},
};

TEST(SplitVersionPattern, SplitsAtTheFirstAsterisk) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.why);
    VersionPattern pattern;
    ASSERT_EQ(SplitVersionPattern(c.entry, pattern), c.splits);
    // Without an asterisk there is no split, so the parts are not compared.
    if (!c.splits) continue;
    EXPECT_EQ(pattern.namePart, c.namePart);
    EXPECT_EQ(pattern.versionPart, c.versionPart);
  }
}

struct FormatCase {
  std::uint32_t ms;
  std::uint32_t ls;
  const wchar_t* expected;
};

TEST(FormatFileVersion, FourUnsignedPartsWithoutLeadingZeros) {
  // Each 32-bit value carries two parts, high half first: 0x000A0000 gives 10 and 0, 0x00640007
  // gives 100 and 7.
  const FormatCase cases[] = {
      {0x00010002u, 0x00030004u, L"1.2.3.4"},
      {0u, 0u, L"0.0.0.0"},
      {0xFFFFFFFFu, 0xFFFFFFFFu, L"65535.65535.65535.65535"},
      {0x000A0000u, 0x00640007u, L"10.0.100.7"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.ms << " " << c.ls);
    EXPECT_EQ(FormatFileVersion(c.ms, c.ls), c.expected);
  }
}

}  // namespace
