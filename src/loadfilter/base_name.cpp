#include "loadfilter/base_name.h"

#include <cwchar>

#include "settings/text_case.h"

BaseNameBounds FindBaseName(std::wstring_view name) noexcept {
  // Signed positions: -1 stands for "none", and a dot counts as the start of
  // an extension only when it lies after the last separator.
  std::ptrdiff_t afterSeparator = -1;
  std::ptrdiff_t lastDot = -1;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const wchar_t unit = name[i];
    if (unit == L'\\' || unit == L'/') {
      afterSeparator = static_cast<std::ptrdiff_t>(i) + 1;
    } else if (unit == L'.') {
      lastDot = static_cast<std::ptrdiff_t>(i);
    }
  }
  const std::ptrdiff_t start = afterSeparator < 0 ? 0 : afterSeparator;
  const std::ptrdiff_t end =
      lastDot > afterSeparator ? lastDot : static_cast<std::ptrdiff_t>(name.size());
  if (start >= end) return {};
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

namespace {

void FoldInto(std::wstring_view part, wchar_t* out) noexcept {
  for (std::size_t i = 0; i < part.size(); ++i) {
    out[i] = static_cast<wchar_t>(ToLowerAscii(static_cast<std::uint16_t>(part[i])));
  }
}

std::wstring_view BasePart(const wchar_t* text) noexcept {
  if (text == nullptr) return {};
  const std::wstring_view name(text, std::wcslen(text));
  const BaseNameBounds bounds = FindBaseName(name);
  return name.substr(bounds.start, bounds.end - bounds.start);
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
  if (!DllBaseNameInto(text, units_, view_)) {
    long_ = DllBaseName(text);
    view_ = long_;
  }
}
