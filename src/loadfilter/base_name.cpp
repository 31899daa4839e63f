#include "loadfilter/base_name.h"

#include <iterator>

#include "settings/text_case.h"
#include "loadfilter/load_path_section.h"

namespace {

void FoldInto(std::wstring_view part, wchar_t* out) noexcept {
  for (std::size_t i = 0; i < part.size(); ++i) {
    out[i] = static_cast<wchar_t>(ToLowerAscii(static_cast<std::uint16_t>(part[i])));
  }
}

// One pass over the NUL-terminated text, with no separate length count: the
// load path runs this for every request.
std::wstring_view BasePart(const wchar_t* text) noexcept {
  if (text == nullptr) return {};
  std::ptrdiff_t afterSeparator = -1;
  std::ptrdiff_t lastDot = -1;
  std::ptrdiff_t i = 0;
  for (; text[i] != L'\0'; ++i) {
    const wchar_t unit = text[i];
    if (unit == L'\\' || unit == L'/') {
      afterSeparator = i + 1;
    } else if (unit == L'.') {
      lastDot = i;
    }
  }
  const std::ptrdiff_t start = afterSeparator < 0 ? 0 : afterSeparator;
  const std::ptrdiff_t end = lastDot > afterSeparator ? lastDot : i;
  if (start >= end) return {};
  return std::wstring_view(text + start, static_cast<std::size_t>(end - start));
}

// The same reduction of the name as the loader will open it. Windows drops
// trailing dots and blanks from a path before it opens the file, so
// "menushell.dll." and "menushell " load menushell.dll: a key taken from the
// text as written would let such a request past the block list and the
// system-DLL protection. Dots and blanks of that trailing run count neither
// as the extension's dot nor as part of the name; one pass, like BasePart.
std::wstring_view LoaderBasePart(const wchar_t* text) noexcept {
  if (text == nullptr) return {};
  std::ptrdiff_t afterSeparator = -1;
  std::ptrdiff_t lastDot = -1;
  std::ptrdiff_t kept = 0;  // end of the text without its trailing run
  std::ptrdiff_t dotBeforeKept = -1;
  for (std::ptrdiff_t i = 0; text[i] != L'\0'; ++i) {
    const wchar_t unit = text[i];
    if (unit == L'.') {
      lastDot = i;
      continue;
    }
    if (unit == L' ') continue;
    if (unit == L'\\' || unit == L'/') afterSeparator = i + 1;
    kept = i + 1;
    dotBeforeKept = lastDot;
  }
  const std::ptrdiff_t start = afterSeparator < 0 ? 0 : afterSeparator;
  const std::ptrdiff_t end = dotBeforeKept > afterSeparator ? dotBeforeKept : kept;
  if (start >= end) return {};
  return std::wstring_view(text + start, static_cast<std::size_t>(end - start));
}

}  // namespace

std::wstring DllBaseName(const wchar_t* text) {
  const std::wstring_view part = BasePart(text);
  std::wstring result(part.size(), L'\0');
  FoldInto(part, result.data());
  return result;
}

bool DllBaseNameInto(const wchar_t* text, std::span<wchar_t> buffer,
                     std::wstring_view& baseName) noexcept {
  const std::wstring_view part = BasePart(text);
  if (part.size() > buffer.size()) return false;
  FoldInto(part, buffer.data());
  baseName = std::wstring_view(buffer.data(), part.size());
  return true;
}

BaseNameKey::BaseNameKey(const wchar_t* text) {
  const std::wstring_view part = LoaderBasePart(text);
  wchar_t* out = units_;
  if (part.size() > std::size(units_)) {
    long_.resize(part.size());
    out = long_.data();
  }
  FoldInto(part, out);
  view_ = std::wstring_view(out, part.size());
}
