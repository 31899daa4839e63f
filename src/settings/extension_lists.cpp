// The two optional sources of blocked names: qorn.ini in the folder that
// "qornpath" names, and the ";"-separated registry list of the process's role.
#include <windows.h>

#include <string>
#include <vector>

#include "role/process_role.h"
#include "settings/ini_lines.h"
#include "settings/protection_settings.h"
#include "settings/registry_list.h"
#include "settings/utilities.h"

namespace {

constexpr wchar_t kListKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\plugins\\qorn";
constexpr DWORD kChunkBytes = 4096;

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (valid()) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Shared with every reader and writer: an administrator's editor holding the
// file open must neither stop the module from reading it nor be stopped from
// saving (also by rename-and-replace) while a process starts.
// False when the file cannot be opened (missing, a folder, no access);
// `complete` is false when a read error ended the reading early.
bool ReadSharedFile(const std::wstring& path, std::vector<unsigned char>& bytes, bool& complete) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                              nullptr));
  if (!file.valid()) return false;
  complete = false;
  for (;;) {
    const std::size_t used = bytes.size();
    bytes.resize(used + kChunkBytes);
    DWORD read = 0;
    const BOOL ok = ReadFile(file.get(), bytes.data() + used, kChunkBytes, &read, nullptr);
    bytes.resize(used + read);
    if (!ok) break;
    if (read == 0) {
      complete = true;
      break;
    }
  }
  return true;
}

}  // namespace

std::wstring GetExtensionListFolder() {
  return ReadUserRegString(kSuitePluginsKey, L"qornpath", false);
}

void LoadIniExtensionList(ProtectionSettings& settings) {
  LoadIniExtensionList(settings, IsCommonProcess(), nullptr);
}

void LoadIniExtensionList(ProtectionSettings& settings, bool commonProcess,
                          SettingsReport* report) {
  // Without "qornpath" this is "\qorn.ini", in the root of the current drive.
  const std::wstring path = GetExtensionListFolder() + L"\\qorn.ini";
  if (report) report->iniPath = path;
  std::vector<unsigned char> bytes;
  bool complete = false;
  if (!ReadSharedFile(path, bytes, complete)) return;
  if (report) {
    report->iniOpened = true;
    report->iniReadComplete = complete;
  }
  IniEntries entries = ReadIniEntries(bytes, commonProcess, complete);
  // One rehash at most for a long list.
  settings.blockedNames.reserve(settings.blockedNames.size() + entries.names.size());
  settings.blockedVersionPatterns.reserve(entries.patterns.size());
  for (std::wstring& name : entries.names) {
    if (report) report->entries.push_back({name, NameOrigin::iniFile, false});
    settings.blockedNames.insert(std::move(name));
  }
  for (std::wstring& pattern : entries.patterns) {
    if (report) report->entries.push_back({pattern, NameOrigin::iniFile, true});
    settings.blockedVersionPatterns.insert(std::move(pattern));
  }
}

void LoadRegistryExtensionList(ProtectionSettings& settings) {
  LoadRegistryExtensionList(settings, IsCommonProcess(), nullptr);
}

void LoadRegistryExtensionList(ProtectionSettings& settings, bool commonProcess,
                               SettingsReport* report) {
  const wchar_t* valueName = commonProcess ? L"Common" : L"Extension";
  if (report) report->registryValue = valueName;
  for (std::wstring& name : SplitRegistryList(ReadUserRegString(kListKey, valueName, true))) {
    if (report) report->entries.push_back({name, NameOrigin::registryList, false});
    settings.blockedNames.insert(std::move(name));
  }
}
