/*
 * Runs tables of path strings through the reduction of a DLL path to its lower-case base name and
 * compares the results. The first table goes through the returned string, the caller's buffer and
 * the key object, which must agree. The second goes through the key object alone, which also drops
 * trailing dots and blanks. The remaining cases set the length of a name against the room for it.
 */
#include "loadfilter/base_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct BaseNameCase {
  const char* why;
  const wchar_t* text;
  const wchar_t* expected;
};

// A row belongs here only if all three forms give the same result. Folder first, then the last
// extension, then case: C:\Dir\Foo.Bar.DLL becomes Foo.Bar.DLL, Foo.Bar, foo.bar.
const BaseNameCase kCases[] = {
    {"null text", nullptr, L""},
    {"empty text", L"", L""},
    {"bare name", L"foo", L"foo"},
    {"name with extension, folded", L"MenuShell.DLL", L"menushell"},
    {"only the last extension goes", L"C:\\Dir\\Foo.Bar.DLL", L"foo.bar"},
    {"trailing dot", L"foo.", L"foo"},
    {"dot in a folder is no extension", L"C:\\a.b\\foo", L"foo"},
    {"dot right after the separator stays", L"C:\\dir\\.dll", L".dll"},
    {"dot at the very start leaves nothing", L".dll", L""},
    {"ends with a separator", L"C:\\dir\\", L""},
    {"forward slashes", L"D:/app/ShCore.dll", L"shcore"},
    {"mixed separators, last one counts", L"a/b\\c/Winhttp.dll", L"winhttp"},
    {"relative parent folder", L"..\\menushell.dat", L"menushell"},
    {"backup name keeps its inner extension", L"rasadhlp.dll.bak", L"rasadhlp.dll"},
    {"only ASCII letters fold", L"\u00C4BC.dll", L"\u00C4bc"},
    {"bracket and at sign stay", L"[@Z].dll", L"[@z]"},
};

TEST(DllBaseName, ReducesEachFormOfName) {
  for (const BaseNameCase& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(DllBaseName(c.text), c.expected);
    // The bounded form gives the same key.
    wchar_t buffer[64];
    // No row expects this value, so a call that returns true without setting the view fails the
    // comparison.
    std::wstring_view view = L"untouched";
    ASSERT_TRUE(DllBaseNameInto(c.text, buffer, view));
    EXPECT_EQ(view, c.expected);
    EXPECT_EQ(BaseNameKey(c.text).view(), c.expected);
  }
}

// The loader drops trailing dots and blanks before it opens the file:
// "menushell.dll." loads menushell.dll, so its key must be menushell.
const BaseNameCase kLoaderKeyCases[] = {
    {"trailing dot after the extension", L"C:\\x\\MenuShell.dll.", L"menushell"},
    {"several trailing dots", L"menushell.dll...", L"menushell"},
    {"trailing dots and blanks mixed", L"menushell.dll. .", L"menushell"},
    {"trailing blank without extension", L"menushell ", L"menushell"},
    {"trailing blank after the extension", L"shcore.dll ", L"shcore"},
    {"inner blank stays", L"menu shell .dll", L"menu shell "},
    {"only dots and blanks", L". .", L""},
    {"dot-blank run after a separator", L"C:\\dir\\. .", L""},
    {"dot after the separator, then the trailing dot", L"C:\\dir\\.dll.", L".dll"},
};

TEST(BaseNameKey, IsTheKeyOfTheFileTheLoaderOpens) {
  for (const BaseNameCase& c : kLoaderKeyCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(BaseNameKey(c.text).view(), c.expected);
  }
  // The final dot and blank go first, which makes .dll the last extension; 300 letters remain,
  // more than MAX_PATH.
  const std::wstring longName = L"C:\\dir\\" + std::wstring(300, L'Q') + L".dll. ";
  EXPECT_EQ(BaseNameKey(longName.c_str()).view(), std::wstring(300, L'q'));
  // The reduction as written is unchanged.
  EXPECT_EQ(DllBaseName(L"menushell.dll."), L"menushell.dll");
}

TEST(DllBaseName, BoundedFormRefusesWhatDoesNotFitAndTouchesNothing) {
  wchar_t buffer[4];
  std::wstring_view view = L"untouched";
  // Folder and extension take no room: four letters fill the four units, leaving no place for a
  // terminator, so the result is read by the view's length.
  EXPECT_TRUE(DllBaseNameInto(L"C:\\x\\abcd.dll", buffer, view));
  EXPECT_EQ(view, L"abcd");
  // Set again because the view still holds abcd; five letters must then fail and leave it alone.
  view = L"untouched";
  EXPECT_FALSE(DllBaseNameInto(L"C:\\x\\abcde.dll", buffer, view));
  EXPECT_EQ(view, L"untouched");
}

// A key cut short could miss its list entry or match another name's.
TEST(DllBaseName, KeyOfAVeryLongNameIsWhole) {
  const std::wstring longName = L"C:\\dir\\" + std::wstring(1000, L'Q') + L".dll";
  EXPECT_EQ(BaseNameKey(longName.c_str()).view(), std::wstring(1000, L'q'));
}

}  // namespace
