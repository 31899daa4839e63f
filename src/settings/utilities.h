#pragma once
// Text conversion, registry strings and the two directories the module needs
// (the host executable's and the suite's). Failures are empty results.
#include <windows.h>

#include <string>

#include "settings/text_case.h"

// ANSI code page <-> UTF-16. A null pointer, empty input or an impossible
// conversion gives the empty string.
void ToWide(const char* text, std::wstring& out);
void ToNarrow(const wchar_t* text, std::string& out);

// REG_SZ values of at most 2048 bytes; anything else reads as empty.
std::wstring ReadRegString(HKEY root, const wchar_t* subKey, const wchar_t* valueName,
                           bool lowerCase);
std::wstring ReadUserRegString(const wchar_t* subKey, const wchar_t* valueName, bool lowerCase);
// Several values of one key, the key opened once: under Wine every open and
// close is a round trip to its server, at each process start. Returns the
// open's status: ERROR_FILE_NOT_FOUND when the key is absent, another error
// when it could not be opened (every value then empty).
LONG ReadRegStrings(HKEY root, const wchar_t* subKey, const wchar_t* const* valueNames,
                    std::wstring* values, std::size_t count, bool lowerCase);

// Stores a non-empty REG_SZ under HKEY_CURRENT_USER, creating the key if needed.
bool WriteUserRegString(const wchar_t* subKey, const wchar_t* valueName, const wchar_t* value);

// Folder of the host executable, without trailing backslash.
std::wstring GetProcessDirectory();
std::wstring ReadInstallRoot(HKEY root);
std::wstring FindSuiteDirectory();
// Computed once per process, also when empty.
std::wstring GetSuiteDirectory();

// The registry keys that several areas share.
inline constexpr wchar_t kSuiteCommonKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\Common";
inline constexpr wchar_t kSuitePluginsKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\plugins";
