#include "pluginhost/plugin_loading.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>

#include "pluginhost/file_checksum.h"
#include "pluginhost/loaded_plugins.h"
#include "pluginhost/plugin_path.h"
#include "pluginhost/plugin_record.h"
#include "pluginhost/tamsk_keys.h"
#include "pluginhost/tamsk_messages.h"
#include "pluginhost/win_handles.h"

namespace {

// The registry's own limit for a key name. The size handed to RegEnumKeyExW
// counts the NUL, so it is the whole buffer: one unit less and a subkey with a
// legal 255-unit name fails the call, which ends the walk and silently drops
// every plug-in (or the group) that enumerates after it.
constexpr DWORD kSubkeyNameUnits = 255;
constexpr DWORD kSubkeyBufferUnits = kSubkeyNameUnits + 1;
constexpr DWORD kValueNameUnits = 1023;

}  // namespace

std::wstring FindSubkeyNoCase(HKEY key, const wchar_t* name) {
  wchar_t found[kSubkeyBufferUnits] = {};
  for (DWORD index = 0;; ++index) {
    DWORD size = kSubkeyBufferUnits;
    if (RegEnumKeyExW(key, index, found, &size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      return std::wstring();
    }
    if (_wcsicmp(found, name) == 0) return std::wstring(found, size);
  }
}

bool ReadStoredPluginRecord(HKEY pluginKey, std::vector<unsigned char>& stored) {
  wchar_t name[kValueNameUnits + 1];
  unsigned char data[kPluginRecordMaxBytes + 2];
  std::memset(name, 0, sizeof name);
  std::memset(data, 0, sizeof data);
  for (DWORD index = 0;; ++index) {
    DWORD nameUnits = kValueNameUnits;
    DWORD dataBytes = kPluginRecordMaxBytes;
    DWORD type = REG_NONE;
    if (RegEnumValueW(pluginKey, index, name, &nameUnits, nullptr, &type, data, &dataBytes) !=
        ERROR_SUCCESS) {
      return false;
    }
    if (type != REG_BINARY || _wcsicmp(name, kTamskRecordValue) != 0) continue;
    // Only this value's own bytes: the buffer may still hold a longer
    // value's tail.
    stored.assign(data, data + dataBytes);
    return true;
  }
}

std::wstring FullPluginPath(const std::wstring& path) {
  if (path.empty()) return std::wstring();
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::wstring();
  std::wstring full(needed, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return std::wstring();
  full.resize(written);
  return full;
}

void LoadPlugin(HKEY pluginKey) {
  std::vector<unsigned char> stored;
  if (!ReadStoredPluginRecord(pluginKey, stored)) return;
  const std::optional<PluginRecord> record = DecodePluginRecord(stored);
  if (!record) return;
  // The loader searches for a relative name and appends ".dll" to a name
  // without extension; the file it loads must be the file that was checked.
  const std::wstring file = FullPluginPath(record->path);
  const std::uint32_t actual = file.empty() ? 0 : FileChecksum(file);
  if (actual == 0 || actual != record->expectedChecksum) {
    OutputDebugStringW(ChecksumErrorMessage(record->path).c_str());
    return;
  }
  const HMODULE module = LoadLibraryW(LoaderNameForFile(file).c_str());
  if (module) AppendLoadedPlugin(module);
  OutputDebugStringW(PluginLoadMessage(record->path, module != nullptr).c_str());
}

void LoadPluginGroup(const wchar_t* group) {
  OwnedKey host;
  if (!OpenKey(HKEY_CURRENT_USER, kTamskHostKey, KEY_READ, host)) return;
  const std::wstring groupName = FindSubkeyNoCase(host.get(), group);
  if (groupName.empty()) return;
  OwnedKey groupKey;
  if (!OpenKey(host.get(), groupName.c_str(), KEY_READ, groupKey)) return;
  wchar_t name[kSubkeyBufferUnits] = {};
  for (DWORD index = 0;; ++index) {
    DWORD size = kSubkeyBufferUnits;
    if (RegEnumKeyExW(groupKey.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    OwnedKey plugin;
    if (!OpenKey(groupKey.get(), name, KEY_READ, plugin)) continue;
    // One plug-in's failure (memory for its path or its message) is that
    // plug-in's alone: the walk goes on with the next subkey.
    try {
      LoadPlugin(plugin.get());
    } catch (...) {
    }
  }
}
