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
  std::wstring line;
  std::size_t end = 0;
  while (end < bytes.size() && bytes[end] != kEndOfFile) ++end;
  // Reading that stopped at an error before any 0x1A ends mid-line.
  const bool lastLineComplete = wholeFile || end < bytes.size();
  for (std::size_t i = 0; i < end; ++i) {
    const unsigned char byte = bytes[i];
    if (byte == '\n') {
      if (!line.empty() && line.back() == L'\r') line.pop_back();
      Classify(line, commonPart, commonProcess, out);
      line.clear();
    } else {
      line.push_back(static_cast<wchar_t>(byte));
    }
  }
  if (lastLineComplete) Classify(line, commonPart, commonProcess, out);
  return out;
}
