/*
 * Reads, writes and deletes registry data under HKEY_CURRENT_USER, and clears it around a test
 * case. Writes go through Create, so a missing key appears as needed, while the getters and
 * DeleteValue go through Open and never create one. SetString and SetDword only work out type and
 * size and leave the storing to SetRaw. Failures come back as false, REG_NONE or an empty
 * optional.
 */
#include "support/registry_fixture.h"

#include <vector>

namespace reg {

namespace {

HKEY Open(const std::wstring& path, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

// Opens the key if it exists, otherwise creates it with its missing parents. isVolatile matters
// only for a new key.
HKEY Create(const std::wstring& path, bool isVolatile = false) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                      isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

}  // namespace

bool SetRaw(const std::wstring& path, const std::wstring& name, DWORD type, const void* data,
            DWORD bytes) {
  HKEY key = Create(path);
  if (!key) return false;
  // The system stores one NUL more than asked for a string value whose last
  // unit is not NUL when a NUL follows the data in memory. The data are copied
  // before a unit that is not NUL, so that exactly `bytes` bytes are stored,
  // whatever the caller's buffer is followed by.
  std::vector<BYTE> copy(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + bytes);
  // The four extra bytes make two wide units that are not NUL. The length passed below is still
  // `bytes`, so they are not stored.
  copy.insert(copy.end(), {'x', 'x', 'x', 'x'});
  const LONG status = RegSetValueExW(key, name.c_str(), 0, type, copy.data(), bytes);
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

bool SetString(const std::wstring& path, const std::wstring& name, const std::wstring& value,
               DWORD type) {
  // The closing NUL is counted: "ab" is stored as 6 bytes.
  return SetRaw(path, name, type, value.c_str(),
                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

bool SetDword(const std::wstring& path, const std::wstring& name, DWORD value) {
  return SetRaw(path, name, REG_DWORD, &value, sizeof value);
}

bool CreateKey(const std::wstring& path, bool isVolatile) {
  HKEY key = Create(path, isVolatile);
  if (!key) return false;
  RegCloseKey(key);
  return true;
}

bool DeleteValue(const std::wstring& path, const std::wstring& name) {
  HKEY key = Open(path, KEY_SET_VALUE);
  if (!key) return false;
  const LONG status = RegDeleteValueW(key, name.c_str());
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

void DeleteTree(const std::wstring& path) {
  // Results are ignored, so a missing key is no error; SetUp relies on this when nothing was left
  // behind.
  RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
}

bool KeyExists(const std::wstring& path) {
  HKEY key = Open(path, KEY_READ);
  if (!key) return false;
  RegCloseKey(key);
  return true;
}

DWORD GetType(const std::wstring& path, const std::wstring& name) {
  HKEY key = Open(path, KEY_READ);
  if (!key) return REG_NONE;
  DWORD type = REG_NONE;
  // Without a data buffer only the type is fetched. A value stored as REG_NONE looks the same as a
  // missing one.
  const LONG status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, nullptr);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? type : REG_NONE;
}

std::optional<std::wstring> GetString(const std::wstring& path, const std::wstring& name) {
  HKEY key = Open(path, KEY_READ);
  if (!key) return std::nullopt;
  wchar_t buffer[4096] = {};
  // Holds back one unit of the zeroed buffer: at most 8190 of its 8192 bytes are filled, so a
  // value stored without a NUL still ends. Longer data fail with ERROR_MORE_DATA and give nullopt.
  DWORD size = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  const LONG status = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  return std::wstring(buffer);
}

std::optional<DWORD> GetDword(const std::wstring& path, const std::wstring& name) {
  HKEY key = Open(path, KEY_READ);
  if (!key) return std::nullopt;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  const LONG status = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
  return value;
}

}  // namespace reg

void SuiteRegistryTest::SetUp() { reg::DeleteTree(reg::kSuiteRoot); }

void SuiteRegistryTest::TearDown() {
  reg::DeleteTree(reg::kSuiteRoot);
  // The list needs no clearing, as GoogleTest builds a new fixture object for each test.
  for (const auto& path : extraKeys_) reg::DeleteTree(path);
}
