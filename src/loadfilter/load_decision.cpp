// The three questions the loader replacements ask about a requested name.
// The common case (an ordinary name, neither blocked nor protected) builds
// no string and allocates nothing: the request's key is found and hashed in
// one pass over its text, and the sets are probed with it.
#include "loadfilter/load_decision.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <iterator>
#include <string_view>

#include "loadfilter/base_name.h"
#include "loadfilter/file_version.h"
#include "loadfilter/system_path.h"
#include "loadfilter/wide_name.h"
#include "loadfilter/load_path_section.h"

namespace {

// Joined paths never exceed the loader's classic limits; a longer one is not
// redirected at all rather than cut.
constexpr std::size_t kWidePathUnits = 260;
constexpr std::size_t kAnsiPathBytes = 520;

// A bare name is found where the loader looks first for it (the
// executable's folder, then the search path), as the loader appends ".dll"
// to a name without extension.
DWORD LongNameOf(const wchar_t* fileName, wchar_t (&longName)[kLongNameUnits]) noexcept {
  const DWORD last = GetLastError();
  DWORD units = GetLongPathNameW(fileName, longName, kLongNameUnits);
  if ((units == 0 || units >= kLongNameUnits) && std::wcspbrk(fileName, L"\\/:") == nullptr) {
    wchar_t found[kLongNameUnits];
    const DWORD foundUnits = SearchPathW(nullptr, fileName, L".dll", kLongNameUnits, found, nullptr);
    units = foundUnits > 0 && foundUnits < kLongNameUnits
                ? GetLongPathNameW(found, longName, kLongNameUnits)
                : 0;
  }
  SetLastError(last);
  return units > 0 && units < kLongNameUnits ? units : 0;
}

// The key of a name whose file-name part holds a "~": the long name's, when
// the system can tell it. Out of line and out of the load path's section:
// the code of an ordinary request stays in fewer cache lines.
__attribute__((noinline, cold)) NameKey LongNameKey(const wchar_t* fileName, const NameKey& key,
                                                    wchar_t (&longName)[kLongNameUnits],
                                                    std::wstring_view* longFilePart) noexcept {
  if (LongNameOf(fileName, longName) == 0) return key;
  bool unused = false;
  const NameKey longKey = LoaderBaseNameKey(longName, unused);
  if (longFilePart != nullptr) {
    const wchar_t* part = longName;
    for (const wchar_t* p = longName; *p != L'\0'; ++p) {
      if (*p == L'\\' || *p == L'/') part = p + 1;
    }
    *longFilePart = std::wstring_view(part);
  }
  return longKey;
}

// A pattern whose name part is the request's key: does the file's version
// match the rest? Out of line: only a name with patterns of its own comes
// here.
__attribute__((noinline, cold)) bool VersionMatches(std::wstring_view entry, std::size_t keyLength,
                                                    const wchar_t* fileName) {
  if (entry.size() == keyLength) return false;  // no asterisk: matches nothing
  // Read anew for each matching entry: the file is the one the request
  // names, and nothing here is cached between requests.
  return entry.substr(keyLength + 1) == GetFileVersionText(fileName);
}

}  // namespace

QORN_LOAD_PATH NameKey RequestKey(const wchar_t* fileName, wchar_t (&longName)[kLongNameUnits],
                                  std::wstring_view* longFilePart) noexcept {
  bool shortName = false;
  const NameKey key = LoaderBaseNameKey(fileName, shortName);
  if (longFilePart != nullptr) *longFilePart = {};
  // Only a file-name part with a "~" can be a short name: nothing else pays
  // for the look-up.
  if (!shortName) return key;
  return LongNameKey(fileName, key, longName, longFilePart);
}

NameKey KeyOfBaseName(std::wstring_view baseName) noexcept {
  NameKey key;
  key.units = baseName.data();
  key.length = baseName.size();
  for (wchar_t unit : baseName) key.hash = NameHashStep(key.hash, static_cast<std::uint32_t>(unit));
  return key;
}

QORN_LOAD_PATH bool IsBlockedKey(const ProtectionSettings& settings, const NameKey& key,
                                 const wchar_t* fileName) {
  if (!settings.runtimeProtectEnabled || fileName == nullptr) return false;
  if (settings.blockedNames.ContainsKey(key)) return true;
  // The patterns are indexed by their name part, so only the entries whose
  // name part is this base name are visited, which is every entry the walk
  // over all of them would read a version for.
  return settings.blockedVersionPatterns.AnyWithKey(key, [&](std::wstring_view entry) {
    return VersionMatches(entry, key.length, fileName);
  });
}

QORN_LOAD_PATH bool IsProtectedKey(const ProtectionSettings& settings, const NameKey& key) noexcept {
  return settings.systemDllProtectEnabled && settings.systemDllNames.ContainsKey(key);
}

RefusingList RefusingListOf(const ProtectionSettings& settings, const NameKey& key) noexcept {
  if (!settings.blockedNames.ContainsKey(key)) return RefusingList::iniVersionPattern;
  // Key units are as the request wrote them; the set's entries are folded.
  if (FoldedEquals(key, kBuiltInBlockedName, std::size(kBuiltInBlockedName) - 1)) {
    return RefusingList::builtIn;
  }
  if (settings.registryListNames.ContainsKey(key)) return RefusingList::registryList;
  return RefusingList::iniFile;
}

bool IsBlockedBaseName(const ProtectionSettings& settings, std::wstring_view baseName,
                       const wchar_t* fileName) {
  return IsBlockedKey(settings, KeyOfBaseName(baseName), fileName);
}

bool IsProtectedBaseName(const ProtectionSettings& settings, std::wstring_view baseName) {
  return IsProtectedKey(settings, KeyOfBaseName(baseName));
}

bool ProtectionSettings::IsBlockedDll(const wchar_t* fileName) const {
  if (!runtimeProtectEnabled || fileName == nullptr) return false;
  wchar_t longName[kLongNameUnits];
  return IsBlockedKey(*this, RequestKey(fileName, longName), fileName);
}

bool ProtectionSettings::IsBlockedDll(const char* fileName) const {
  if (!runtimeProtectEnabled || fileName == nullptr) return false;
  const WideName wide(fileName);
  return IsBlockedDll(wide.c_str());
}

bool ProtectionSettings::IsProtectedSystemDll(const wchar_t* fileName) const {
  if (!systemDllProtectEnabled) return false;
  wchar_t longName[kLongNameUnits];
  return IsProtectedKey(*this, RequestKey(fileName, longName));
}

bool ProtectionSettings::IsProtectedSystemDll(const char* fileName) const {
  if (!systemDllProtectEnabled) return false;
  const WideName wide(fileName);
  return IsProtectedSystemDll(wide.c_str());
}

void ProtectionSettings::BuildSystemDllPath(const wchar_t* fileName, std::wstring& out) const {
  JoinSystemPath<wchar_t>(systemDirectory, std::wstring_view(fileName, std::wcslen(fileName)),
                          kWidePathUnits, out);
}

void ProtectionSettings::BuildSystemDllPath(const char* fileName, std::string& out) const {
  JoinSystemPath<char>(systemDirectoryAnsi, std::string_view(fileName, std::strlen(fileName)),
                       kAnsiPathBytes, out);
}
