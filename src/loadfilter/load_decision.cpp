// The three questions the loader replacements ask about a requested name.
// The common case (an ordinary name, neither blocked nor protected) allocates
// nothing: the base name is folded into a bounded buffer and the sets are
// probed with a view of it.
#include <cstring>
#include <cwchar>
#include <string_view>

#include "loadfilter/base_name.h"
#include "loadfilter/file_version.h"
#include "loadfilter/load_decision.h"
#include "loadfilter/system_path.h"
#include "loadfilter/version_text.h"
#include "loadfilter/wide_name.h"

namespace {

// Joined paths never exceed the loader's classic limits; a longer one is not
// redirected at all rather than cut.
constexpr std::size_t kWidePathUnits = 260;
constexpr std::size_t kAnsiPathBytes = 520;

bool Contains(const DllNameSet& set, std::wstring_view baseName) {
  return set.find(baseName) != set.end();
}

bool MatchesVersionPattern(const DllNameSet& patterns, std::wstring_view baseName,
                           const wchar_t* fileName) {
  for (const std::wstring& entry : patterns) {
    VersionPattern pattern;
    if (!SplitVersionPattern(entry, pattern) || pattern.namePart != baseName) continue;
    // Read anew for each matching entry: the file is the one the request
    // names, and nothing here is cached between requests.
    if (pattern.versionPart == GetFileVersionText(fileName)) return true;
  }
  return false;
}

}  // namespace

bool IsBlockedBaseName(const ProtectionSettings& settings, std::wstring_view baseName,
                       const wchar_t* fileName) {
  if (!settings.runtimeProtectEnabled || fileName == nullptr) return false;
  if (Contains(settings.blockedNames, baseName)) return true;
  return MatchesVersionPattern(settings.blockedVersionPatterns, baseName, fileName);
}

bool IsProtectedBaseName(const ProtectionSettings& settings, std::wstring_view baseName) {
  return settings.systemDllProtectEnabled && Contains(settings.systemDllNames, baseName);
}

bool ProtectionSettings::IsBlockedDll(const wchar_t* fileName) const {
  if (!runtimeProtectEnabled || fileName == nullptr) return false;
  return IsBlockedBaseName(*this, BaseNameKey(fileName).view(), fileName);
}

bool ProtectionSettings::IsBlockedDll(const char* fileName) const {
  if (!runtimeProtectEnabled || fileName == nullptr) return false;
  const WideName wide(fileName);
  return IsBlockedDll(wide.c_str());
}

bool ProtectionSettings::IsProtectedSystemDll(const wchar_t* fileName) const {
  if (!systemDllProtectEnabled) return false;
  return IsProtectedBaseName(*this, BaseNameKey(fileName).view());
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
