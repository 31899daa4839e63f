// qorn-plugins: registers the early-load plug-ins of the word processor's
// plug-in host in HKEY_CURRENT_USER, lists them with a check of each file
// against its recorded checksum, and removes them.
//
// Exit codes: 0 done, 1 failure (file, registry), 2 bad arguments.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "common/console_text.h"
#include "pluginhost/file_checksum.h"
#include "pluginhost/plugin_loading.h"
#include "pluginhost/plugin_record.h"
#include "pluginhost/tamsk_keys.h"
#include "pluginhost/win_handles.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kBadArguments = 2;
// The host enumerates subkey names with room for 254 units.
constexpr size_t kMaxNameUnits = 254;

const wchar_t kUsage[] =
    L"usage: qorn-plugins add NAME DLLPATH   register DLLPATH as plug-in NAME, with the\n"
    L"                                       file's checksum as it is now\n"
    L"       qorn-plugins list               show each plug-in: name, path, recorded\n"
    L"                                       checksum, checksum now, verdict\n"
    L"       qorn-plugins remove NAME        unregister plug-in NAME\n"
    L"       qorn-plugins --version          the version of the tool\n";

int Usage(const std::wstring& problem) {
  if (!problem.empty()) Err(L"qorn-plugins: " + problem + L"\n");
  Err(kUsage);
  return kBadArguments;
}

// For failures of a file or the registry once the arguments have the right form; unlike Usage it
// does not print the usage text.
int Fail(const std::wstring& problem) {
  Err(L"qorn-plugins: " + problem + L"\n");
  return kFailed;
}

// Pads to eight digits, so 255 becomes 0x000000FF. That takes 11 units with the terminator, which
// fits the buffer of 16.
std::wstring Hex(std::uint32_t value) {
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%08X", static_cast<unsigned>(value));
  return text;
}

// Returns the number, followed by the system's text when there is one. If the lookup fails, the
// pointer stays null and the number stands alone.
std::wstring SystemError(LONG code) {
  wchar_t* text = nullptr;
  // With the allocate flag the function stores a pointer to its own buffer in `text`, hence the
  // cast of its address; that buffer must be released with LocalFree. Inserts are ignored because
  // no arguments are passed for them.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0,
                 nullptr);
  std::wstring message = L"error " + std::to_wstring(code);
  if (text) {
    std::wstring detail(text);
    LocalFree(text);
    // System messages usually end in a line break, which would split the line the callers finish
    // themselves.
    while (!detail.empty() && (detail.back() == L'\n' || detail.back() == L'\r')) {
      detail.pop_back();
    }
    if (!detail.empty()) message += L": " + detail;
  }
  return message;
}

bool ValidName(const std::wstring& name) {
  // A backslash separates key levels in the registry, so a name containing one would reach below
  // the group. The check keeps Add and Remove to direct subkeys of it.
  return !name.empty() && name.size() <= kMaxNameUnits &&
         name.find_first_of(L"\\/") == std::wstring::npos;
}

// The group subkey the host would pick, by the host's own rule; empty when
// there is none yet.
std::wstring ExistingGroupName(HKEY hostKey) {
  return FindSubkeyNoCase(hostKey, kTamskPluginGroup);
}

// Checks the name, the file, its checksum and the path length before touching the registry, so a
// rejected request leaves no key behind. Adding a name that exists already overwrites its record
// and is reported as "replaced".
int Add(const std::wstring& name, const std::wstring& dllPath) {
  if (!ValidName(name)) {
    return Usage(L"NAME must be 1 to 254 characters without \\ or /: \"" + name + L"\"");
  }
  // A relative path depends on the current directory of the process using it, so the full form is
  // the one that is checked and stored.
  const std::wstring path = FullPluginPath(dllPath);
  if (path.empty()) return Fail(L"cannot make a full path of \"" + dllPath + L"\"");
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(L"no such file: " + path);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(L"a folder, not a DLL: " + path);
  const std::uint32_t checksum = FileChecksum(path);
  // Zero stands both for a failed calculation and for a real sum of 0, and both are turned down.
  // ListLine likewise never calls a zero sum "ok".
  if (checksum == 0) {
    return Fail(L"checksum of " + path +
                L" is 0 (unreadable, shorter than 4 bytes, or a true sum of 0); the host "
                L"never loads such a file");
  }
  const std::vector<unsigned char> stored = EncodePluginRecord(checksum, path);
  // An empty encoding is the sign that the path does not fit into a record.
  if (stored.empty()) {
    return Fail(L"path longer than " + std::to_wstring(kPluginRecordMaxPathUnits) +
                L" characters: " + path);
  }

  OwnedKey host;
  HKEY raw = nullptr;
  LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, kTamskHostKey, 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_READ | KEY_CREATE_SUB_KEY, nullptr,
                                &raw, nullptr);
  if (status != ERROR_SUCCESS) return Fail(L"cannot open the plug-in host key: " + SystemError(status));
  host.Adopt(raw);
  std::wstring group = ExistingGroupName(host.get());
  // A group that exists keeps its own spelling; the default name is used only when there is none.
  if (group.empty()) group = kTamskPluginGroup;

  const std::wstring pluginPath = group + L"\\" + name;
  OwnedKey plugin;
  DWORD disposition = 0;
  raw = nullptr;
  // This call creates missing levels on the way, so a first plug-in gets the group key and its own
  // key together. The disposition tells whether the plug-in's key is new, which decides both the
  // undo step and the final message.
  status = RegCreateKeyExW(host.get(), pluginPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_SET_VALUE, nullptr, &raw, &disposition);
  if (status != ERROR_SUCCESS) {
    return Fail(L"cannot create the key of plug-in " + name + L": " + SystemError(status));
  }
  plugin.Adopt(raw);
  // One value, written in one call: a reader sees the old record or the new
  // one, never part of either.
  status = RegSetValueExW(plugin.get(), kTamskRecordValue, 0, REG_BINARY, stored.data(),
                          static_cast<DWORD>(stored.size()));
  if (status != ERROR_SUCCESS) {
    // The handle is closed first because a deleted key goes away only once its last handle is
    // closed.
    plugin.Reset();
    // Undoes only what this call created: a new key without a record would be listed as malformed,
    // while a key that was there before must stay.
    if (disposition == REG_CREATED_NEW_KEY) RegDeleteKeyW(host.get(), pluginPath.c_str());
    return Fail(L"cannot write the record of plug-in " + name + L": " + SystemError(status));
  }
  Out(std::wstring(disposition == REG_CREATED_NEW_KEY ? L"added " : L"replaced ") + name + L": " +
      path + L" (checksum " + Hex(checksum) + L")\n");
  return kDone;
}

// Opens the group key with `access`; false with `status` set when it cannot.
bool OpenGroup(REGSAM access, OwnedKey& group, LONG& status) {
  // Closed when the function returns; the group handle handed to the caller does not depend on it.
  OwnedKey host;
  HKEY raw = nullptr;
  status = RegOpenKeyExW(HKEY_CURRENT_USER, kTamskHostKey, 0, KEY_READ, &raw);
  if (status != ERROR_SUCCESS) return false;
  host.Adopt(raw);
  const std::wstring name = ExistingGroupName(host.get());
  if (name.empty()) {
    // The same code as for a missing host key, so callers can treat both cases as nothing being
    // registered.
    status = ERROR_FILE_NOT_FOUND;
    return false;
  }
  raw = nullptr;
  status = RegOpenKeyExW(host.get(), name.c_str(), 0, access, &raw);
  if (status != ERROR_SUCCESS) return false;
  group.Adopt(raw);
  return true;
}

// Builds one line of five fields separated by tabs, with "-" for what cannot be told. A missing
// file still shows its path and recorded checksum; a malformed record shows only the name and the
// verdict.
std::wstring ListLine(HKEY group, const std::wstring& name) {
  const std::wstring none = L"-";
  OwnedKey plugin;
  std::vector<unsigned char> stored;
  std::optional<PluginRecord> record;
  // The same walk and decoding as the host's, so that "malformed record"
  // means exactly "the host passes it over".
  if (OpenKey(group, name.c_str(), KEY_READ, plugin) &&
      ReadStoredPluginRecord(plugin.get(), stored)) {
    record = DecodePluginRecord(stored);
  }
  if (!record) return name + L"\t" + none + L"\t" + none + L"\t" + none + L"\tmalformed record\n";
  // The resolved path is used to look at the file, while the line printed shows the path as it is
  // stored in the record.
  const std::wstring file = FullPluginPath(record->path);
  std::wstring now = none;
  std::wstring verdict;
  if (file.empty() || GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    verdict = L"missing file";
  } else {
    const std::uint32_t sum = FileChecksum(file);
    now = Hex(sum);
    // The test for zero comes on top of the comparison: a record of 0 and an unreadable file would
    // otherwise agree and count as "ok".
    verdict = (sum != 0 && sum == record->expectedChecksum) ? L"ok" : L"mismatch";
  }
  return name + L"\t" + record->path + L"\t" + Hex(record->expectedChecksum) + L"\t" + now +
         L"\t" + verdict + L"\n";
}

int List() {
  OwnedKey group;
  LONG status = ERROR_SUCCESS;
  if (!OpenGroup(KEY_READ, group, status)) {
    // No host key or no group yet simply means an empty list, so this ends with code 0, just like
    // a group without subkeys.
    if (status == ERROR_FILE_NOT_FOUND) {
      Out(L"no plug-ins registered\n");
      return kDone;
    }
    return Fail(L"cannot open the plug-in group: " + SystemError(status));
  }
  std::wstring lines;
  wchar_t name[kMaxNameUnits + 2] = {};
  for (DWORD index = 0;; ++index) {
    // Going in, the size is the room including the terminator (254 + 1); coming back, it is the
    // length without it. It must be set again on each round, or a short name would shrink the room
    // for the next one.
    DWORD size = kMaxNameUnits + 1;
    if (RegEnumKeyExW(group.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    lines += ListLine(group.get(), std::wstring(name, size));
  }
  if (lines.empty()) {
    Out(L"no plug-ins registered\n");
  } else {
    Out(L"name\tpath\trecorded\tnow\tverdict\n" + lines);
  }
  return kDone;
}

// One status runs through both steps, so the checks at the end cover opening the group and
// deleting the key alike. A missing host key, group or plug-in all end as "no plug-in named".
int Remove(const std::wstring& name) {
  if (!ValidName(name)) return Usage(L"not a plug-in name: \"" + name + L"\"");
  OwnedKey group;
  LONG status = ERROR_SUCCESS;
  // Deleting a tree needs the right to list subkeys and query values, which KEY_READ includes, as
  // well as DELETE.
  if (OpenGroup(KEY_READ | KEY_WRITE | DELETE, group, status)) {
    // Deletes the plug-in's key itself too.
    status = RegDeleteTreeW(group.get(), name.c_str());
  }
  if (status == ERROR_FILE_NOT_FOUND) return Fail(L"no plug-in named " + name);
  if (status != ERROR_SUCCESS) return Fail(L"cannot remove plug-in " + name + L": " + SystemError(status));
  Out(L"removed " + name + L"\n");
  return kDone;
}

}  // namespace

// The argument counts below include the program name, so "add NAME DLLPATH" makes 4. Each command
// checks its own count before it runs, so a surplus argument is turned down and not ignored; only
// the help forms accept extra ones.
int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return Usage(L"");
  const std::wstring command = argv[1];
  if (command == L"help" || command == L"--help" || command == L"-h" || command == L"/?") {
    Out(kUsage);
    return kDone;
  }
  // The build defines both texts from the project's VERSION file.
  if (command == L"--version") {
    if (argc != 2) return Usage(L"--version takes nothing else");
    Out(L"qorn-plugins " QORN_VERSION_TEXT L" (" QORN_ARCH_TEXT L")\n");
    return kDone;
  }
  if (command == L"add") {
    if (argc != 4) return Usage(L"add takes NAME and DLLPATH");
    return Add(argv[2], argv[3]);
  }
  if (command == L"list") {
    if (argc != 2) return Usage(L"list takes no arguments");
    return List();
  }
  if (command == L"remove") {
    if (argc != 3) return Usage(L"remove takes NAME");
    return Remove(argv[2]);
  }
  return Usage(L"unknown command \"" + command + L"\"");
}
