#include "loadfilter/version_text.h"

bool SplitVersionPattern(std::wstring_view entry, VersionPattern& pattern) noexcept {
  const std::size_t star = entry.find(L'*');
  if (star == std::wstring_view::npos) return false;
  pattern.namePart = entry.substr(0, star);
  pattern.versionPart = entry.substr(star + 1);
  return true;
}

namespace {

// The decimal digits of a 16-bit part, most significant first.
wchar_t* AppendDecimal(wchar_t* out, unsigned value) noexcept {
  wchar_t digits[5];
  int count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

}  // namespace

// Written out by hand rather than with swprintf, whose C99 form would bring
// the runtime's whole formatted-output family (floating point included) into
// a module that every process maps.
std::wstring FormatFileVersion(std::uint32_t versionMS, std::uint32_t versionLS) {
  // Four 16-bit parts: at most 4 * 5 digits and 3 dots.
  wchar_t text[23];
  const unsigned parts[4] = {versionMS >> 16, versionMS & 0xFFFFu, versionLS >> 16,
                             versionLS & 0xFFFFu};
  wchar_t* end = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *end++ = L'.';
    end = AppendDecimal(end, parts[i]);
  }
  return std::wstring(text, static_cast<std::size_t>(end - text));
}
