#pragma once
// The textual side of name-and-version patterns: splitting an entry such as
// foo*1.2.3.4, and the text of a file version. No header of the platform
// here, so this also builds natively.
#include <cstdint>
#include <string>
#include <string_view>

struct VersionPattern {
  std::wstring_view namePart;
  std::wstring_view versionPart;
};

// Splits at the first asterisk; later ones belong to the version part. False
// for an entry without an asterisk, which can match nothing.
bool SplitVersionPattern(std::wstring_view entry, VersionPattern& pattern) noexcept;

// "a.b.c.d" from the two 32-bit halves of a fixed file version: high and low
// word of the most significant half, then of the least significant half.
std::wstring FormatFileVersion(std::uint32_t versionMS, std::uint32_t versionLS);
