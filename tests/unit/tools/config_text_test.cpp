// The wording qorn-config gives deployers: names shown so that invisible
// differences show, and the traps an entry falls into.
#include <gtest/gtest.h>

#include <string>

#include "config_text.h"

namespace {

TEST(ConfigText, ShownMakesInvisibleDifferencesVisible) {
  EXPECT_EQ(Shown(L"foo"), L"\"foo\"");
  EXPECT_EQ(Shown(L"foo "), L"\"foo \"");
  // The three characters are the bytes EF BB BF of a UTF-8 byte-order mark, each taken as one
  // character. Each is shown as its own escape.
  EXPECT_EQ(Shown(L"\u00EF\u00BB\u00BFa"), L"\"\\u00EF\\u00BB\\u00BFa\"");
  // The backslash and the quote are escaped as well as the tab, so an escape in the output can't
  // be confused with the same characters typed in the entry.
  EXPECT_EQ(Shown(L"a\tb\\\""), L"\"a\\u0009b\\u005C\\u0022\"");
  EXPECT_EQ(Shown(L""), L"\"\"");
}

struct TrapCase {
  const char* why;
  const wchar_t* entry;
  // Only the number of traps is compared, so their wording can change freely. Note that mark,
  // extension and blank together count as two, not three.
  std::size_t traps;
};

const TrapCase kNameTraps[] = {
    {"plain base name", L"badhook", 0},
    {"trailing blank", L"badhook ", 1},
    {"leading blank", L" badhook", 1},
    {"written with the extension", L"badhook.dll", 1},
    {"the extension alone is a base name", L".dll", 0},
    {"a folder", L"c:\\x\\badhook", 1},
    {"byte-order mark before the name", L"\u00EF\u00BB\u00BFbadhook", 1},
    {"mark, extension and blank", L"\u00EF\u00BB\u00BFbadhook.dll ", 2},
};

TEST(ConfigText, NameTraps) {
  for (const TrapCase& c : kNameTraps) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(NameTraps(c.entry).size(), c.traps);
  }
}

TEST(ConfigText, PatternTraps) {
  EXPECT_TRUE(PatternTraps(L"foo", L"1.2.3.4").empty());
  EXPECT_EQ(PatternTraps(L"foo", L"").size(), 1u);        // only an unreadable version
  EXPECT_EQ(PatternTraps(L"", L"1.2.3.4").size(), 1u);    // only an empty base name
  // The leading zero in 02 is enough to make the version unreadable.
  EXPECT_EQ(PatternTraps(L"foo", L"1.02.3.4").size(), 1u);
  // One trap is for the extension in the name and one for the version with only three numbers.
  EXPECT_EQ(PatternTraps(L"foo.dll", L"1.2.3").size(), 2u);
}

struct VersionCase {
  const wchar_t* text;
  bool valid;
};

// A valid text has exactly four numbers of at most 65535, without leading zeros, blanks or empty
// parts. 65535 and 65536 stand on either side of the limit.
const VersionCase kVersions[] = {
    {L"1.2.3.4", true},         {L"0.0.0.0", true},     {L"65535.65535.65535.65535", true},
    {L"65536.0.0.0", false},    {L"1.2.3", false},      {L"1.2.3.4.5", false},
    {L"01.2.3.4", false},       {L"1.2.3.4 ", false},   {L"1..3.4", false},
    {L"", false},               {L"1.2.3.x", false},    {L"1000000.0.0.0", false},
};

TEST(ConfigText, VersionTextIsTheModulesForm) {
  for (const VersionCase& c : kVersions) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.text)));
    EXPECT_EQ(IsVersionText(c.text), c.valid);
  }
}

struct MeantCase {
  const wchar_t* entry;
  const wchar_t* baseName;
  bool meant;
};

const MeantCase kMeant[] = {
    {L"foo ", L"foo", true},           {L" foo", L"foo", true},
    {L"foo.dll", L"foo", true},        {L"\u00EF\u00BB\u00BFfoo", L"foo", true},
    {L"foo", L"foo", false},           // matches: no near miss
    {L"foobar", L"foo", false},        {L"foo.ocx", L"foo", false},
    {L"foo ", L"", false},
};

TEST(ConfigText, NearMisses) {
  for (const MeantCase& c : kMeant) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.entry)));
    EXPECT_EQ(LooksMeantFor(c.entry, c.baseName), c.meant);
  }
}

}  // namespace
