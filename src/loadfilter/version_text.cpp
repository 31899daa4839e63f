#include "loadfilter/version_text.h"

#include <cwchar>

bool SplitVersionPattern(std::wstring_view entry, VersionPattern& pattern) noexcept {
  const std::size_t star = entry.find(L'*');
  if (star == std::wstring_view::npos) return false;
  pattern.namePart = entry.substr(0, star);
  pattern.versionPart = entry.substr(star + 1);
  return true;
}

std::wstring FormatFileVersion(std::uint32_t versionMS, std::uint32_t versionLS) {
  // Four 16-bit parts: at most 4 * 5 digits and 3 dots.
  wchar_t text[24];
  const int length = std::swprintf(text, 24, L"%u.%u.%u.%u", unsigned(versionMS >> 16),
                                   unsigned(versionMS & 0xFFFFu), unsigned(versionLS >> 16),
                                   unsigned(versionLS & 0xFFFFu));
  return length > 0 ? std::wstring(text, static_cast<std::size_t>(length)) : std::wstring();
}
