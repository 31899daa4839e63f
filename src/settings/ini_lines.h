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

// The walk both readers share: 0x1A ends the file, a comment (and the
// marker in it) or a line of the other role is passed over a word at a time,
// and `entry(from, end, takeUnended)` reads the line of the role that starts
// at `from` and gives back where the next line starts. `takeUnended` is
// false when reading stopped at an error before any 0x1A: a line that runs
// into `end` is then cut short, and is dropped rather than taken as a name.
template <typename Entry>
void WalkIniLines(std::span<const unsigned char> bytes, bool commonProcess, bool wholeFile,
                  Entry&& entry) {
  constexpr unsigned char kEndOfFile = 0x1A;
  constexpr std::string_view kMarker = ";extension";
  const unsigned char* p = bytes.data();
  const unsigned char* const end = FindIniByte(p, p + bytes.size(), kEndOfFile);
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
    p = entry(p, end, lastLineComplete);
  }
}

// The same reading without a string per line: `take(line)` gets each entry
// line of the role as the file's bytes (not yet lower-cased).
template <typename Take>
void ForEachIniLine(std::span<const unsigned char> bytes, bool commonProcess, bool wholeFile,
                    Take&& take) {
  WalkIniLines(bytes, commonProcess, wholeFile,
               [&](const unsigned char* from, const unsigned char* end, bool takeUnended) {
                 const unsigned char* const lf = FindIniByte(from, end, '\n');
                 if (lf == end) {
                   if (takeUnended) take(std::span<const unsigned char>(from, end));
                   return end;
                 }
                 // A CR directly before the LF is not part of the line.
                 const unsigned char* const last = lf != from && lf[-1] == '\r' ? lf - 1 : lf;
                 if (last != from) take(std::span<const unsigned char>(from, last));
                 return lf + 1;
               });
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
// learns of each entry line.
template <typename Took>
void ReadIniIntoSets(std::span<const unsigned char> bytes, bool commonProcess, bool wholeFile,
                     DllNameSet& names, DllNameSet& patterns, Took&& took) {
  WalkIniLines(bytes, commonProcess, wholeFile,
               [&](const unsigned char* from, const unsigned char* end, bool takeUnended) {
                 const DllNameSet::IniLine line = names.AddIniLine(from, end, takeUnended);
                 if (line.outcome != DllNameSet::Outcome::nothing) {
                   const bool pattern = line.outcome == DllNameSet::Outcome::holdsStar;
                   if (pattern) patterns.InsertLowered(from, line.length);
                   took(std::span<const unsigned char>(from, line.length), pattern);
                 }
                 return line.next;
               });
}
