/*
 * Adds a dot only when the last path component has none: C:\a.b\plug becomes C:\a.b\plug. but
 * plug.dll stays as it is.
 */
#include "pluginhost/plugin_path.h"

std::wstring LoaderNameForFile(std::wstring_view fullPath) {
  std::wstring name(fullPath);
  const std::size_t lastSeparator = name.find_last_of(L"\\/");
  const std::size_t fileStart = lastSeparator == std::wstring::npos ? 0 : lastSeparator + 1;
  if (name.find(L'.', fileStart) == std::wstring::npos) name.push_back(L'.');
  return name;
}
