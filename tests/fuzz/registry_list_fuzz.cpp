// The registry list splitter against a unit-by-unit reference: items end at
// ";" or at the end of the text, empty items are skipped, nothing else changes.
#include "settings/registry_list.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

std::vector<std::wstring> RefSplit(const std::wstring& text) {
  std::vector<std::wstring> items;
  std::wstring item;
  for (wchar_t unit : text) {
    if (unit == L';') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item.push_back(unit);
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring input = fuzz::WideUnits(data, size);
  FUZZ_EXPECT(SplitRegistryList(input) == RefSplit(input), input);
  return 0;
}
