#pragma once
// Reading qorn.ini: line splitting and classification over the file's bytes.
// No header of the platform here, so this also builds natively.
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/dll_name_set.h"

// The entries of one role, lower-cased, in file order (duplicates kept; the
// sets they go into drop them).
struct IniEntries {
  std::vector<std::wstring> names;     // for blockedNames
  std::vector<std::wstring> patterns;  // entries with an asterisk: blockedVersionPatterns
};

// `bytes` is the file as read. Each byte is one UTF-16 unit of the same value;
// a line ends at LF, a CR directly before the LF is dropped, 0x1A ends the
// file. Lines before the first ";extension" marker belong to common processes,
// the lines after it to extension processes.
// `wholeFile` is false when reading stopped at an error: the unterminated
// last line is then cut short and is dropped rather than taken as a name.
IniEntries ReadIniEntries(std::span<const unsigned char> bytes, bool commonProcess,
                          bool wholeFile = true);

// The first `unit` in [from, to), or `to`. A word at a time: the runtime's
// memchr is a call per line and, in this platform's C runtime, a loop over
// single bytes.
inline const unsigned char* FindIniByte(const unsigned char* from, const unsigned char* to,
                                        unsigned char unit) noexcept {
  using Word = std::size_t;
  constexpr Word kOnes = ~Word{0} / 0xFF;
  const Word pattern = kOnes * unit;
  while (static_cast<std::size_t>(to - from) >= sizeof(Word)) {
    Word word;
    std::memcpy(&word, from, sizeof word);
    const Word x = word ^ pattern;
    // Non-zero exactly when some byte of x is zero; its lowest set bit is
    // in the first such byte (a borrow only marks bytes above it), which is
    // the first in memory on these little-endian machines.
    static_assert(std::endian::native == std::endian::little);
    const Word found = (x - kOnes) & ~x & (kOnes << 7);
    if (found != 0) return from + std::countr_zero(found) / 8;
    from += sizeof(Word);
  }
  while (from != to && *from != unit) ++from;
  return from;
}

// How many times `unit` occurs in [from, to), a word at a time.
inline std::size_t CountIniByte(const unsigned char* from, const unsigned char* to,
                                unsigned char unit) noexcept {
  using Word = std::size_t;
  constexpr Word kOnes = ~Word{0} / 0xFF;
  constexpr Word kLow7 = kOnes * 0x7F;
  const Word pattern = kOnes * unit;
  std::size_t count = 0;
  while (static_cast<std::size_t>(to - from) >= sizeof(Word)) {
    Word word;
    std::memcpy(&word, from, sizeof word);
    const Word x = word ^ pattern;
    // One in each byte that is zero, exact for every byte (no carry crosses
    // bytes here); the multiplication sums the bytes into the top one.
    const Word zero = ~(((x & kLow7) + kLow7) | x | kLow7) >> 7;
    count += static_cast<std::size_t>((zero * kOnes) >> (8 * (sizeof(Word) - 1)));
    from += sizeof(Word);
  }
  for (; from != to; ++from) count += *from == unit;
  return count;
}

// The same reading without a string per line: `take(line)` gets each entry
// line of the role as the file's bytes (not yet lower-cased). Start-up reads
// the file in every process, so the scan looks for line ends a word at a
// time.
template <typename Take>
void ForEachIniLine(std::span<const unsigned char> bytes, bool commonProcess, bool wholeFile,
                    Take&& take) {
  constexpr unsigned char kEndOfFile = 0x1A;
  constexpr std::string_view kMarker = ";extension";
  const unsigned char* const data = bytes.data();
  const unsigned char* const stop = FindIniByte(data, data + bytes.size(), kEndOfFile);
  const std::size_t end = static_cast<std::size_t>(stop - data);
  // Reading that stopped at an error before any 0x1A ends mid-line.
  const bool lastLineComplete = wholeFile || end != bytes.size();
  bool commonPart = true;
  const auto line = [&](std::size_t first, std::size_t last) {
    if (first >= last) return;
    const unsigned char* text = data + first;
    const std::size_t length = last - first;
    if (text[0] == ';') {
      // Case-sensitive and tested before any folding: ";Extension" is a comment.
      if (length >= kMarker.size() && std::memcmp(text, kMarker.data(), kMarker.size()) == 0) {
        commonPart = false;
      }
      return;
    }
    if (commonPart != commonProcess) return;
    take(std::span<const unsigned char>(text, length));
  };
  std::size_t first = 0;
  while (first < end) {
    const auto i = static_cast<std::size_t>(FindIniByte(data + first, data + end, '\n') - data);
    if (i == end) break;
    // A CR directly before the LF is not part of the line.
    const std::size_t last = (i > first && data[i - 1] == '\r') ? i - 1 : i;
    line(first, last);
    first = i + 1;
  }
  if (lastLineComplete && first < end) line(first, end);
}

// Each entry with whether it holds an asterisk (a name-and-version pattern).
template <typename Take>
void ForEachIniEntry(std::span<const unsigned char> bytes, bool commonProcess, bool wholeFile,
                     Take&& take) {
  ForEachIniLine(bytes, commonProcess, wholeFile, [&](std::span<const unsigned char> line) {
    const unsigned char* const end = line.data() + line.size();
    take(line, FindIniByte(line.data(), end, '*') != end);
  });
}

// The entries of the role straight into their sets, each line folded,
// hashed and measured in the pass that finds its end; `took(line, pattern)`
// learns of each entry line. The same lines as ForEachIniLine: a comment
// or a line of the other role is passed over a word at a time.
template <typename Took>
void ReadIniIntoSets(std::span<const unsigned char> bytes, bool commonProcess, bool wholeFile,
                     DllNameSet& names, DllNameSet& patterns, Took&& took) {
  constexpr unsigned char kEndOfFile = 0x1A;
  constexpr std::string_view kMarker = ";extension";
  const unsigned char* p = bytes.data();
  const unsigned char* const end = FindIniByte(p, p + bytes.size(), kEndOfFile);
  // Reading that stopped at an error before any 0x1A ends mid-line.
  const bool lastLineComplete = wholeFile || end != p + bytes.size();
  bool commonPart = true;
  while (p != end) {
    if (*p == ';' || commonPart != commonProcess) {
      // Case-sensitive and tested before any folding: ";Extension" is a
      // comment. The marker holds no LF, so a match lies within the line.
      if (*p == ';' && static_cast<std::size_t>(end - p) >= kMarker.size() &&
          std::memcmp(p, kMarker.data(), kMarker.size()) == 0) {
        commonPart = false;
      }
      p = FindIniByte(p, end, '\n');
      if (p != end) ++p;
      continue;
    }
    const DllNameSet::IniLine line = names.AddIniLine(p, end, lastLineComplete);
    if (line.outcome != DllNameSet::Outcome::nothing) {
      const bool pattern = line.outcome == DllNameSet::Outcome::holdsStar;
      if (pattern) patterns.InsertLowered(p, line.length);
      took(std::span<const unsigned char>(p, line.length), pattern);
    }
    p = line.next;
  }
}
