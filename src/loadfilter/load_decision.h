#pragma once
// The load decisions on a request's key, so that one request reduces its
// name once for all of its questions. The member operations of
// ProtectionSettings answer the same for a whole name.
#include <cstddef>
#include <string>
#include <string_view>

#include "loadfilter/refusal_report_text.h"
#include "settings/name_hash.h"
#include "settings/protection_settings.h"

// Room for the long form of a short (8.3) name that a request's key is taken
// from; a longer one is not looked up.
constexpr std::size_t kLongNameUnits = 520;

// The key of a requested name: its base name as the loader will open the
// file, and for a file-name part that holds a "~" the base name of the long
// name of the file it denotes, when the system can tell it (written into
// `longName`, which the key then points into). `longFilePart`, when given,
// learns the long name's file-name part (empty when the key is the text's
// own). Leaves the thread's last-error value as it was.
NameKey RequestKey(const wchar_t* fileName, wchar_t (&longName)[kLongNameUnits],
                   std::wstring_view* longFilePart = nullptr) noexcept;

// `fileName` is the requested name itself, read for the version patterns.
bool IsBlockedKey(const ProtectionSettings& settings, const NameKey& key, const wchar_t* fileName);
bool IsProtectedKey(const ProtectionSettings& settings, const NameKey& key) noexcept;
// A name that is not refused for being on the report-only list: the load
// goes on and is reported. Behind the same gate as the refusing lists.
inline bool IsReportOnlyKey(const ProtectionSettings& settings, const NameKey& key) noexcept {
  return !settings.reportOnlyNames.empty() && settings.runtimeProtectEnabled &&
         settings.reportOnlyNames.ContainsKey(key);
}
// Is a refusal of this key reported (the switch, or a report-only name that
// a refusing list holds too)?
inline bool IsRefusalReported(const ProtectionSettings& settings, const NameKey& key) noexcept {
  return settings.refusalReportsEnabled || IsReportOnlyKey(settings, key);
}
// The list that refused a key that IsBlockedKey refused: the first source
// that added a blocked name, or the version patterns.
RefusingList RefusingListOf(const ProtectionSettings& settings, const NameKey& key) noexcept;

// The same on a base name already reduced and folded.
bool IsBlockedBaseName(const ProtectionSettings& settings, std::wstring_view baseName,
                       const wchar_t* fileName);
bool IsProtectedBaseName(const ProtectionSettings& settings, std::wstring_view baseName);

// The rasadhlp.dll step: the system copy's path into `out` (NUL-terminated)
// when the fix applies; its length, or 0.
std::size_t FixRasadhlpPathOfKey(const ProtectionSettings& settings, const NameKey& key,
                                 wchar_t* out, std::size_t capacity);
// `out` is set to the system copy's path only when the fix applies.
void FixRasadhlpPathOfBaseName(const ProtectionSettings& settings, std::wstring_view baseName,
                               std::wstring& out);

// A folded base name as a key.
NameKey KeyOfBaseName(std::wstring_view baseName) noexcept;
