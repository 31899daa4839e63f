// Folder and file-name parts of a mapped file's path, against a plain
// reference: split at the last "\" or "/", and "lies directly in" as the
// folder parts equal with A-Z folded and either separator taken for the
// other.
#include "loadfilter/file_folder.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

namespace {

std::wstring Canonical(const std::wstring& text) {
  std::wstring out;
  for (wchar_t unit : text) {
    if (unit == L'/') unit = L'\\';
    if (unit >= L'A' && unit <= L'Z') unit = static_cast<wchar_t>(unit - L'A' + L'a');
    out.push_back(unit);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A path and a folder as UTF-16, split at the first unit 0xFFFF.
  const std::wstring input = fuzz::WideUnits(data, size);
  const std::size_t cut = input.find(static_cast<wchar_t>(0xFFFF));
  const std::wstring path = cut == std::wstring::npos ? input : input.substr(0, cut);
  const std::wstring folder = cut == std::wstring::npos ? std::wstring() : input.substr(cut + 1);

  const std::size_t slash = path.find_last_of(L"\\/");
  const std::wstring own = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
  const std::wstring file = slash == std::wstring::npos ? path : path.substr(slash + 1);
  FUZZ_EXPECT(FolderOf(path) == own, input);
  FUZZ_EXPECT(FilePartOf(path) == file, input);
  const bool expected = !folder.empty() && !file.empty() && Canonical(own) == Canonical(folder);
  FUZZ_EXPECT(LiesDirectlyIn(path, folder) == expected, input);
  FUZZ_EXPECT(LiesDirectlyIn(path, FolderOf(path)) == (!own.empty() && !file.empty()), input);
  return 0;
}
