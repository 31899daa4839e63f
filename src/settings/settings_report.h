#pragma once
// What a construction of ProtectionSettings read, for tools that explain the
// settings. The module's own instance never fills one. No platform header.
#include <string>
#include <vector>

enum class NameOrigin { builtIn, iniFile, registryList };

struct SettingsReport {
  struct Entry {
    std::wstring name;
    NameOrigin origin;
    bool versionPattern;  // went to blockedVersionPatterns, not blockedNames
  };

  std::wstring iniPath;          // the path the INI reader tried to open
  bool iniOpened = false;        // the file could be opened
  bool iniReadComplete = false;  // read to its end, no read error
  std::wstring registryValue;    // "Common" or "Extension": the list read
  std::wstring reportOnlyValue;  // "CommonReport" or "ExtensionReport"
  std::vector<std::wstring> reportOnlyEntries;  // in the order read
  // Every accepted entry in the order it was added, duplicates included.
  std::vector<Entry> entries;
};
