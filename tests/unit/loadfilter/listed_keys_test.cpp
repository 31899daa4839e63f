// The filter of the keys the settings list: a request it calls unlisted is
// decided exactly as the questions decide it, for every kind of list entry
// and every spelling of a name the loader reduces to that entry's key.
#include "loadfilter/listed_keys.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "frame/interceptions.h"
#include "loadfilter/base_name.h"
#include "loadfilter/load_request.h"
#include "settings/protection_settings.h"

namespace {

std::string Ansi(const wchar_t* text) {
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

NameKey KeyOf(const wchar_t* name) {
  bool shortName = false;
  return LoaderBaseNameKey(name, shortName);
}

TEST(ListedKeys, HoldsEveryEntrysKeyAndLittleElse) {
  DllNameSet names = {L"menushell", L"shcore", L""};
  DllNameSet patterns(DllNameSet::Key::namePart);
  patterns.insert(L"foo*1.2.3.4");
  ListedKeys keys;
  for (const wchar_t* name : {L"menushell", L"shcore", L"foo", L"ordinary"}) {
    EXPECT_FALSE(keys.MayHold(KeyOf(name).hash)) << "an empty filter holds nothing";
  }
  keys.AddKeysOf(names);
  keys.AddKeysOf(patterns);
  // Each spelling the loader reduces to a listed key.
  for (const wchar_t* name : {L"C:\\x\\MenuShell.DLL", L"menushell", L"D:/a/SHCORE.dll.",
                              L"shcore .", L"..\\foo.dll", L"FOO", L"", L".dll", L"C:\\dir\\"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    EXPECT_TRUE(keys.MayHold(KeyOf(name).hash));
  }
  // The bucket of a pattern is its name part's, not its whole text's.
  int others = 0;
  for (int i = 0; i < 1000; ++i) {
    others += keys.MayHold(KeyOf((L"other" + std::to_wstring(i) + L".dll").c_str()).hash);
  }
  EXPECT_LT(others, 10) << "four keys in 16,384 buckets leave nearly every other name out";
  keys.Clear();
  EXPECT_FALSE(keys.MayHold(KeyOf(L"menushell").hash));
}

// Every kind of list and of spelling, decided with the filter built for the
// settings and with it built for other settings (the questions alone): the
// same outcome, report flag, path and key.
TEST(ListedKeys, DecisionsWithTheFilterAreTheQuestionsDecisions) {
  ProtectionSettings s{ProtectionSettings::NoSources{}};
  s.blockedNames = {L"menushell", L"inionly"};
  s.blockedVersionPatterns = {L"unversioned*"};
  s.reportOnlyNames = {L"watched"};
  s.systemDllNames = {L"shcore", L"winhttp"};
  s.systemDirectory = L"C:\\Windows\\system32";
  s.systemDirectoryAnsi = "C:\\Windows\\system32";
  static const ProtectionSettings other{ProtectionSettings::NoSources{}};
  const wchar_t* const names[] = {
      L"C:\\x\\MenuShell.DLL", L"inionly.dll.", L"C:\\missing\\Unversioned.dll",
      L"D:\\Watched.DLL",      L"shcore",       L"D:/app/WinHttp.dll ",
      L"rasadhlp.dll",         L"ordinary.dll", L"C:\\menushell\\other.dll",
      L"menushell.dll.bak",    L"",             L"MENUSH~1.DLL",
      L"C:\\x\\",              L"loadtarget.dll",
  };
  // Every key some question answers for, rasadhlp.dll's (whose step only
  // its own process takes) among them.
  PrepareListedKeys(s);
  for (const wchar_t* name : {L"menushell", L"inionly", L"unversioned", L"watched", L"shcore",
                              L"winhttp", L"RasAdHlp.DLL"}) {
    EXPECT_FALSE(UnlistedKey(s, KeyOf(name))) << testing::PrintToString(std::wstring(name));
  }
  for (bool attached : {true, false}) {
    processAttached.store(attached);
    for (const wchar_t* name : names) {
      SCOPED_TRACE(testing::PrintToString(std::wstring(name)) + (attached ? "" : ", detached"));
      PrepareListedKeys(other);
      WideDecision asked;
      const LoadOutcome askedOutcome = DecideWide(s, name, true, asked);
      const std::string ansi = Ansi(name);
      AnsiDecision askedA(ansi.c_str());
      const LoadOutcome askedOutcomeA = DecideAnsi(s, ansi.c_str(), askedA);

      PrepareListedKeys(s);
      WideDecision filtered;
      EXPECT_EQ(DecideWide(s, name, true, filtered), askedOutcome);
      EXPECT_EQ(filtered.reportOnly, asked.reportOnly);
      if (askedOutcome == LoadOutcome::redirect) {
        EXPECT_EQ(std::wstring(filtered.path), std::wstring(asked.path));
      }
      AnsiDecision filteredA(ansi.c_str());
      EXPECT_EQ(DecideAnsi(s, ansi.c_str(), filteredA), askedOutcomeA) << "ANSI form";
      EXPECT_EQ(filteredA.reportOnly, askedA.reportOnly) << "ANSI form";
      if (askedOutcomeA == LoadOutcome::redirect) {
        EXPECT_EQ(std::string(filteredA.path), std::string(askedA.path)) << "ANSI form";
      }
      // A key found is the request's, whichever way the answer came; the
      // filter finds one for an unlisted name even while detached, which
      // only marks the request as passed on.
      if (asked.key.units != nullptr) {
        EXPECT_EQ(filtered.key.units, asked.key.units);
        EXPECT_EQ(filtered.key.length, asked.key.length);
        EXPECT_EQ(filtered.key.hash, asked.key.hash);
      }
    }
  }
  processAttached.store(false);
  PrepareListedKeys(other);
}

}  // namespace
