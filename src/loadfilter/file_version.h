#pragma once
// Reading a DLL's file version for the name-and-version patterns.
#include <atomic>
#include <string>

// True while a GetFileVersionText call runs on any thread. The loader
// replacements pass every request on while it is set: the version functions
// load libraries of their own (the version library itself on first use), and
// filtering those would re-enter the pattern test. One flag, not a count.
extern std::atomic<bool> versionQueryActive;

// "a.b.c.d" of the file version of `path` (the requested name as given, so a
// bare name is found by the version functions' own search), or empty when it
// cannot be read. May throw only when memory for the result is short; the
// flag is cleared on every path.
std::wstring GetFileVersionText(const wchar_t* path);
