/*
 * Collects one role's INI entries as lower-cased strings, each line going to names or patterns by
 * whether the shared walk found an asterisk in it.
 */
#include "settings/ini_lines.h"

#include "settings/text_case.h"

IniEntries ReadIniEntries(std::span<const unsigned char> bytes, bool commonProcess,
                          bool wholeFile) {
  IniEntries out;
  ForEachIniEntry(bytes, commonProcess, wholeFile,
                  [&](std::span<const unsigned char> line, bool pattern) {
                    std::wstring entry(line.begin(), line.end());
                    LowerAsciiInPlace(entry);
                    (pattern ? out.patterns : out.names).push_back(std::move(entry));
                  });
  return out;
}
