// The loader name of a verified plug-in file: the path unchanged, with one
// dot appended when its file-name part (after the last "\" or "/") has none,
// so that the loader cannot add ".dll" and load another file.
#include "pluginhost/plugin_path.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring path = fuzz::WideUnits(data, size);
  std::size_t fileStart = path.size();
  while (fileStart > 0 && path[fileStart - 1] != L'\\' && path[fileStart - 1] != L'/') {
    --fileStart;
  }
  bool hasDot = false;
  for (std::size_t i = fileStart; i < path.size(); ++i) hasDot = hasDot || path[i] == L'.';
  FUZZ_EXPECT(LoaderNameForFile(path) == (hasDot ? path : path + L'.'), path);
  return 0;
}
