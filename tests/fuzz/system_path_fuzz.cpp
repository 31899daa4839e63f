// The system path that replaces a requested name, against a plain reference:
// the directory and the text after the last separator, joined with "\" and
// formatted into a buffer of `limit` units, empty when it does not fit, when
// there is no directory, or when the request already starts with it.
#include "loadfilter/system_path.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace {

std::wstring Reference(const std::wstring& directory, const std::wstring& name,
                       std::size_t limit) {
  if (directory.empty()) return std::wstring();
  if (name.compare(0, directory.size(), directory) == 0 && name.size() >= directory.size()) {
    return std::wstring();
  }
  std::wstring file = name;
  const std::size_t slash = name.find_last_of(L"\\/");
  if (!name.empty() && slash != std::wstring::npos) file = name.substr(slash + 1);
  const std::wstring joined = directory + L"\\" + file;
  // What fits in the buffer together with its terminating NUL.
  return joined.size() + 1 <= limit ? joined : std::wstring();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: the limit (small ones reach the edge); then directory and
  // name as UTF-16, split at the first unit 0xFFFF.
  const std::size_t limit = data[0] == 0 ? 260 : data[0];
  const std::wstring input = fuzz::WideUnits(data + 1, size - 1);
  const std::size_t cut = input.find(static_cast<wchar_t>(0xFFFF));
  const std::wstring directory = cut == std::wstring::npos ? std::wstring() : input.substr(0, cut);
  const std::wstring name = cut == std::wstring::npos ? input : input.substr(cut + 1);

  std::wstring out = L"stale";
  JoinSystemPath<wchar_t>(directory, name, limit, out);
  FUZZ_EXPECT(out == Reference(directory, name, limit), input);
  // The load path's form, into a buffer of the limit's size, gives the same.
  std::wstring buffer(limit, L'#');
  const std::size_t joined =
      JoinSystemPathInto<wchar_t>(directory, name, limit, buffer.data());
  FUZZ_EXPECT(std::wstring(buffer.data(), joined) == out, input);
  FUZZ_EXPECT(joined == 0 || buffer[joined] == L'\0', input);

  // The ANSI form works on the bytes themselves, by the same rules: the
  // same inputs cut to bytes, checked against the reference of those bytes.
  const auto bytes = [](const std::wstring& text) {
    std::string out;
    for (wchar_t unit : text) out.push_back(static_cast<char>(unit & 0xFF));
    return out;
  };
  const auto widened = [](const std::string& text) {
    std::wstring out;
    for (char c : text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string narrowDirectory = bytes(directory);
  const std::string narrowName = bytes(name);
  std::string narrowOut = "stale";
  JoinSystemPath<char>(narrowDirectory, narrowName, limit, narrowOut);
  FUZZ_EXPECT(widened(narrowOut) ==
                  Reference(widened(narrowDirectory), widened(narrowName), limit),
              input);
  return 0;
}
