/*
 * Cuts a semicolon-separated list into its non-empty items.
 */
#include "settings/registry_list.h"

std::vector<std::wstring> SplitRegistryList(std::wstring_view text) {
  std::vector<std::wstring> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(L';', start);
    if (end == std::wstring_view::npos) end = text.size();
    if (end > start) items.emplace_back(text.substr(start, end - start));
    // For "a;;b" start goes 0, 2, 3, then 5, past the size, which ends the loop.
    start = end + 1;
  }
  return items;
}
