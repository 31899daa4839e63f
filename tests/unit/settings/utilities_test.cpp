// Text conversion, case folding and registry strings, in-process under Wine.
#include "settings/utilities.h"

#include <gtest/gtest.h>

#include <string>

#include "support/registry_fixture.h"

namespace {

// Each null or empty case starts from "stale", so it passes only if ToWide overwrites the output.
// A call that returned early on null and left the old text in place would fail here.
TEST(ToWide, NullEmptyLetterAndUnconvertible) {
  std::wstring out = L"stale";
  ToWide(nullptr, out);
  EXPECT_EQ(out, L"");
  out = L"stale";
  ToWide("", out);
  EXPECT_EQ(out, L"");
  ToWide("a", out);
  EXPECT_EQ(out, L"a");
  ToWide("C:\\Dir\\Foo.dll", out);
  EXPECT_EQ(out, L"C:\\Dir\\Foo.dll");
}

// The wide literal further down is split before L"b" because a hex escape takes every hex digit
// that follows it. Written as one literal, b would become part of the character number.
TEST(ToNarrow, EmptyLetterAndMissingCharacter) {
  std::string out = "stale";
  ToNarrow(L"", out);
  EXPECT_EQ(out, "");
  ToNarrow(L"z", out);
  EXPECT_EQ(out, "z");
  // A character the ANSI code page lacks becomes its default character.
  ToNarrow(L"a\x4E2D" L"b", out);
  // Three bytes mean that the missing character became one byte, between a and b. The assertion
  // also has to hold before the bytes are indexed.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 'a');
  EXPECT_NE(out[1], '\0');
  EXPECT_EQ(out[2], 'b');
}

TEST(ToLowerAscii, FoldsOnlyAsciiCapitals) {
  const struct {
    // 0x40 and 0x5B are the neighbours of A and Z, so they catch a range that is off by one. 0xC4,
    // 0x130 and 0xFF21 are capitals outside ASCII and must come back unchanged.
    std::uint32_t in, out;
  } cases[] = {{'A', 'a'}, {'Z', 'z'}, {'M', 'm'}, {'a', 'a'}, {0x40, 0x40}, {0x5B, 0x5B},
               {0xC4, 0xC4}, {0x130, 0x130}, {0xFF21, 0xFF21}, {0, 0}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLowerAscii(c.in), c.out);
  }
}

class RegistryStrings : public SuiteRegistryTest {};

const std::wstring kKey = reg::kCommon;

TEST_F(RegistryStrings, ReadsOnlyRegSzWithinTheBuffer) {
  reg::SetString(kKey, L"sz", L"Text");
  reg::SetString(kKey, L"expand", L"Text", REG_EXPAND_SZ);
  reg::SetDword(kKey, L"dword", 1);
  // Only the REG_SZ value gives text. A wrong type, a missing value and a missing key all give the
  // same empty string, so a caller can't tell them apart.
  EXPECT_EQ(ReadUserRegString(kKey.c_str(), L"sz", false), L"Text");
  EXPECT_EQ(ReadUserRegString(kKey.c_str(), L"expand", false), L"");
  EXPECT_EQ(ReadUserRegString(kKey.c_str(), L"dword", false), L"");
  EXPECT_EQ(ReadUserRegString(kKey.c_str(), L"missing", false), L"");
  EXPECT_EQ(ReadUserRegString(L"Software\\Dravelin\\NoSuchKey", L"sz", false), L"");
}

TEST_F(RegistryStrings, SizeLimits) {
  const std::wstring fits(1023, L'x');  // 2048 bytes with its NUL
  // With its NUL this is 1025 characters, or 2050 bytes, two more than the longest text that fits.
  // The result is then empty and not a shortened text.
  const std::wstring tooLong(1024, L'y');
  reg::SetString(kKey, L"fits", fits);
  reg::SetString(kKey, L"long", tooLong);
  EXPECT_EQ(ReadUserRegString(kKey.c_str(), L"fits", false), fits);
  EXPECT_EQ(ReadUserRegString(kKey.c_str(), L"long", false), L"");
}

TEST_F(RegistryStrings, DataWithoutNulIsReadToItsEnd) {
  // Six bytes with no terminator, as registry data may be stored. The reader has to end the string
  // by the size of the data.
  const wchar_t data[] = {L'a', L'b', L'c'};
  reg::SetRaw(kKey, L"nonul", REG_SZ, data, sizeof data);
  EXPECT_EQ(ReadUserRegString(kKey.c_str(), L"nonul", false), L"abc");
  // Here the text ends at the first NUL, although the stored data runs on to b.
  const wchar_t embedded[] = {L'a', L'\0', L'b', L'\0'};
  reg::SetRaw(kKey, L"embedded", REG_SZ, embedded, sizeof embedded);
  EXPECT_EQ(ReadUserRegString(kKey.c_str(), L"embedded", false), L"a");
}

TEST_F(RegistryStrings, LowerCaseFlagFoldsOnlyAscii) {
  reg::SetString(kKey, L"path", L"C:\\Suite\\ABC\x00C4");
  EXPECT_EQ(ReadUserRegString(kKey.c_str(), L"path", true), L"c:\\suite\\abc\x00C4");
  EXPECT_EQ(ReadUserRegString(kKey.c_str(), L"path", false), L"C:\\Suite\\ABC\x00C4");
}

TEST_F(RegistryStrings, ReadRegStringTakesTheRoot) {
  reg::SetString(kKey, L"v", L"user");
  EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, kKey.c_str(), L"v", false), L"user");
}

TEST_F(RegistryStrings, WriteRefusesEmptyAndCreatesMissingKey) {
  const std::wstring key = reg::kCommon + L"\\zendrup\\reginfo";
  // The refused write must come before the successful one below: the missing key shows that an
  // empty value is turned down before anything is created.
  EXPECT_FALSE(WriteUserRegString(key.c_str(), L"WerRet", L""));
  EXPECT_FALSE(reg::KeyExists(key));
  EXPECT_FALSE(WriteUserRegString(nullptr, L"WerRet", L"0"));
  EXPECT_FALSE(WriteUserRegString(key.c_str(), nullptr, L"0"));
  EXPECT_TRUE(WriteUserRegString(key.c_str(), L"WerRet", L"-2147483648"));
  EXPECT_EQ(reg::GetType(key, L"WerRet"), static_cast<DWORD>(REG_SZ));
  // value_or turns a missing value into "?", which fails the comparison with a readable message.
  EXPECT_EQ(reg::GetString(key, L"WerRet").value_or(L"?"), L"-2147483648");
  // An existing key is opened, not recreated.
  EXPECT_TRUE(WriteUserRegString(key.c_str(), L"Other", L"x"));
  EXPECT_EQ(reg::GetString(key, L"WerRet").value_or(L"?"), L"-2147483648");
}

}  // namespace
