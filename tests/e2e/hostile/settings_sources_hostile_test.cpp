// The settings' sources at their worst: an INI file of 50 MB and one of a
// million lines (start-up must end, in a generous time, with every entry in
// force), and registry values at and just over each size the module reads.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hostile_fixture.h"

namespace {

using enum Answer;

// Each test stores one settings source, then has Check ask for names whose answers show whether
// that source took effect. The two INI tests make a single Check against one huge file. The three
// registry tests loop over sizes, overwriting the same value before each Check. A value over its
// limit is expected to count as absent rather than as cut short: the list blocks nothing, the
// folder yields no INI file, the switch stays unset.
class SettingsSources : public HostileHost {};

TEST_F(SettingsSources, IniOfAMillionLines) {
  // The plain names below are refused by name alone and need no file, but a pattern is decided by
  // the version of a real DLL.
  PlaceDll(L"lf_version_1234.dll", L"lf_version_1234.dll");
  std::string text = ";extension\n";
  text.reserve(12 * 1000000);
  char line[16];
  // Even numbers end in LF, odd ones in CRLF, so the names checked cover both: n0000000 has LF,
  // n0500001 and n0999999 have CRLF. A carriage return left on an entry would keep it from
  // matching.
  for (int i = 0; i < 1000000; ++i) {
    // Both line ends, alternately.
    std::snprintf(line, sizeof line, i % 2 ? "n%07d\r\n" : "n%07d\n", i);
    text += line;
  }
  text += "lf_version_1234*1.2.3.4";
  WriteIni(text);
  timeoutMs = 120000;
  const std::wstring d = dir();
  Check({
      {"first line", L"n0000000.dll", refused, refused},
      {"a middle line", L"C:\\x\\N0500001.DLL", refused, refused},
      {"last name line", L"n0999999", refused, refused},
      {"one past the last", L"n1000000.dll", system, system},
      {"pattern on the unterminated last line", d + L"\\lf_version_1234.dll", refusedAfterVersionRead,
       refusedAfterVersionRead},
  });
}

TEST_F(SettingsSources, IniOfFiftyMegabytes) {
  std::string text = ";extension\nfirstentry\n";
  text.append(50u * 1000 * 1000, 'z');
  text += "\nlastentry\n";
  WriteIni(text);
  timeoutMs = 120000;
  Check({
      {"entry before the 50 MB line", L"firstentry.dll", refused, refused},
      {"entry after the 50 MB line", L"lastentry.dll", refused, refused},
      {"a prefix of the 50 MB line", L"zzzz.dll", system, system},
  });
}

// Low byte first, as the registry stores text: "1" with its NUL becomes 31 00 00 00. Leaving out
// the NUL allows a REG_SZ value that is not terminated.
std::vector<unsigned char> Utf16(const std::wstring& text, bool withNul) {
  std::vector<unsigned char> bytes;
  for (wchar_t c : text) {
    bytes.push_back(static_cast<unsigned char>(c & 0xFF));
    bytes.push_back(static_cast<unsigned char>(c >> 8));
  }
  if (withNul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// A list of `units` characters whose last item is "target".
std::wstring ListOfLength(size_t units) {
  // `units` must be at least 7, the length of the tail, or the subtraction wraps. With "target"
  // last, a list cut short would lose the very item that is checked.
  const std::wstring tail = L";target";
  return std::wstring(units - tail.size(), L'f') + tail;
}

TEST_F(SettingsSources, RegistryListAtAndOverItsLimit) {
  const struct {
    const char* why;
    size_t units;
    bool withNul;
    Answer target;
  } cases[] = {
      {"1023 characters and the NUL: 2048 bytes, read whole", 1023, true, refused},
      {"1024 characters and the NUL: too long, ignored", 1024, true, system},
      {"1024 characters stored without a NUL: 2048 bytes, read whole", 1024, false, refused},
      {"1025 characters without a NUL: too long, ignored", 1025, false, system},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<unsigned char> data = Utf16(ListOfLength(c.units), c.withNul);
    ASSERT_TRUE(reg::SetRaw(reg::kPlugins + L"\\qorn", L"Extension", REG_SZ, data.data(),
                            static_cast<DWORD>(data.size())));
    Check({{"the list's last item", L"target.dll", c.target, c.target}});
  }
}

TEST_F(SettingsSources, FolderValueAtAndOverItsLimit) {
  WriteIni(";extension\nfromini\n");
  // The case's folder, padded with "\." to the length wanted.
  const auto folderOfLength = [&](size_t units) {
    // Each "\." adds two units and still names the same folder; an odd remainder takes one closing
    // backslash. From 20 units, 1023 is reached as 20 + 501 * 2 + 1. A folder already longer than
    // wanted comes back unchanged, which the size assertion catches.
    std::wstring folder = dir();
    while (folder.size() + 2 <= units) folder += L"\\.";
    if (folder.size() < units) folder += L"\\";
    return folder;
  };
  const struct {
    const char* why;
    size_t units;
    Answer entry;
  } cases[] = {
      {"1023 characters: read, the INI file is found", 1023, refused},
      {"1024 characters: too long, no INI file", 1024, system},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::wstring folder = folderOfLength(c.units);
    ASSERT_EQ(folder.size(), c.units);
    ASSERT_TRUE(reg::SetString(reg::kPlugins, L"qornpath", folder));
    Check({{"the INI file's entry", L"fromini.dll", c.entry, c.entry}});
  }
}

TEST_F(SettingsSources, SwitchValueAtAndOverTheReadBuffer) {
  PlaceDll(L"menushell.dll");
  const std::wstring blocked = dir() + L"\\menushell.dll";
  const struct {
    const char* why;
    size_t bytes;
    Answer blockedName;
  } cases[] = {
      // "1", its NUL, then anything: read up to the NUL, the switch is off.
      {"\"1\" padded to 2048 bytes switches protection off", 2048, system},
      {"\"1\" padded to 2050 bytes is too long: protection stays on", 2050, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<unsigned char> data = Utf16(L"1", true);
    // The filler is not zero, so only a reader that stops at the first NUL sees "1".
    data.resize(c.bytes, 'x');
    ASSERT_TRUE(reg::SetRaw(reg::kCommon, L"disableruntimeprotect", REG_SZ, data.data(),
                            static_cast<DWORD>(data.size())));
    Check({{"blocked name", blocked, c.blockedName, c.blockedName}});
  }
}

}  // namespace
