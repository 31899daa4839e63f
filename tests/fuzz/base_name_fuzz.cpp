// The DLL name reduction against a reference written from its definition:
// the file-name part after the last "\" or "/", without the text from its
// last "." on unless that dot opens the file-name part after a separator,
// A-Z folded. All three forms are checked: the allocating one, the one into
// a caller's buffer (with a buffer size taken from the input), and the key
// of a request, which first drops the trailing dots and blanks that the
// loader drops before it opens the file. The name sits in a heap block of
// exactly its length plus NUL, so that a read past the NUL is a finding.
#include "loadfilter/base_name.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

struct RefBounds {
  std::size_t start;
  std::size_t end;
};

RefBounds RefFind(std::wstring_view name) {
  const std::size_t separator = name.find_last_of(L"\\/");
  const std::size_t start = separator == std::wstring_view::npos ? 0 : separator + 1;
  const std::wstring_view file = name.substr(start);
  const std::size_t dot = file.rfind(L'.');
  std::size_t end = name.size();
  // Without a separator a dot at 0 still ends the name (".dll" gives nothing);
  // after one, a leading dot is part of the name ("\.dll" gives ".dll").
  if (dot != std::wstring_view::npos && (dot > 0 || separator == std::wstring_view::npos)) {
    end = start + dot;
  }
  if (start >= end) return {0, 0};
  return {start, end};
}

std::wstring RefBaseName(std::wstring_view name) {
  const RefBounds bounds = RefFind(name);
  std::wstring base(name.substr(bounds.start, bounds.end - bounds.start));
  for (wchar_t& unit : base) {
    if (unit >= L'A' && unit <= L'Z') unit = static_cast<wchar_t>(unit - L'A' + L'a');
  }
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first unit sizes the caller's buffer; the rest is the name.
  const std::wstring input = fuzz::WideUnits(data, size);
  if (input.empty()) {
    // A null name reduces to the empty base name in every form.
    FUZZ_EXPECT(DllBaseName(nullptr).empty(), input);
    wchar_t unit = L'x';
    std::wstring_view into = L"untouched";
    FUZZ_EXPECT(DllBaseNameInto(nullptr, std::span(&unit, 1), into) && into.empty(), input);
    FUZZ_EXPECT(BaseNameKey(nullptr).view().empty(), input);
    return 0;
  }
  const std::size_t bufferUnits = static_cast<std::size_t>(input[0]) % 300;

  // Everything from the first NUL on is not part of the name.
  const std::wstring_view text(input.c_str() + 1);
  std::vector<wchar_t> name(text.begin(), text.end());
  name.push_back(L'\0');
  const std::wstring expected = RefBaseName(text);
  FUZZ_EXPECT(DllBaseName(name.data()) == expected, input);

  std::vector<wchar_t> buffer(bufferUnits);
  std::wstring_view into = L"untouched";
  const bool fits = DllBaseNameInto(name.data(), buffer, into);
  FUZZ_EXPECT(fits == (expected.size() <= bufferUnits), input);
  FUZZ_EXPECT(fits ? into == expected : into == L"untouched", input);

  std::wstring_view opened = text;
  while (!opened.empty() && (opened.back() == L'.' || opened.back() == L' ')) {
    opened.remove_suffix(1);
  }
  const BaseNameKey key(name.data());
  FUZZ_EXPECT(key.view() == RefBaseName(opened), input);

  // The one-pass key: the same units once folded, and the hash of exactly
  // those units, which is what the name sets hash their entries with.
  bool shortName = true;
  const NameKey fast = LoaderBaseNameKey(name.data(), shortName);
  std::wstring folded(fast.units ? fast.units : L"", fast.length);
  for (wchar_t& unit : folded) unit = static_cast<wchar_t>(FoldAscii(static_cast<std::uint32_t>(unit)));
  FUZZ_EXPECT(folded == key.view(), input);
  std::uint32_t hash = kNameHashSeed;
  for (wchar_t unit : key.view()) hash = NameHashStep(hash, static_cast<std::uint32_t>(unit));
  FUZZ_EXPECT(fast.hash == hash, input);
  const std::size_t lastSeparator = text.find_last_of(L"\\/");
  const std::wstring_view filePart =
      lastSeparator == std::wstring_view::npos ? text : text.substr(lastSeparator + 1);
  FUZZ_EXPECT(shortName == (filePart.find(L'~') != std::wstring_view::npos), input);
  return 0;
}
