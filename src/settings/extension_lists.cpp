// The two optional sources of blocked names: qorn.ini in the folder that
// "qornpath" names, and the ";"-separated registry list of the process's role.
#include <windows.h>

#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "role/process_role.h"
#include "settings/ini_lines.h"
#include "settings/protection_settings.h"
#include "settings/registry_list.h"
#include "settings/utilities.h"

namespace {

constexpr wchar_t kListKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\plugins\\qorn";
// Construct skips the list's key when the plug-ins key is absent.
static_assert(std::wstring_view(kListKey).starts_with(std::wstring_view(kSuitePluginsKey)) &&
              kListKey[std::size(kSuitePluginsKey) - 1] == L'\\');
constexpr DWORD kFirstChunkBytes = 64 * 1024;
constexpr DWORD kLargestChunkBytes = 16 * 1024 * 1024;
constexpr LONGLONG kLargestFirstReadBytes = 1024 * 1024 * 1024;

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
  // Every process start reads the file. Its size, asked for first, makes
  // the first read one byte longer than the file, so that a read giving less
  // than it was asked for has reached the end, and no more memory is filled
  // and touched than the file needs. (Under Wine the first call on a handle
  // fetches what later calls reuse: the size costs no round trip that the
  // read would not have made.) A file that grows meanwhile, or whose size is
  // unknown, is read on in growing chunks.
  DWORD chunk = kFirstChunkBytes;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart >= 0 &&
      size.QuadPart < kLargestFirstReadBytes) {
    chunk = static_cast<DWORD>(size.QuadPart) + 1;
  }
  for (;;) {
    const std::size_t used = bytes.size();
    bytes.resize(used + chunk);
    DWORD read = 0;
    const BOOL ok = ReadFile(file.get(), bytes.data() + used, chunk, &read, nullptr);
    bytes.resize(used + read);
    if (!ok) break;
    if (read < chunk) {
      complete = true;
      break;
    }
    if (chunk < kLargestChunkBytes) chunk *= 2;
  }
  return true;
}

// The "qornpath" value; false when the plug-ins key that holds it is absent
// (not merely closed to this user: its subkeys may still be open to it).
bool ReadExtensionListFolder(std::wstring& folder) {
  static const wchar_t* const kFolderValue[] = {L"qornpath"};
  return ReadRegStrings(HKEY_CURRENT_USER, kSuitePluginsKey, kFolderValue, &folder, 1, false) !=
         ERROR_FILE_NOT_FOUND;
}

}  // namespace

std::wstring GetExtensionListFolder() {
  std::wstring folder;
  ReadExtensionListFolder(folder);
  return folder;
}

void LoadIniExtensionList(ProtectionSettings& settings) {
  LoadIniExtensionList(settings, IsCommonProcess(), nullptr);
}

bool LoadIniExtensionList(ProtectionSettings& settings, bool commonProcess,
                          SettingsReport* report) {
  std::wstring folder;
  const bool pluginsKey = ReadExtensionListFolder(folder);
  // Without "qornpath" this is "\qorn.ini", in the root of the current drive.
  const std::wstring path = folder + L"\\qorn.ini";
  if (report) report->iniPath = path;
  std::vector<unsigned char> bytes;
  bool complete = false;
  if (!ReadSharedFile(path, bytes, complete)) return pluginsKey;
  if (report) {
    report->iniOpened = true;
    report->iniReadComplete = complete;
  }
  // Room for every line of the file (a word-at-a-time count of its line
  // ends), so that the names take one allocation for their text and one for
  // their table, and no line becomes a string. The few patterns grow as
  // they come.
  const std::size_t lines = CountIniByte(bytes.data(), bytes.data() + bytes.size(), '\n') + 1;
  DllNameSet& names = settings.blockedNames;
  names.reserve(names.size() + lines, names.size() * 16 + bytes.size());
  ReadIniIntoSets(bytes, commonProcess, complete, names, settings.blockedVersionPatterns,
                  [&](std::span<const unsigned char> line, bool pattern) {
                    if (!report) return;
                    std::wstring entry(line.begin(), line.end());
                    for (wchar_t& unit : entry) unit = static_cast<wchar_t>(FoldAscii(unit));
                    report->entries.push_back({std::move(entry), NameOrigin::iniFile, pattern});
                  });
  return pluginsKey;
}

void LoadRegistryExtensionList(ProtectionSettings& settings) {
  LoadRegistryExtensionList(settings, IsCommonProcess(), nullptr);
}

void LoadRegistryExtensionList(ProtectionSettings& settings, bool commonProcess,
                               SettingsReport* report, bool listKeyMayExist) {
  // The refusing list and the report-only list of the role, through one
  // open of their key, when it can be there at all.
  const wchar_t* const valueNames[] = {commonProcess ? L"Common" : L"Extension",
                                       commonProcess ? L"CommonReport" : L"ExtensionReport"};
  std::wstring values[2];
  if (listKeyMayExist) ReadRegStrings(HKEY_CURRENT_USER, kListKey, valueNames, values, 2, true);
  if (report) {
    report->registryValue = valueNames[0];
    report->reportOnlyValue = valueNames[1];
  }
  for (std::wstring& name : SplitRegistryList(values[1])) {
    if (report) report->reportOnlyEntries.push_back(name);
    settings.reportOnlyNames.insert(name);
  }
  // A refusal is reported by the list that first added its name; only the
  // registry list's own additions need remembering, and only where a
  // refusal can be reported at all.
  const bool namesOrigins = settings.refusalReportsEnabled || !settings.reportOnlyNames.empty();
  for (std::wstring& name : SplitRegistryList(values[0])) {
    if (report) report->entries.push_back({name, NameOrigin::registryList, false});
    if (settings.blockedNames.insert(name) && namesOrigins) settings.registryListNames.insert(name);
  }
}
