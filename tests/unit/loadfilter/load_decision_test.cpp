// The load decisions against settings filled by each case, and real DLL files
// with and without version information for the name-and-version patterns.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/temp_dir.h"
#include "frame/interceptions.h"
#include "loadfilter/load_decision.h"
#include "loadfilter/load_request.h"
#include "settings/protection_settings.h"

namespace {

// The cast keeps only the low 8 bits of a unit, so the result is right for ASCII text alone;
// L"\x0141" would come out as 'A'.
std::string Ansi(const std::wstring& text) {
  std::string out;
  for (wchar_t unit : text) out.push_back(static_cast<char>(unit));
  return out;
}

class LoadDecision : public ::testing::Test {
 protected:
  // The two system directory texts must name the same folder, since the path cases compare each
  // form with its own expected text. The pattern set starts empty so that a name case is decided
  // by the name alone.
  void SetUp() override {
    settings.runtimeProtectEnabled = true;
    settings.blockedNames = {L"menushell"};
    settings.blockedVersionPatterns.clear();
    settings.systemDirectory = L"C:\\Windows\\system32";
    settings.systemDirectoryAnsi = "C:\\Windows\\system32";
    settings.systemDllProtectEnabled = true;
    settings.systemDllNames = {L"shcore", L"winhttp"};
    settings.rasadhlpFixerEnabled = true;
  }

  // Both forms must give the same answer for ASCII names.
  bool Blocked(const wchar_t* name) {
    const bool wide = settings.IsBlockedDll(name);
    // The cast picks the const char* overload for a null name; a bare nullptr would fit both
    // character types and not compile.
    const bool ansi = name ? settings.IsBlockedDll(Ansi(name).c_str())
                           : settings.IsBlockedDll(static_cast<const char*>(nullptr));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns bool. A disagreement is recorded as a failure and the UTF-16 answer
    // still goes back to the caller.
    EXPECT_EQ(wide, ansi) << "ANSI and UTF-16 forms disagree";
    return wide;
  }
  // Works as Blocked does, for the protected list: the UTF-16 answer is returned, and a different
  // ANSI answer fails the case.
  bool Protected(const wchar_t* name) {
    const bool wide = settings.IsProtectedSystemDll(name);
    const bool ansi = name ? settings.IsProtectedSystemDll(Ansi(name).c_str())
                           : settings.IsProtectedSystemDll(static_cast<const char*>(nullptr));
    EXPECT_EQ(wide, ansi) << "ANSI and UTF-16 forms disagree";
    return wide;
  }

  ProtectionSettings settings{ProtectionSettings::NoSources{}};
};

// One row of a name table. The name may be null, and the helpers that receive it handle that.
struct NameCase {
  const char* why;
  const wchar_t* name;
  bool expected;
};

// The base name is what follows the last slash of either kind, less its last extension, in lower
// case; it must equal a listed name as a whole. So "..\\menushell.dat" becomes "menushell" and is
// blocked, while "menushell.dll.bak" becomes "menushell.dll" and is not.
TEST_F(LoadDecision, BlockedNamesWhateverFolderExtensionOrCase) {
  // This name is on the protected list too, so its row shows that protection does not take a name
  // off the block list.
  settings.blockedNames.insert(L"shcore");
  const NameCase cases[] = {
      {"full path, upper case", L"C:\\x\\MENUSHELL.DLL", true},
      {"bare name without extension", L"menushell", true},
      {"relative path, other extension", L"..\\menushell.dat", true},
      {"other extension", L"menushell.foo", true},
      {"forward slashes", L"C:/Tools/MenuShell.DLL", true},
      {"blocked and protected", L"D:\\app\\shcore.dll", true},
      {"other name", L"C:\\x\\menushell2.dll", false},
      {"the name only as a folder", L"C:\\menushell\\other.dll", false},
      {"inner extension is part of the base name", L"menushell.dll.bak", false},
      {"null name", nullptr, false},
      {"empty name", L"", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Blocked(c.name), c.expected);
  }
}

TEST_F(LoadDecision, NothingIsBlockedWithRuntimeProtectOff) {
  settings.runtimeProtectEnabled = false;
  // With protection on, this pattern refuses a foo.dll that is missing or has no version. The
  // second check would therefore fail if the switch covered only the names and not the patterns.
  settings.blockedVersionPatterns = {L"foo*"};
  EXPECT_FALSE(Blocked(L"menushell.dll"));
  EXPECT_FALSE(Blocked(L"C:\\none\\foo.dll"));
}

// Four folders each holding a foo.dll: version 1.2.3.4, version 1.2.3.5, no
// version information, and none at all.
class VersionPatterns : public LoadDecision {
 protected:
  // The base SetUp has to be called by hand because this one overrides it; without it the
  // protection switch and the names would not be set. A failed ASSERT here keeps the case's body
  // from running on an incomplete set of files.
  void SetUp() override {
    LoadDecision::SetUp();
    ASSERT_TRUE(MakeDirectories(dir / L"v1234"));
    ASSERT_TRUE(MakeDirectories(dir / L"v1235"));
    ASSERT_TRUE(MakeDirectories(dir / L"none"));
    // The copies share the name foo.dll, so the base name is the same in each folder and only the
    // version can change the answer.
    ASSERT_TRUE(CopyFileTo(BinFile(L"lf_version_1234.dll"), dir / L"v1234\\foo.dll"));
    ASSERT_TRUE(CopyFileTo(BinFile(L"lf_version_1235.dll"), dir / L"v1235\\foo.dll"));
    ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"none\\foo.dll"));
  }
  TempDir dir;
};

// A pattern is a name part, an asterisk and a version part. The patterns are a list so that one
// row can hold several.
struct PatternCase {
  const char* why;
  std::vector<std::wstring> patterns;
  const wchar_t* file;  // relative to the case's folder
  bool expected;
};

TEST_F(VersionPatterns, NameAndVersionMustBothMatch) {
  const PatternCase cases[] = {
      {"matching version", {L"foo*1.2.3.4"}, L"v1234\\foo.dll", true},
      {"name part compared with the folded base name", {L"foo*1.2.3.4"}, L"v1234\\fOO.DLL", true},
      {"other version loads", {L"foo*1.2.3.4"}, L"v1235\\foo.dll", false},
      {"no version information", {L"foo*1.2.3.4"}, L"none\\foo.dll", false},
      {"either of two patterns", {L"foo*1.2.3.5", L"foo*1.2.3.4"}, L"v1234\\foo.dll", true},
      {"other name part", {L"bar*1.2.3.4"}, L"v1234\\foo.dll", false},
      {"name part is not folded", {L"Foo*1.2.3.4"}, L"v1234\\foo.dll", false},
      {"empty version part refuses a file without version", {L"foo*"}, L"none\\foo.dll", true},
      {"empty version part refuses a missing file", {L"foo*"}, L"missing\\foo.dll", true},
      {"empty version part lets a versioned file load", {L"foo*"}, L"v1234\\foo.dll", false},
      {"empty name part needs an empty base name", {L"*1.2.3.4"}, L"v1234\\foo.dll", false},
      {"the product version does not count", {L"foo*9.8.7.6"}, L"v1234\\foo.dll", false},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.why);
    settings.blockedVersionPatterns.clear();
    for (const std::wstring& p : c.patterns) settings.blockedVersionPatterns.insert(p);
    // Kept in a variable so that the text outlives the pointer taken from it below.
    const std::wstring path = dir / c.file;
    EXPECT_EQ(Blocked(path.c_str()), c.expected);
  }
}

// Names are reduced to the base name as for the block list, so folder, extension and case do not
// matter, and "shcorex" is not taken for "shcore".
TEST_F(LoadDecision, ProtectedSystemDlls) {
  const NameCase cases[] = {
      {"bare name", L"shcore.dll", true},
      {"other folder, mixed case", L"D:\\app\\ShCore.DLL", true},
      {"forward slashes", L"D:/app/winhttp.dll", true},
      {"without extension", L"WINHTTP", true},
      {"similar name", L"shcorex.dll", false},
      {"null name", nullptr, false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Protected(c.name), c.expected);
  }
  // The first row found this same name protected, so the switch alone accounts for the different
  // answer.
  settings.systemDllProtectEnabled = false;
  EXPECT_FALSE(Protected(L"shcore.dll"));
}

// An empty expected text means that the request is not redirected. The texts are strings rather
// than pointers because rows build them by joining.
struct PathCase {
  const char* why;
  std::wstring name;
  std::wstring expected;
};

// The part after the last slash is appended to the system directory as it was written, case and
// missing extension included. A request that already starts with the system directory gives an
// empty result. That prefix is compared with case, so C:\WINDOWS\SYSTEM32\shcore.dll is rewritten,
// to a path that Windows resolves to the same file.
TEST_F(LoadDecision, SystemPathKeepsTheRequestedFileName) {
  const std::wstring sys = L"C:\\Windows\\system32";
  // The directory (19 units), a backslash and the file make the joined path.
  const std::wstring fits = L"D:\\x\\" + std::wstring(235, L'a') + L".dll";
  // One unit more: 19 + 1 + 236 + 4 = 260. The longest accepted path of 259 units fills MAX_PATH
  // once its NUL is added.
  const std::wstring tooLong = L"D:\\x\\" + std::wstring(236, L'a') + L".dll";
  const PathCase cases[] = {
      {"bare name", L"shcore.dll", sys + L"\\shcore.dll"},
      {"other folder, case kept", L"D:\\app\\ShCore.DLL", sys + L"\\ShCore.DLL"},
      {"forward slashes", L"D:/app/shcore.dll", sys + L"\\shcore.dll"},
      {"without extension stays without", L"..\\winhttp", sys + L"\\winhttp"},
      {"already in the system directory", sys + L"\\shcore.dll", L""},
      {"below the system directory", sys + L"\\sub\\shcore.dll", L""},
      {"system directory in other case", L"C:\\WINDOWS\\SYSTEM32\\shcore.dll",
       sys + L"\\shcore.dll"},
      {"joined path of 259 units", fits, sys + L"\\" + fits.substr(5)},
      {"joined path of 260 units", tooLong, L""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.why);
    // The old text shows that an empty result was written by the call and not merely left there.
    std::wstring wide = L"stale";
    settings.BuildSystemDllPath(c.name.c_str(), wide);
    EXPECT_EQ(wide, c.expected);
  }
}

// The limit here counts bytes of the joined path: 19 + 1 + 495 + 4 = 519 is accepted and 520 is
// not. The row with 300 letters joins to 324 bytes, which the UTF-16 form would turn down.
TEST_F(LoadDecision, AnsiSystemPathWorksOnTheAnsiText) {
  const std::string sys = "C:\\Windows\\system32";
  const std::string fits = "D:\\x\\" + std::string(495, 'a') + ".dll";  // 519 bytes joined
  const std::string tooLong = "D:\\x\\" + std::string(496, 'a') + ".dll";
  struct AnsiCase {
    const char* why;
    std::string name;
    std::string expected;
  } const cases[] = {
      {"other folder, case kept", "C:\\App\\SHCORE.DLL", sys + "\\SHCORE.DLL"},
      {"forward slashes", "D:/app/shcore.dll", sys + "\\shcore.dll"},
      {"already in the system directory", sys + "\\winhttp.dll", ""},
      {"joined path of 519 bytes", fits, sys + "\\" + fits.substr(5)},
      {"joined path of 520 bytes", tooLong, ""},
      // Not a UTF-16 limit: an ANSI name longer than 259 is still redirected.
      {"over the UTF-16 limit", "D:\\x\\" + std::string(300, 'b') + ".dll",
       sys + "\\" + std::string(300, 'b') + ".dll"},
  };
  for (const AnsiCase& c : cases) {
    SCOPED_TRACE(c.why);
    std::string narrow = "stale";
    settings.BuildSystemDllPath(c.name.c_str(), narrow);
    EXPECT_EQ(narrow, c.expected);
  }
}

// Joining onto an empty directory would give "\shcore.dll", a path at the root of the current
// drive. Both forms must return an empty text instead.
TEST_F(LoadDecision, NoSystemDirectoryNoRedirection) {
  settings.systemDirectory.clear();
  settings.systemDirectoryAnsi.clear();
  std::wstring wide = L"stale";
  settings.BuildSystemDllPath(L"D:\\app\\shcore.dll", wide);
  EXPECT_EQ(wide, L"");
  std::string narrow = "stale";
  settings.BuildSystemDllPath("D:\\app\\shcore.dll", narrow);
  EXPECT_EQ(narrow, "");
}

TEST_F(LoadDecision, RasadhlpIsNeverFixedOutsideItsProcess) {
  // The test program is not the word processor, and a disabled fixer or a
  // null name never gets as far as asking.
  for (bool enabled : {true, false}) {
    settings.rasadhlpFixerEnabled = enabled;
    // The cast gives both list elements the same type; with a bare nullptr the type of the braced
    // list could not be deduced.
    for (const wchar_t* name : {L"C:\\Any\\Dir\\RasAdHlp.DLL", static_cast<const wchar_t*>(nullptr)}) {
      // Unlike BuildSystemDllPath, which empties its output when there is nothing to redirect,
      // this call leaves the output as it was.
      std::wstring out = L"untouched";
      settings.FixRasadhlpPath(name, out);
      EXPECT_EQ(out, L"untouched");
    }
  }
}

// What a decision gives the reports: a report-only name is decided as if it
// were on no list and flagged; a refusal's list is the first source that
// added its name, or the version patterns.
TEST(LoadDecisionReports, ReportOnlyNamesAndTheListThatRefused) {
  ProtectionSettings s{ProtectionSettings::NoSources{}};
  s.systemDllNames = {L"shcore", L"winhttp"};
  s.blockedNames = {L"menushell", L"inionly", L"regonly", L"shared"};
  s.registryListNames = {L"regonly"};
  s.blockedVersionPatterns = {L"unversioned*"};
  s.reportOnlyNames = {L"watched", L"shared", L"shcore"};
  s.systemDirectory = L"C:\\Windows\\system32";
  s.systemDirectoryAnsi = "C:\\Windows\\system32";
  struct Case {
    const char* why;
    const wchar_t* name;
    LoadOutcome outcome;
    bool reportOnly;
    RefusingList list;  // for refusals
  };
  const Case cases[] = {
      {"built-in name", L"C:\\x\\MenuShell.DLL", LoadOutcome::refuse, false, RefusingList::builtIn},
      {"INI name", L"inionly.dll", LoadOutcome::refuse, false, RefusingList::iniFile},
      {"registry name", L"RegOnly", LoadOutcome::refuse, false, RefusingList::registryList},
      {"version pattern (no version to read)", L"C:\\missing\\unversioned.dll",
       LoadOutcome::refuse, false, RefusingList::iniVersionPattern},
      {"on both lists: refused", L"shared.dll", LoadOutcome::refuse, false, RefusingList::iniFile},
      {"report-only: passed on", L"D:\\Watched.DLL", LoadOutcome::passOn, true, {}},
      {"report-only protected DLL: still redirected", L"shcore.dll", LoadOutcome::redirect, true,
       {}},
      {"ordinary", L"ordinary.dll", LoadOutcome::passOn, false, {}},
      {"null name", nullptr, LoadOutcome::passOn, false, {}},
  };
  processAttached.store(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WideDecision d;
    EXPECT_EQ(DecideWide(s, c.name, true, d), c.outcome);
    EXPECT_EQ(d.reportOnly, c.reportOnly);
    if (c.outcome == LoadOutcome::refuse) {
      EXPECT_EQ(RefusingListOf(s, d.key), c.list);
      EXPECT_EQ(IsRefusalReported(s, d.key), std::wstring_view(c.name) == L"shared.dll")
          << "with the switch off only a report-only name's refusal is reported";
    }
    if (c.name == nullptr) continue;
    const std::string ansi = Ansi(c.name);
    AnsiDecision ad(ansi.c_str());
    EXPECT_EQ(DecideAnsi(s, ansi.c_str(), ad), c.outcome);
    EXPECT_EQ(ad.reportOnly, c.reportOnly) << "ANSI form";
  }
  s.refusalReportsEnabled = true;
  WideDecision d;
  ASSERT_EQ(DecideWide(s, L"inionly.dll", false, d), LoadOutcome::refuse);
  EXPECT_TRUE(IsRefusalReported(s, d.key));
  s.runtimeProtectEnabled = false;
  WideDecision off;
  EXPECT_EQ(DecideWide(s, L"watched.dll", false, off), LoadOutcome::passOn);
  EXPECT_FALSE(off.reportOnly) << "nothing is reported with runtime protection off";
  processAttached.store(false);
}

}  // namespace
