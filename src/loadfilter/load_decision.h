#pragma once
// The load decisions on a base name that the caller has already reduced, so
// that one request reduces its name once for all of its questions. The
// member operations of ProtectionSettings answer the same for a whole name.
#include <string>
#include <string_view>

#include "settings/protection_settings.h"

// `fileName` is the requested name itself, read for the version patterns.
bool IsBlockedBaseName(const ProtectionSettings& settings, std::wstring_view baseName,
                       const wchar_t* fileName);
bool IsProtectedBaseName(const ProtectionSettings& settings, std::wstring_view baseName);
// `out` is set to the system copy's path only when the fix applies.
void FixRasadhlpPathOfBaseName(const ProtectionSettings& settings, std::wstring_view baseName,
                               std::wstring& out);
