// The host's registry probes and its one writer, against real keys.
#include "pluginhost/host_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/registry_fixture.h"

namespace {

const std::wstring kProbeKey = reg::kSuiteRoot + L"\\probe";

struct StoredValue {
  DWORD type;
  std::vector<unsigned char> data;
};

// Lowest byte first, the order in which REG_DWORD data is stored: 1 becomes 01 00 00 00.
std::vector<unsigned char> Le32(DWORD v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

// UTF-16 bytes, low byte first. Without the NUL it yields data that ends right after the last
// character, which the registry accepts for text values.
std::vector<unsigned char> Text(const std::wstring& text, bool withNul = true) {
  std::vector<unsigned char> bytes;
  for (wchar_t c : text) {
    bytes.push_back(static_cast<unsigned char>(c & 0xFF));
    bytes.push_back(static_cast<unsigned char>(c >> 8));
  }
  if (withNul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

class HostRegistry : public SuiteRegistryTest {
 protected:
  // Every case overwrites the same value "v", so type and data of the case before are replaced
  // together.
  void Store(const StoredValue& v) {
    ASSERT_TRUE(reg::SetRaw(kProbeKey, L"v", v.type, v.data.data(),
                            static_cast<DWORD>(v.data.size())));
  }
};

// The REG_BINARY row holds the same four bytes as the matching REG_DWORD, so only its type can
// rule it out. The big-endian row also means 1 but has another type.
TEST_F(HostRegistry, DwordEqualsOnlyForARegDwordOfThatValue) {
  const struct {
    const char* why;
    StoredValue value;
    bool expected;
  } cases[] = {
      {"REG_DWORD 1", {REG_DWORD, Le32(1)}, true},
      {"REG_DWORD 2", {REG_DWORD, Le32(2)}, false},
      {"text \"1\"", {REG_SZ, Text(L"1")}, false},
      {"REG_QWORD 1 (too long for the query)", {REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}}, false},
      {"REG_DWORD_BIG_ENDIAN 1", {REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}}, false},
      {"REG_BINARY 01 00 00 00", {REG_BINARY, Le32(1)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Store(c.value);
    EXPECT_EQ(RegDwordEquals(HKEY_CURRENT_USER, kProbeKey.c_str(), L"v", 1), c.expected);
  }
  // A missing value and a missing key both answer false, the same as a value that differs.
  EXPECT_FALSE(RegDwordEquals(HKEY_CURRENT_USER, kProbeKey.c_str(), L"absent", 1));
  EXPECT_FALSE(RegDwordEquals(HKEY_CURRENT_USER, (kProbeKey + L"\\none").c_str(), L"v", 1));
}

TEST_F(HostRegistry, StringEqualsNoCaseOnlyForRegSz) {
  // This sits on the size limit: 1024 characters of 2 bytes are 2048 bytes and still compare,
  // while the same text with its NUL takes 2050 and is turned down, although the characters match.
  // It is declared before the cases because they keep pointers into it.
  const std::wstring longest(1024, L'a');  // 2048 bytes without NUL: the whole buffer
  const struct {
    const char* why;
    StoredValue value;
    const wchar_t* expected;
    bool result;
  } cases[] = {
      {"same text", {REG_SZ, Text(L"personal")}, L"personal", true},
      {"other case", {REG_SZ, Text(L"PerSONAL")}, L"personal", true},
      {"trailing blank", {REG_SZ, Text(L"personal ")}, L"personal", false},
      {"REG_EXPAND_SZ", {REG_EXPAND_SZ, Text(L"personal")}, L"personal", false},
      {"REG_MULTI_SZ", {REG_MULTI_SZ, Text(std::wstring(L"personal\0", 9))}, L"personal", false},
      {"null expected text", {REG_SZ, Text(L"personal")}, nullptr, false},
      {"2048 bytes without NUL still compare", {REG_SZ, Text(longest, false)}, longest.c_str(),
       true},
      {"over 2048 bytes", {REG_SZ, Text(longest, true)}, longest.c_str(), false},
  };
  // The REG_MULTI_SZ row passes nine characters, the last a NUL, and Text adds a second one, which
  // gives the double terminator of that type. The text before it matches, so the type decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Store(c.value);
    EXPECT_EQ(RegStringEqualsNoCase(HKEY_CURRENT_USER, kProbeKey.c_str(), L"v", c.expected),
              c.result);
  }
  EXPECT_FALSE(RegStringEqualsNoCase(HKEY_CURRENT_USER, kProbeKey.c_str(), L"absent", L"x"));
}

// Counts on starting without kProbeKey, the key that the other tests store under.
TEST_F(HostRegistry, SetDwordNeedsAnExistingKey) {
  EXPECT_FALSE(RegSetDword(HKEY_CURRENT_USER, kProbeKey.c_str(), L"flag", 1));
  // The refused write must not leave a new key behind either. Only once the key has been created
  // does the same call succeed.
  EXPECT_FALSE(reg::KeyExists(kProbeKey));
  ASSERT_TRUE(reg::CreateKey(kProbeKey));
  EXPECT_TRUE(RegSetDword(HKEY_CURRENT_USER, kProbeKey.c_str(), L"flag", 1));
  EXPECT_EQ(reg::GetDword(kProbeKey, L"flag"), 1u);
}

}  // namespace
