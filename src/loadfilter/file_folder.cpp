/*
 * Splits a path at its last separator and rests the folder test on that same split, comparing text
 * only.
 */
#include "loadfilter/file_folder.h"

namespace {

std::size_t FilePartStart(std::wstring_view path) noexcept {
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == L'\\' || path[i] == L'/') start = i + 1;
  }
  return start;
}

wchar_t Folded(wchar_t unit) noexcept {
  return unit >= L'A' && unit <= L'Z' ? static_cast<wchar_t>(unit - L'A' + L'a') : unit;
}

}  // namespace

std::wstring_view FolderOf(std::wstring_view path) noexcept {
  const std::size_t start = FilePartStart(path);
  // Zero means no separator; "\a.dll" gives start 1 and so an empty folder too.
  return start == 0 ? std::wstring_view() : path.substr(0, start - 1);
}

std::wstring_view FilePartOf(std::wstring_view path) noexcept {
  return path.substr(FilePartStart(path));
}

bool LiesDirectlyIn(std::wstring_view path, std::wstring_view folder) noexcept {
  const std::wstring_view own = FolderOf(path);
  // An empty folder would otherwise match a bare name; equal sizes keep folder[i] in range below.
  if (folder.empty() || own.size() != folder.size() || FilePartOf(path).empty()) return false;
  for (std::size_t i = 0; i < own.size(); ++i) {
    // Both slashes compare equal, so "C:/x" matches "c:\X".
    const wchar_t a = own[i] == L'/' ? L'\\' : own[i];
    const wchar_t b = folder[i] == L'/' ? L'\\' : folder[i];
    if (Folded(a) != Folded(b)) return false;
  }
  return true;
}
