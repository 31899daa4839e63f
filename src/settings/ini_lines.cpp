#include "settings/ini_lines.h"

#include <cstddef>
#include <string_view>

#include "settings/text_case.h"

namespace {

constexpr unsigned char kEndOfFile = 0x1A;
constexpr std::wstring_view kMarker = L";extension";

void Classify(std::wstring& line, bool& commonPart, bool commonProcess, IniEntries& out) {
  if (line.empty()) return;
  if (line[0] == L';') {
    // Case-sensitive and tested before any folding: ";Extension" is a comment.
    if (std::wstring_view(line).starts_with(kMarker)) commonPart = false;
    return;
  }
  if (commonPart != commonProcess) return;
  LowerAsciiInPlace(line);
  if (line.find(L'*') != std::wstring::npos) {
    out.patterns.push_back(std::move(line));
  } else {
    out.names.push_back(std::move(line));
  }
}

}  // namespace

IniEntries ReadIniEntries(std::span<const unsigned char> bytes, bool commonProcess,
                          bool wholeFile) {
  IniEntries out;
  bool commonPart = true;
  std::size_t end = 0;
  while (end < bytes.size() && bytes[end] != kEndOfFile) ++end;
  // Reading that stopped at an error before any 0x1A ends mid-line.
  const bool lastLineComplete = wholeFile || end < bytes.size();
  // Each line is widened once, at its final length: start-up reads the file
  // in every process, and a long list should cost one allocation an entry.
  const auto take = [&](std::size_t first, std::size_t last) {
    std::wstring line(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                      bytes.begin() + static_cast<std::ptrdiff_t>(last));
    Classify(line, commonPart, commonProcess, out);
  };
  std::size_t first = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (bytes[i] != '\n') continue;
    // A CR directly before the LF is not part of the line.
    const std::size_t last = (i > first && bytes[i - 1] == '\r') ? i - 1 : i;
    take(first, last);
    first = i + 1;
  }
  if (lastLineComplete) take(first, end);
  return out;
}
