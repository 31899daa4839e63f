// Building ProtectionSettings in this process from real registry values and
// real INI files, for either role.
#include "settings/protection_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "role/process_role.h"
#include "settings/utilities.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

using NameList = std::set<std::wstring>;

// An ordered copy, so that comparisons do not depend on the order in which the hashed set yields
// its names.
NameList Entries(const DllNameSet& set) { return NameList(set.begin(), set.end()); }

// Holds the name lists of both roles. The folder of the INI file, "qornpath", is a value of the
// plugins key above it, and the switches are values of reg::kCommon.
const std::wstring kListKey = reg::kPlugins + L"\\qorn";

// Each case runs with the current directory in a folder of its own on the
// prefix's C: drive, so "\qorn.ini" never means the root of the host's file
// system.
class Settings : public SuiteRegistryTest {
 protected:
  // The previous directory is saved before it is changed, because TearDown goes back to it. A
  // failed ASSERT in here keeps the test body from running, while TearDown still runs.
  void SetUp() override {
    SuiteRegistryTest::SetUp();
    wchar_t previous[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, previous);
    previousDirectory = previous;
    ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
    // A file already there would be read by the tests without "qornpath" and then deleted by
    // TearDown, so the tests do not start with one in place.
    ASSERT_EQ(GetFileAttributesW(DriveRootIni().c_str()), INVALID_FILE_ATTRIBUTES);
  }
  // Leaves the temporary folder before `dir` is destroyed: Windows does not remove a folder that
  // is the current directory of a process.
  void TearDown() override {
    DeleteFileW(DriveRootIni().c_str());
    SetCurrentDirectoryW(previousDirectory.c_str());
    SuiteRegistryTest::TearDown();
  }
  // The first two characters of the path are the drive, as in "C:", which gives "C:\qorn.ini".
  std::wstring DriveRootIni() const { return dir.path().substr(0, 2) + L"\\qorn.ini"; }
  // Has to come before the settings are built, as they read their sources in the constructor. The
  // registry value names the folder only; the file name is added by the reader.
  void UseIni(const std::string& bytes) {
    ASSERT_TRUE(WriteFileBytes(dir / L"qorn.ini", bytes));
    ASSERT_TRUE(reg::SetString(reg::kPlugins, L"qornpath", dir.path()));
  }
  // The state that every missing, unreadable or wrongly typed source has to leave behind. The
  // later switches for reports and the image filter are not part of it.
  void ExpectDefaults(const ProtectionSettings& s) {
    EXPECT_TRUE(s.runtimeProtectEnabled);
    EXPECT_TRUE(s.systemDllProtectEnabled);
    EXPECT_TRUE(s.rasadhlpFixerEnabled);
    EXPECT_EQ(Entries(s.blockedNames), NameList{L"menushell"});
    EXPECT_TRUE(s.blockedVersionPatterns.empty());
    // The list has parentheses around it because the preprocessor would take the comma between the
    // braces as one between macro arguments.
    EXPECT_EQ(Entries(s.systemDllNames), (NameList{L"shcore", L"winhttp"}));
  }

  TempDir dir;
  std::wstring previousDirectory;
};

TEST_F(Settings, DefaultsWithoutAnySource) {
  for (bool common : {true, false}) {
    SCOPED_TRACE(common);
    SettingsReport report;
    // The report is optional. It is filled while the constructor runs, and most tests here go
    // without it.
    const ProtectionSettings s(common, &report);
    ExpectDefaults(s);
    EXPECT_FALSE(report.iniOpened);
    // Lookups from a stack buffer, exact and case-sensitive.
    const wchar_t buffer[] = L"menushellXX";
    // The nine characters are followed by X and not by a NUL, so the look-up has to go by the
    // view's length. With ten characters it looks for "menushellX" and finds nothing.
    EXPECT_NE(s.blockedNames.find(std::wstring_view(buffer, 9)), s.blockedNames.end());
    // Stored names are in lower case and find does not fold, so a caller has to lower-case a name
    // before looking it up.
    EXPECT_EQ(s.blockedNames.find(std::wstring_view(L"MenuShell")), s.blockedNames.end());
    EXPECT_EQ(s.blockedNames.find(std::wstring_view(buffer, 10)), s.blockedNames.end());
  }
}

// Both lists are written first, because the module's settings are compared below with a set built
// from these very values.
TEST_F(Settings, ModuleInstanceTakesTheRoleOfThisProcess) {
  reg::SetString(kListKey, L"Common", L"OnlyCommon");
  reg::SetString(kListKey, L"Extension", L"OnlyExtension");
  const ProtectionSettings& module = GetProtectionSettings();
  // The same object both times: the module's settings are built once, and later registry changes
  // do not reach them.
  EXPECT_EQ(&module, &GetProtectionSettings());
  // Without arguments the constructor takes the role from the process.
  const ProtectionSettings ownRole;
  EXPECT_EQ(Entries(ownRole.blockedNames), Entries(module.blockedNames));
  EXPECT_EQ(Entries(ownRole.blockedNames),
            (NameList{L"menushell", IsCommonProcess() ? L"onlycommon" : L"onlyextension"}));
}

// The value names say "disable" and the fields say "enabled", so a value that works shows as false
// in its own column and leaves the other two true.
struct SwitchCase {
  const char* why;
  const wchar_t* valueName;
  DWORD type;
  std::wstring data;  // stored with its NUL unless `withoutNul`
  // Registry text may be stored without its terminating NUL, and "1" has to count in both forms.
  bool withoutNul;
  bool runtime, systemDll, rasadhlp;
};

// A switch is cleared by a REG_SZ value that is exactly "1". Neither blanks, longer numbers nor
// words are interpreted, and REG_EXPAND_SZ is refused even with the right text. The last row works
// because registry value names ignore case.
const SwitchCase kSwitchCases[] = {
    {"runtime off", L"disableruntimeprotect", REG_SZ, L"1", false, false, true, true},
    {"system DLL protection off", L"disablesystemdllprotect", REG_SZ, L"1", false, true, false,
     true},
    {"rasadhlp fixer off", L"disablerasadhlpfixer", REG_SZ, L"1", false, true, true, false},
    {"1 stored without NUL", L"disableruntimeprotect", REG_SZ, L"1", true, false, true, true},
    {"0", L"disableruntimeprotect", REG_SZ, L"0", false, true, true, true},
    {"11", L"disableruntimeprotect", REG_SZ, L"11", false, true, true, true},
    {"1 and a blank", L"disableruntimeprotect", REG_SZ, L"1 ", false, true, true, true},
    {"blank and 1", L"disablesystemdllprotect", REG_SZ, L" 1", false, true, true, true},
    {"true", L"disablerasadhlpfixer", REG_SZ, L"true", false, true, true, true},
    {"empty text", L"disableruntimeprotect", REG_SZ, L"", false, true, true, true},
    {"REG_EXPAND_SZ 1", L"disableruntimeprotect", REG_EXPAND_SZ, L"1", false, true, true, true},
    {"value name in another case is the same value", L"DisableRuntimeProtect", REG_SZ, L"1",
     false, false, true, true},
};

TEST_F(Settings, OnlyTheTextOneClearsASwitch) {
  for (const SwitchCase& c : kSwitchCases) {
    SCOPED_TRACE(c.why);
    // Without this, the value of the first row would stay and keep runtime protection off in the
    // rows for the other switches.
    reg::DeleteTree(reg::kCommon);
    // With its NUL, "1" takes (1 + 1) * 2 = 4 bytes, without it 2. The raw setter is used because
    // the size has to be chosen here.
    const DWORD bytes =
        static_cast<DWORD>((c.data.size() + (c.withoutNul ? 0 : 1)) * sizeof(wchar_t));
    ASSERT_TRUE(reg::SetRaw(reg::kCommon, c.valueName, c.type, c.data.c_str(), bytes));
    const ProtectionSettings s(true);
    EXPECT_EQ(s.runtimeProtectEnabled, c.runtime);
    EXPECT_EQ(s.systemDllProtectEnabled, c.systemDll);
    EXPECT_EQ(s.rasadhlpFixerEnabled, c.rasadhlp);
  }
}

// The type is part of the rule: a number 1 is not the text "1", so all defaults stay.
TEST_F(Settings, DwordOneLeavesEverySwitchOn) {
  reg::SetDword(reg::kCommon, L"disableruntimeprotect", 1);
  reg::SetDword(reg::kCommon, L"disablesystemdllprotect", 1);
  reg::SetDword(reg::kCommon, L"disablerasadhlpfixer", 1);
  ExpectDefaults(ProtectionSettings(true));
}

// Built for the extension role, unlike the table above: the switches are shared by both roles.
TEST_F(Settings, AllThreeSwitchesOffTogether) {
  reg::SetString(reg::kCommon, L"disableruntimeprotect", L"1");
  reg::SetString(reg::kCommon, L"disablesystemdllprotect", L"1");
  reg::SetString(reg::kCommon, L"disablerasadhlpfixer", L"1");
  const ProtectionSettings s(false);
  EXPECT_FALSE(s.runtimeProtectEnabled);
  EXPECT_FALSE(s.systemDllProtectEnabled);
  EXPECT_FALSE(s.rasadhlpFixerEnabled);
  // The list is filled even with its protection off, so code that uses it has to look at the
  // switch as well.
  EXPECT_EQ(Entries(s.systemDllNames), (NameList{L"shcore", L"winhttp"}));
}

// A filled list does not mean that protection is on; runtimeProtectEnabled has to be asked
// separately.
TEST_F(Settings, ClearedMasterSwitchStillReadsTheLists) {
  reg::SetString(reg::kCommon, L"disableruntimeprotect", L"1");
  UseIni("IniName\nIni*1.2.3.4\n");
  reg::SetString(kListKey, L"Common", L"RegName");
  const ProtectionSettings s(true);
  EXPECT_FALSE(s.runtimeProtectEnabled);
  EXPECT_EQ(Entries(s.blockedNames), (NameList{L"menushell", L"ininame", L"regname"}));
  // The asterisk line of the INI file goes to the patterns and does not appear among the names
  // above.
  EXPECT_EQ(Entries(s.blockedVersionPatterns), NameList{L"ini*1.2.3.4"});
}

TEST_F(Settings, IniFileFeedsEachRoleItsPart) {
  // "MenuShell" folds to the built-in name, so the common part adds one name and not two.
  UseIni("FooBar.DLL\r\nFoo*1.2.3.4\r\nMenuShell\r\n;extension\r\nBar\r\nBar*5.6.7.8\r\n");
  SettingsReport common;
  const ProtectionSettings c(true, &common);
  EXPECT_EQ(Entries(c.blockedNames), (NameList{L"menushell", L"foobar.dll"}));
  EXPECT_EQ(Entries(c.blockedVersionPatterns), NameList{L"foo*1.2.3.4"});
  // The report gives the full path: the folder from the registry with the file name added.
  EXPECT_EQ(common.iniPath, dir / L"qorn.ini");
  EXPECT_TRUE(common.iniOpened);
  EXPECT_TRUE(common.iniReadComplete);

  // The same file read for the other role: nothing from before the marker shows, and the built-in
  // name is there again.
  const ProtectionSettings e(false);
  EXPECT_EQ(Entries(e.blockedNames), (NameList{L"menushell", L"bar"}));
  EXPECT_EQ(Entries(e.blockedVersionPatterns), NameList{L"bar*5.6.7.8"});
}

TEST_F(Settings, IniFileLargerThanOneReadWithCrlfAcrossTheBoundary) {
  std::string bytes;
  // Counts the short names written. The loop ends with 10936 of them and 65442 bytes, which leaves
  // 93 for the padding line.
  int next = 0;
  constexpr std::size_t kFirstRead = 64 * 1024;
  while (bytes.size() < kFirstRead - 100) bytes += "n" + std::to_string(next++) + "\n";
  // Its CR is the last byte of the first read, its LF the first of the next.
  const std::string straddling(kFirstRead - 1 - bytes.size(), 'p');
  // After the padding the text is 65535 bytes long, so the CR gets index 65535 and the LF index
  // 65536. A reader that looks for the pair within a single read would miss it.
  bytes += straddling + "\r\n";
  for (int i = 0; i < 3000; ++i) bytes += "m" + std::to_string(i) + "\r\n";
  // Has no LF, yet counts as a line because the file was read to its end.
  bytes += "last";
  UseIni(bytes);
  SettingsReport report;
  const ProtectionSettings s(true, &report);
  EXPECT_TRUE(report.iniReadComplete);
  // The built-in name, the short names, the padding line, the 3000 lines after it and "last": 1 +
  // 10936 + 1 + 3000 + 1 = 13939. A name split at the boundary would change the sum.
  EXPECT_EQ(s.blockedNames.size(), 1u + next + 1 + 3000 + 1);
  // Found without a CR at its end, which shows that the pair was recognised across the two reads.
  EXPECT_EQ(s.blockedNames.count(std::wstring(straddling.begin(), straddling.end())), 1u);
  EXPECT_EQ(s.blockedNames.count(L"m2999"), 1u);
  EXPECT_EQ(s.blockedNames.count(L"last"), 1u);
}

// A file of exactly one read's size: the read is full, so reading goes on,
// and the empty read after it ends the file with its last line whole.
TEST_F(Settings, IniFileOfExactlyOneReadEndsWithItsLastLine) {
  std::string bytes;
  int next = 0;
  while (bytes.size() < 64 * 1024 - 100) bytes += "n" + std::to_string(next++) + "\n";
  // The 4 leaves room for "\nend": 65442 bytes, 90 times q and these four make 65536.
  bytes += std::string(64 * 1024 - bytes.size() - 4, 'q') + "\nend";
  // The case depends on this exact size; one byte less and the first read would no longer be full.
  ASSERT_EQ(bytes.size(), 64u * 1024);
  UseIni(bytes);
  SettingsReport report;
  const ProtectionSettings s(true, &report);
  EXPECT_TRUE(report.iniReadComplete);
  // If the full first read were taken for an incomplete file, this line would be dropped as
  // possibly cut.
  EXPECT_EQ(s.blockedNames.count(L"end"), 1u);
  EXPECT_EQ(s.blockedNames.size(), 1u + next + 1 + 1);
}

TEST_F(Settings, IniPathThatIsAFolderLeavesTheDefaults) {
  // The path exists, but as a folder, so opening it as a file fails.
  ASSERT_TRUE(MakeDirectories(dir / L"qorn.ini"));
  reg::SetString(reg::kPlugins, L"qornpath", dir.path());
  SettingsReport report;
  ExpectDefaults(ProtectionSettings(true, &report));
  // The path is reported even when it could not be opened, which tells an administrator where the
  // file was looked for.
  EXPECT_EQ(report.iniPath, dir / L"qorn.ini");
  EXPECT_FALSE(report.iniOpened);
}

TEST_F(Settings, QornpathOfAnotherTypeOrMissingFolderLeavesTheDefaults) {
  // The file is there and readable, so "foo" would show up if the wrongly typed value were used
  // after all.
  WriteFileBytes(dir / L"qorn.ini", "foo\n");
  reg::SetString(reg::kPlugins, L"qornpath", dir.path(), REG_EXPAND_SZ);
  ExpectDefaults(ProtectionSettings(true));
  // Now the type is right, but the folder does not exist.
  reg::SetString(reg::kPlugins, L"qornpath", dir / L"no-such-folder");
  ExpectDefaults(ProtectionSettings(true));
}

// A missing and an empty value act alike: nothing stands before "\qorn.ini", and Windows takes
// such a path from the root of the current drive.
TEST_F(Settings, MissingQornpathTriesTheRootOfTheCurrentDrive) {
  for (const bool emptyValue : {false, true}) {
    SCOPED_TRACE(emptyValue);
    if (emptyValue) reg::SetString(reg::kPlugins, L"qornpath", L"");
    SettingsReport report;
    ExpectDefaults(ProtectionSettings(true, &report));
    EXPECT_EQ(report.iniPath, L"\\qorn.ini");
    EXPECT_FALSE(report.iniOpened);
  }
  // Written only after the loop, which expects the defaults. The current directory is on the same
  // drive, so the relative path reaches this file. TearDown deletes it.
  ASSERT_TRUE(WriteFileBytes(DriveRootIni(), "RootOfDrive\n"));
  const ProtectionSettings s(true);
  EXPECT_EQ(Entries(s.blockedNames), (NameList{L"menushell", L"rootofdrive"}));
}

// `access` and `share` are those of the other program's handle; `read` tells whether the settings
// can still read the file beside it.
struct HolderCase {
  const char* why;
  DWORD access;
  DWORD share;
  bool read;
};

// Windows checks sharing both ways. The holder has to allow reading, and the settings' own open
// has to allow what the holder already has, here writing and in one row deleting. The exclusive
// holder shares nothing, so the file counts as absent.
const HolderCase kHolderCases[] = {
    {"editor sharing read and write", GENERIC_READ | GENERIC_WRITE,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"editor sharing everything", GENERIC_READ | GENERIC_WRITE,
     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
    {"writer sharing read only", GENERIC_WRITE, FILE_SHARE_READ, true},
    {"writer with delete access", GENERIC_WRITE | DELETE, FILE_SHARE_READ, true},
    {"exclusive holder", GENERIC_READ | GENERIC_WRITE, 0, false},
};

TEST_F(Settings, IniHeldOpenByAnotherHandle) {
  UseIni("Held\n");
  for (const HolderCase& c : kHolderCases) {
    SCOPED_TRACE(c.why);
    HANDLE holder = CreateFileW((dir / L"qorn.ini").c_str(), c.access, c.share, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const ProtectionSettings s(true);
    // A file that cannot be opened is no error for the constructor; its names are simply not
    // there.
    EXPECT_EQ(s.blockedNames.count(L"held"), c.read ? 1u : 0u);
    // Closed before the next row, whose own open could otherwise fail against this handle: the
    // third row does not share writing, which the second holder has.
    CloseHandle(holder);
  }
}

TEST_F(Settings, ReadingLeavesTheFileFreeForAnEditor) {
  UseIni("Free\n");
  const ProtectionSettings s(true);
  // With a share mode of 0 this open succeeds only if no other handle to the file is open. The
  // settings object is still alive, so it must have closed its own.
  HANDLE editor = CreateFileW((dir / L"qorn.ini").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(editor, INVALID_HANDLE_VALUE);
  if (editor != INVALID_HANDLE_VALUE) CloseHandle(editor);
}

// The expected names include the built-in one, which is there whatever the registry holds.
struct ListCase {
  const char* why;
  std::wstring commonValue, extensionValue;
  NameList commonNames, extensionNames;
};

// A value that is too long is ignored as a whole and not cut: 1023 characters and the NUL make
// 1024 units, and one more leaves just the built-in name.
const ListCase kListCases[] = {
    {"empty items skipped, each role its own value", L"Foo;;Bar;", L"Baz",
     {L"menushell", L"foo", L"bar"}, {L"menushell", L"baz"}},
    {"blanks kept", L" Foo ;", L"", {L"menushell", L" foo "}, {L"menushell"}},
    {"asterisk is a plain name", L"Foo*1.2.3.4", L"", {L"menushell", L"foo*1.2.3.4"},
     {L"menushell"}},
    {"1023 characters are read", std::wstring(1023, L'A'), L"",
     {L"menushell", std::wstring(1023, L'a')}, {L"menushell"}},
    {"1024 characters are too long", std::wstring(1024, L'A'), L"", {L"menushell"},
     {L"menushell"}},
};

TEST_F(Settings, RegistryListOfTheOwnRoleOnly) {
  for (const ListCase& c : kListCases) {
    SCOPED_TRACE(c.why);
    // Removes the values of the row before, since an empty text below leaves its value unset.
    reg::DeleteTree(kListKey);
    if (!c.commonValue.empty()) reg::SetString(kListKey, L"Common", c.commonValue);
    if (!c.extensionValue.empty()) reg::SetString(kListKey, L"Extension", c.extensionValue);
    SettingsReport report;
    const ProtectionSettings common(true, &report);
    // The report names the value that belongs to the role, so it can be told which of the two was
    // read.
    EXPECT_EQ(report.registryValue, L"Common");
    EXPECT_EQ(Entries(common.blockedNames), c.commonNames);
    EXPECT_TRUE(common.blockedVersionPatterns.empty());
    const ProtectionSettings extension(false, &report);
    EXPECT_EQ(Entries(extension.blockedNames), c.extensionNames);
  }
}

// As with the switches, only REG_SZ is accepted, although the text itself would be a good list.
TEST_F(Settings, RegistryListOfAnotherTypeIsIgnored) {
  reg::SetString(kListKey, L"Common", L"Foo", REG_EXPAND_SZ);
  ExpectDefaults(ProtectionSettings(true));
}

TEST_F(Settings, SystemDirectoryInBothForms) {
  wchar_t wide[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(wide, MAX_PATH), 0u);
  char ansi[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryA(ansi, MAX_PATH), 0u);
  const ProtectionSettings s(true);
  EXPECT_EQ(s.systemDirectory, wide);
  EXPECT_EQ(s.systemDirectoryAnsi, ansi);
  // Code that builds a path from it has to add the separator.
  EXPECT_NE(s.systemDirectory.back(), L'\\');
}

// Entries are reported in the order in which the sources are read: built in, INI file, registry
// list. A name found in two sources is reported twice, while the set holds it once.
TEST_F(Settings, ReportTellsWhereEachEntryCameFrom) {
  UseIni("Shared\nIniOnly\nV*1.2.3.4\n");
  reg::SetString(kListKey, L"Common", L"Shared;RegOnly");
  SettingsReport report;
  const ProtectionSettings s(true, &report);
  using E = SettingsReport::Entry;
  const auto same = [](const E& a, const E& b) {
    // All three fields count: the two "shared" entries differ only in their origin.
    return a.name == b.name && a.origin == b.origin && a.versionPattern == b.versionPattern;
  };
  const std::vector<E> expected = {
      {L"menushell", NameOrigin::builtIn, false},   {L"shared", NameOrigin::iniFile, false},
      {L"inionly", NameOrigin::iniFile, false},     {L"v*1.2.3.4", NameOrigin::iniFile, true},
      {L"shared", NameOrigin::registryList, false}, {L"regonly", NameOrigin::registryList, false},
  };
  // Stops the test on a mismatch, because the loop indexes both lists by the expected size.
  ASSERT_EQ(report.entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(same(report.entries[i], expected[i]));
  }
  EXPECT_EQ(Entries(s.blockedNames),
            (NameList{L"menushell", L"shared", L"inionly", L"regonly"}));
}

// The switches added beside the first three read by the same rule: only the
// exact text "1" flips one from its default, and it touches no other switch.
TEST_F(Settings, OnlyTheTextOneFlipsTheReportAndImageFilterSwitches) {
  struct Switch {
    const wchar_t* valueName;
    // A pointer to the member lets one loop check each switch without code of its own.
    bool ProtectionSettings::*field;
    bool byDefault;
  };
  // The defaults are opposite: "1" turns the reports on and the image filter off.
  const Switch switches[] = {
      {L"reportrefusals", &ProtectionSettings::refusalReportsEnabled, false},
      {L"disableimagefilter", &ProtectionSettings::imageFilterEnabled, true},
  };
  struct Case {
    const char* why;
    DWORD type;
    std::wstring data;
    // Whether the value moves the switch away from its default, in whichever direction that is.
    bool flips;
  };
  const Case cases[] = {
      {"1", REG_SZ, L"1", true},           {"0", REG_SZ, L"0", false},
      {"11", REG_SZ, L"11", false},        {"1 and a blank", REG_SZ, L"1 ", false},
      {"empty", REG_SZ, L"", false},       {"REG_EXPAND_SZ 1", REG_EXPAND_SZ, L"1", false},
      {"true", REG_SZ, L"true", false},
  };
  for (const Switch& sw : switches) {
    SCOPED_TRACE(Utf8(sw.valueName));
    reg::DeleteTree(reg::kCommon);
    EXPECT_EQ(ProtectionSettings(true).*sw.field, sw.byDefault) << "without the value";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      // Each case starts without values, so a switch moved by the case before cannot hide a text
      // that does nothing.
      reg::DeleteTree(reg::kCommon);
      ASSERT_TRUE(reg::SetString(reg::kCommon, sw.valueName, c.data, c.type));
      const ProtectionSettings s(true);
      for (const Switch& other : switches) {
        // The default is inverted only for the switch being set, and only if the case flips. For
        // "reportrefusals" with "1" that is false != true, so true, while the image filter stays
        // at true != false, also true.
        EXPECT_EQ(s.*other.field, other.byDefault != (&other == &sw && c.flips));
      }
      EXPECT_TRUE(s.runtimeProtectEnabled);
      EXPECT_TRUE(s.systemDllProtectEnabled);
      EXPECT_TRUE(s.rasadhlpFixerEnabled);
    }
    reg::DeleteTree(reg::kCommon);
    // The number 1 is ignored here too.
    reg::SetDword(reg::kCommon, sw.valueName, 1);
    EXPECT_EQ(ProtectionSettings(true).*sw.field, sw.byDefault) << "a REG_DWORD 1";
  }
  // Clearing the runtime switch must leave these two at their defaults.
  reg::DeleteTree(reg::kCommon);
  reg::SetString(reg::kCommon, L"disableruntimeprotect", L"1");
  const ProtectionSettings off(true);
  EXPECT_TRUE(off.imageFilterEnabled) << "the master switch is another";
  EXPECT_FALSE(off.refusalReportsEnabled);
}

// The report-only lists follow the refusing list's rules: the own role's
// value only, lower-cased, empty items skipped, at most 1023 characters; and
// they never add a blocked name.
TEST_F(Settings, ReportOnlyListOfTheOwnRoleOnly) {
  struct Case {
    const char* why;
    std::wstring commonReport, extensionReport;
    NameList common, extension;
  };
  // The length limit is that of the refusing list, and here too a longer value is dropped whole.
  const Case cases[] = {
      {"each role its own", L"Foo;;Bar;", L"Ext", {L"foo", L"bar"}, {L"ext"}},
      {"blanks and asterisks kept", L" a ;b*1.2.3.4", L"", {L" a ", L"b*1.2.3.4"}, {}},
      {"empty value", L"", L"", {}, {}},
      {"1023 characters", std::wstring(1023, L'R'), L"", {std::wstring(1023, L'r')}, {}},
      {"1024 characters are too long", std::wstring(1024, L'R'), L"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    reg::DeleteTree(kListKey);
    // Written even when empty, so the row for the empty value reads one that exists.
    reg::SetString(kListKey, L"CommonReport", c.commonReport);
    reg::SetString(kListKey, L"ExtensionReport", c.extensionReport);
    SettingsReport report;
    const ProtectionSettings common(true, &report);
    EXPECT_EQ(report.reportOnlyValue, L"CommonReport");
    EXPECT_EQ(Entries(common.reportOnlyNames), c.common);
    // The report holds the same lower-cased names as a list, turned into a set here because the
    // order is not part of the check.
    EXPECT_EQ(NameList(report.reportOnlyEntries.begin(), report.reportOnlyEntries.end()), c.common);
    // Just the built-in name: putting a name on the report-only list does not block it.
    EXPECT_EQ(Entries(common.blockedNames), NameList{L"menushell"});
    const ProtectionSettings extension(false);
    EXPECT_EQ(Entries(extension.reportOnlyNames), c.extension);
  }
  // Starts from an empty key, so the wrongly typed value is the only one there.
  reg::DeleteTree(kListKey);
  reg::SetString(kListKey, L"CommonReport", L"Foo", REG_EXPAND_SZ);
  EXPECT_TRUE(ProtectionSettings(true).reportOnlyNames.empty()) << "another type";
}

// Only a process that can report a refusal remembers which blocked names
// the registry list alone added.
TEST_F(Settings, RegistryOriginsKeptOnlyWhereRefusalsCanBeReported) {
  UseIni("Shared\n");
  // Three names, but "Shared" is also in the INI file and "MenuShell" is built in. Only "RegOnly"
  // is owed to the registry list alone.
  reg::SetString(kListKey, L"Common", L"Shared;RegOnly;MenuShell");
  // Neither the report switch nor a report-only list is set, so nothing is remembered, although
  // the names themselves are blocked.
  EXPECT_TRUE(ProtectionSettings(true).registryListNames.empty());
  reg::SetString(reg::kCommon, L"reportrefusals", L"1");
  EXPECT_EQ(Entries(ProtectionSettings(true).registryListNames), NameList{L"regonly"});
  // With the switch gone, a report-only list by itself is enough to have the origins kept.
  reg::DeleteTree(reg::kCommon);
  reg::SetString(kListKey, L"CommonReport", L"x");
  EXPECT_EQ(Entries(ProtectionSettings(true).registryListNames), NameList{L"regonly"});
}

}  // namespace

