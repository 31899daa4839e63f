#include "pluginhost/host_registry.h"

#include <cwchar>

#include "pluginhost/tamsk_keys.h"
#include "pluginhost/win_handles.h"

namespace {

constexpr DWORD kStringReadBytes = 2048;
constexpr wchar_t kCrashFlagValue[] = L"crashflag";

bool CreateVolatileKey(OwnedKey& key, DWORD& disposition) {
  HKEY raw = nullptr;
  disposition = 0;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kTamskVolatileKey, 0, nullptr, REG_OPTION_VOLATILE,
                      KEY_SET_VALUE, nullptr, &raw, &disposition) != ERROR_SUCCESS) {
    return false;
  }
  key.Adopt(raw);
  return true;
}

}  // namespace

bool RegDwordEquals(HKEY root, const wchar_t* keyPath, const wchar_t* valueName,
                    DWORD expected) {
  OwnedKey key;
  if (!OpenKey(root, keyPath, KEY_READ, key)) return false;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = REG_NONE;
  if (RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                       &size) != ERROR_SUCCESS) {
    return false;
  }
  return type == REG_DWORD && value == expected;
}

bool RegStringEqualsNoCase(HKEY root, const wchar_t* keyPath, const wchar_t* valueName,
                           const wchar_t* expected) {
  OwnedKey key;
  if (!OpenKey(root, keyPath, KEY_READ, key)) return false;
  // One unit more than the query may fill, so that a value stored without
  // its NUL is still a terminated text for the comparison.
  wchar_t text[kStringReadBytes / sizeof(wchar_t) + 1] = {};
  DWORD size = kStringReadBytes;
  DWORD type = REG_NONE;
  if (RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(text),
                       &size) != ERROR_SUCCESS) {
    return false;
  }
  return type == REG_SZ && expected != nullptr && _wcsicmp(text, expected) == 0;
}

bool RegSetDword(HKEY root, const wchar_t* keyPath, const wchar_t* valueName, DWORD value) {
  OwnedKey key;
  if (!OpenKey(root, keyPath, KEY_SET_VALUE, key)) return false;
  return RegSetValueExW(key.get(), valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value) == ERROR_SUCCESS;
}

bool SetCrashFlag() {
  OwnedKey key;
  DWORD disposition = 0;
  if (!CreateVolatileKey(key, disposition)) return false;
  if (disposition == REG_OPENED_EXISTING_KEY) {
    // It may have been made without the volatile option, which would let the
    // flag survive a restart and keep the host off for good.
    if (RegDeleteKeyW(HKEY_CURRENT_USER, kTamskVolatileKey) != ERROR_SUCCESS) return false;
    key.Reset();
    if (!CreateVolatileKey(key, disposition) || disposition == REG_OPENED_EXISTING_KEY) {
      return false;
    }
  }
  const DWORD one = 1;
  return RegSetValueExW(key.get(), kCrashFlagValue, 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&one), sizeof one) == ERROR_SUCCESS;
}
