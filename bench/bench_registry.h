#pragma once
// Registry set-up the benchmark programs share.
#include <windows.h>

#include <string>

// Points "qornpath" at `folder`, or removes it when `folder` is null, so that
// the next process started reads (or does not read) the INI file there.
inline void SetIniFolder(const std::wstring* folder) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Dravelin\\Tolvane\\6.0\\plugins", 0, nullptr,
                      0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  if (folder) {
    RegSetValueExW(key, L"qornpath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder->c_str()),
                   static_cast<DWORD>((folder->size() + 1) * sizeof(wchar_t)));
  } else {
    RegDeleteValueW(key, L"qornpath");
  }
  RegCloseKey(key);
}
