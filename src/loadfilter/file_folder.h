#pragma once
// Folder and file-name parts of a path as the system names a mapped file (an
// NT path such as "\Device\HarddiskVolume3\Windows\System32\shcore.dll" or
// "\??\C:\windows\system32\shcore.dll"), compared as texts of one source. No
// header of the platform here, so this also builds natively.
#include <string_view>

// The text before the last "\" or "/" (empty when there is none).
std::wstring_view FolderOf(std::wstring_view path) noexcept;
// The text after it (the whole text when there is none).
std::wstring_view FilePartOf(std::wstring_view path) noexcept;
// Does `path` lie directly in `folder` (a FolderOf text)? Letters A-Z and a-z
// are equal, as the file system takes them; no other folding.
bool LiesDirectlyIn(std::wstring_view path, std::wstring_view folder) noexcept;
