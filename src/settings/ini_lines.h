#pragma once
// Reading qorn.ini: line splitting and classification over the file's bytes.
// No header of the platform here, so this also builds natively.
#include <span>
#include <string>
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
