// The INI reader against a plain reading of the file rules: cut at the first
// 0x1A, split at LF, drop one CR before the LF, then sort each line as empty,
// marker, comment or entry. Every input is read for both roles, whole and cut
// short by a read error.
#include "settings/ini_lines.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

IniEntries RefRead(const std::string& file, bool commonProcess, bool wholeFile) {
  const std::size_t cut = file.find('\x1a');
  const std::string text = file.substr(0, cut);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      // A last line without LF counts only when the file was read to its end.
      if (wholeFile || cut != std::string::npos) lines.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = lf + 1;
  }

  IniEntries out;
  bool commonPart = true;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (line[0] == ';') {
      if (line.compare(0, 10, ";extension") == 0) commonPart = false;
      continue;
    }
    if (commonPart != commonProcess) continue;
    std::wstring entry;
    for (unsigned char byte : line) {
      entry.push_back(static_cast<wchar_t>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte));
    }
    (line.find('*') != std::string::npos ? out.patterns : out.names).push_back(entry);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  const std::wstring shown(file.begin(), file.end());
  const std::span<const unsigned char> bytes(data, size);
  FUZZ_EXPECT(CountIniByte(data, data + size, '\n') ==
                  static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')),
              shown);
  for (bool commonProcess : {true, false}) {
    for (bool wholeFile : {true, false}) {
      const IniEntries got = ReadIniEntries(bytes, commonProcess, wholeFile);
      const IniEntries want = RefRead(file, commonProcess, wholeFile);
      FUZZ_EXPECT(got.names == want.names, shown);
      FUZZ_EXPECT(got.patterns == want.patterns, shown);
      // The start-up reader, straight into the sets.
      DllNameSet names, patterns(DllNameSet::Key::namePart);
      ReadIniIntoSets(bytes, commonProcess, wholeFile, names, patterns,
                      [](std::span<const unsigned char>, bool) {});
      DllNameSet wantNames, wantPatterns(DllNameSet::Key::namePart);
      for (const std::wstring& name : want.names) wantNames.insert(name);
      for (const std::wstring& pattern : want.patterns) wantPatterns.insert(pattern);
      FUZZ_EXPECT(names == wantNames && wantNames == names, shown);
      FUZZ_EXPECT(patterns == wantPatterns && wantPatterns == patterns, shown);
    }
  }
  return 0;
}
