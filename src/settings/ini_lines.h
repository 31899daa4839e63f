#pragma once
// Reading qorn.ini: line splitting and classification over the file's bytes.
// No header of the platform here, so this also builds natively.
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The same reading without a string per line: `take(line, pattern)` gets
// each entry of the role as the file's bytes (not yet lower-cased) and
// whether it holds an asterisk. Start-up reads the file in every process, so
// the scan looks for line ends with memchr rather than byte by byte.
template <typename Take>
void ForEachIniEntry(std::span<const unsigned char> bytes, bool commonProcess, bool wholeFile,
                     Take&& take) {
  constexpr unsigned char kEndOfFile = 0x1A;
  constexpr std::string_view kMarker = ";extension";
  const unsigned char* const data = bytes.data();
  const void* stop = bytes.empty() ? nullptr : std::memchr(data, kEndOfFile, bytes.size());
  const std::size_t end =
      stop ? static_cast<std::size_t>(static_cast<const unsigned char*>(stop) - data) : bytes.size();
  // Reading that stopped at an error before any 0x1A ends mid-line.
  const bool lastLineComplete = wholeFile || stop != nullptr;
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
    take(std::span<const unsigned char>(text, length), std::memchr(text, '*', length) != nullptr);
  };
  std::size_t first = 0;
  while (first < end) {
    const void* lf = std::memchr(data + first, '\n', end - first);
    if (lf == nullptr) break;
    const std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - data);
    // A CR directly before the LF is not part of the line.
    const std::size_t last = (i > first && data[i - 1] == '\r') ? i - 1 : i;
    line(first, last);
    first = i + 1;
  }
  if (lastLineComplete && first < end) line(first, end);
}
