#pragma once
// The name handed to the loader for a verified plug-in file. The loader
// appends ".dll" to a name without extension, which would load a file other
// than the one whose checksum was checked; a trailing dot stops that.
#include <string>
#include <string_view>

std::wstring LoaderNameForFile(std::wstring_view fullPath);
