#pragma once
// The host's registry probes and writes. Any failure (missing key or value,
// wrong type, oversized data, access denied) reads as "does not hold".
#include <windows.h>

// A REG_DWORD equal to `expected`; text "1", REG_QWORD and friends are not.
bool RegDwordEquals(HKEY root, const wchar_t* keyPath, const wchar_t* valueName, DWORD expected);
// A REG_SZ (not EXPAND_SZ or MULTI_SZ) equal to `expected` ignoring case;
// false for a null `expected` or a value over 2048 bytes.
bool RegStringEqualsNoCase(HKEY root, const wchar_t* keyPath, const wchar_t* valueName,
                           const wchar_t* expected);
// Stores a REG_DWORD in an existing key; never creates the key.
bool RegSetDword(HKEY root, const wchar_t* keyPath, const wchar_t* valueName, DWORD value);
// Leaves `crashflag` = 1 in a freshly created volatile key. A key that
// existed is deleted first, since the volatile option only takes effect at
// creation; one that cannot be deleted (it has subkeys) makes this fail.
bool SetCrashFlag();
