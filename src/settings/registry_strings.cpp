#include <cstring>

#include "settings/utilities.h"

namespace {

constexpr DWORD kReadBufferBytes = 2048;

// Both builds of the module read HKEY_LOCAL_MACHINE in its 32-bit view: the
// suite's installer is a 32-bit program, so on 64-bit Windows its machine-wide
// values lie in the 32-bit view (Wow6432Node), and the 64-bit module must find
// the same install location as the 32-bit one. HKEY_CURRENT_USER\Software is
// one tree for both views and is opened as it is.
REGSAM ReadAccess(HKEY root) {
  return root == HKEY_LOCAL_MACHINE ? KEY_READ | KEY_WOW64_32KEY : KEY_READ;
}

std::wstring ReadOpenKeyString(HKEY key, const wchar_t* valueName, bool lowerCase) {
  std::wstring result;
  wchar_t buffer[kReadBufferBytes / sizeof(wchar_t)];
  std::memset(buffer, 0, sizeof buffer);
  DWORD type = 0;
  DWORD size = kReadBufferBytes;
  const LONG status =
      RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (status == ERROR_SUCCESS && type == REG_SZ) {
    // Up to the first NUL, or the whole data when it was stored without one.
    const size_t units = size / sizeof(wchar_t);
    size_t length = 0;
    while (length < units && buffer[length] != L'\0') ++length;
    result.assign(buffer, length);
    if (lowerCase) LowerAsciiInPlace(result);
  }
  return result;
}

}  // namespace

std::wstring ReadRegString(HKEY root, const wchar_t* subKey, const wchar_t* valueName,
                           bool lowerCase) {
  std::wstring result;
  ReadRegStrings(root, subKey, &valueName, &result, 1, lowerCase);
  return result;
}

LONG ReadRegStrings(HKEY root, const wchar_t* subKey, const wchar_t* const* valueNames,
                    std::wstring* values, std::size_t count, bool lowerCase) {
  for (std::size_t i = 0; i < count; ++i) values[i].clear();
  HKEY key = nullptr;
  const LONG opened = RegOpenKeyExW(root, subKey, 0, ReadAccess(root), &key);
  if (opened != ERROR_SUCCESS) return opened;
  for (std::size_t i = 0; i < count; ++i) values[i] = ReadOpenKeyString(key, valueNames[i], lowerCase);
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

std::wstring ReadUserRegString(const wchar_t* subKey, const wchar_t* valueName, bool lowerCase) {
  return ReadRegString(HKEY_CURRENT_USER, subKey, valueName, lowerCase);
}

bool WriteUserRegString(const wchar_t* subKey, const wchar_t* valueName, const wchar_t* value) {
  if (subKey == nullptr || valueName == nullptr || value == nullptr || value[0] == L'\0') {
    return false;
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
      key = nullptr;
    }
  }
  if (key == nullptr) return false;
  const DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
  const LONG status =
      RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}
