#pragma once
// Reading a DLL's file version for the name-and-version patterns.
#include <string>

// "a.b.c.d" of the file version of `path` (the requested name as given, so a
// bare name is found by the version functions' own search), or empty when it
// cannot be read. May throw only when memory for the result is short; the
// flag is cleared on every path.
std::wstring GetFileVersionText(const wchar_t* path);
