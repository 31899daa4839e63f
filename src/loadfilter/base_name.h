#pragma once
// Reduction of a requested DLL name to the key of the name sets: the file-name
// part without folder and without its last extension, A-Z folded to a-z.
// No header of the platform here, so this also builds natively.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "settings/name_hash.h"

// A null text gives the empty string.
std::wstring DllBaseName(const wchar_t* text);

// The load path's form: folds the base name into `buffer` and points
// `baseName` at it, allocating nothing. False (and `baseName` untouched) when
// the base name is longer than the buffer; the caller then needs DllBaseName.
bool DllBaseNameInto(const wchar_t* text, std::span<wchar_t> buffer,
                     std::wstring_view& baseName) noexcept;

// Holds the base name of one request, the key of the file the loader will
// open: trailing dots and blanks, which the loader drops, are dropped first
// (DllBaseName keeps them). In its own bounded storage for the usual short
// name, on the heap only for an unusually long one (which is why the
// constructor may throw).
class BaseNameKey {
 public:
  explicit BaseNameKey(const wchar_t* text);
  BaseNameKey(const BaseNameKey&) = delete;
  BaseNameKey& operator=(const BaseNameKey&) = delete;
  std::wstring_view view() const noexcept { return view_; }

 private:
  wchar_t units_[128];
  std::wstring long_;
  std::wstring_view view_;
};

// The load path's form of BaseNameKey, in one pass over the text and with no
// copy: the key points into `text` and carries the hash of its folded units.
// `shortName` is set when the file-name part holds a "~", the mark of a
// short (8.3) name whose key is the long name of the file it denotes.
// Inline: the decision runs it for every request, and a call of its own
// would pass the key back through memory.
inline NameKey LoaderBaseNameKey(const wchar_t* text, bool& shortName) noexcept {
  NameKey key;
  shortName = false;
  if (text == nullptr) return key;
  // The same reduction as LoaderBasePart, kept per file-name part: every
  // separator starts the part afresh. The hash runs over every unit of the
  // part; where a run of dots and blanks starts, the hash so far is kept,
  // since the key ends there if the run is the trailing one, and at a dot the
  // same for the extension. Most units are lower-case letters, which need
  // neither folding nor any of these tests: the inner loop takes them with
  // the text pointer and the hash as its only state.
  const wchar_t* part = text;
  const wchar_t* p = text;
  bool separatorSeen = false;
  bool tilde = false;
  bool trailingRun = false;
  std::uint32_t hash = kNameHashSeed;
  const wchar_t* runStart = nullptr;
  std::uint32_t runStartHash = kNameHashSeed;
  const wchar_t* lastDot = nullptr;
  std::uint32_t lastDotHash = kNameHashSeed;
  const wchar_t* dotBeforeKept = nullptr;  // the last dot before the last kept unit
  std::uint32_t dotBeforeKeptHash = kNameHashSeed;
  for (;;) {
    std::uint32_t unit = static_cast<std::uint32_t>(*p);
    // "]" to "}": a-z and "^", "_", "`", "{", "|", "}".
    while (unit - 0x5Du <= 0x20u) {
      hash = NameHashStep(hash, unit);
      unit = static_cast<std::uint32_t>(*++p);
    }
    if (unit == 0) break;
    if (unit == '\\' || unit == '/') {
      part = ++p;
      separatorSeen = true;
      tilde = false;
      hash = kNameHashSeed;
      lastDot = nullptr;
      dotBeforeKept = nullptr;
      continue;
    }
    if (unit == '.' || unit == ' ') {
      runStart = p;
      runStartHash = hash;
      do {
        if (unit == '.') {
          lastDot = p;
          lastDotHash = hash;
        }
        hash = NameHashStep(hash, unit);
        unit = static_cast<std::uint32_t>(*++p);
      } while (unit == '.' || unit == ' ');
      if (unit == 0) {
        trailingRun = true;
        break;
      }
      // A unit that is kept follows: the run was inside the part.
      if (unit != '\\' && unit != '/') {
        dotBeforeKept = lastDot;
        dotBeforeKeptHash = lastDotHash;
      }
      continue;
    }
    if (unit == '~') tilde = true;
    hash = NameHashStep(hash, FoldAscii(unit));
    ++p;
  }
  const wchar_t* kept = trailingRun ? runStart : p;
  const std::uint32_t keptHash = trailingRun ? runStartHash : hash;
  // A dot right at the start of a part after a separator is no extension's.
  if (dotBeforeKept != nullptr && (dotBeforeKept > part || !separatorSeen)) {
    key.length = static_cast<std::size_t>(dotBeforeKept - part);
    key.hash = dotBeforeKeptHash;
  } else {
    key.length = static_cast<std::size_t>(kept - part);
    key.hash = keptHash;
  }
  key.units = part;
  shortName = tilde;
  return key;
}

