// Requested names that foreign code could hand the loader: the longest the
// loader takes, lone surrogates, trailing dots and blanks (which the loader
// drops), the \\?\, \\.\ and UNC prefixes, forward slashes, names made of
// separators only. Each goes through all eight entry points of a host with
// qorn.dll and is checked against the filter's answer or, where the filter
// must not act, against what the same host gets without qorn.dll.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_fixture.h"

namespace {

using enum Answer;

class LoaderNames : public HostileHost {};

TEST_F(LoaderNames, NamesOfTheLongestLength) {
  // 32,767 units in all: "C:\" + a folder + the file.
  const std::wstring blockedUnits(32767 - 3 - 14, L'd');
  const std::wstring longEntry(32763, L'b');
  WriteIni(";extension\n" + std::string(longEntry.begin(), longEntry.end()) + "\n");
  Check({
      {"blocked file in a folder of 32,750 units", L"C:\\,32750,64,\\menushell.dll", refused,
       refused, true},
      {"protected file in a folder of 32,753 units", L"C:\\,32753,64,\\shcore.dll", systemCopy,
       systemCopy, true},
      {"ordinary file in a folder of 32,750 units", L"C:\\,32750,64,\\ordinarys.dll", system,
       system, true},
      {"base name of 32,763 units, listed in the INI file", L",32763,62,.dll", refused, refused,
       true},
      {"base name of 32,763 units, not listed", L",32763,61,.dll", system, system, true},
  });
}

TEST_F(LoaderNames, LoneSurrogates) {
  ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"Extension",
                             L"bad\xD800name;\xDC00lead"));
  const std::wstring d = dir();
  // The ANSI entries see the code page's stand-in character instead, which
  // names another file.
  Check({
      {"listed name with a lone high surrogate", d + L"\\Bad~D800Name.dll", refused, system},
      {"listed name led by a lone low surrogate", L"~DC00lead", refused, system},
      {"lone surrogate in the folder of a blocked file", L"C:\\~D800dir\\menushell.dll", refused,
       refused},
      {"ordinary name with a lone surrogate", d + L"\\plain~DBFF.dll", system, system},
      {"surrogate pair", d + L"\\plain~D83D~DE00.dll", system, system},
  });
}

TEST_F(LoaderNames, TrailingDotsAndBlanksTheLoaderDrops) {
  PlaceDll(L"menushell.dll");
  PlaceDll(L"shcore.dll");
  PlaceDll(L"plain.dll");
  const std::wstring d = dir();
  Check({
      {"blocked name with a trailing dot", d + L"\\menushell.dll.", refused, refused},
      {"blocked name with several trailing dots", d + L"\\MenuShell.DLL...", refused, refused},
      {"blocked name with dots and blanks", d + L"\\menushell.dll. .", refused, refused},
      {"blocked name with a trailing blank", d + L"\\menushell.dll ", refused, refused},
      {"blocked name without extension and a trailing blank", d + L"\\menushell ", refused,
       refused},
      {"protected name with a trailing dot", d + L"\\shcore.dll.", systemCopy, systemCopy},
      {"ordinary name with a trailing dot", d + L"\\plain.dll.", system, system},
      {"inner blank names another file", d + L"\\menushell .dll", system, system},
  });
}

TEST_F(LoaderNames, PrefixesSlashesAndSeparators) {
  PlaceDll(L"menushell.dll");
  PlaceDll(L"shcore.dll");
  PlaceDll(L"plain.dll");
  const std::wstring d = dir();
  std::wstring slashed = d;
  for (wchar_t& c : slashed) {
    if (c == L'\\') c = L'/';
  }
  Check({
      {"\\\\?\\ prefix, blocked", L"\\\\?\\" + d + L"\\menushell.dll", refused, refused},
      {"\\\\?\\ prefix, protected", L"\\\\?\\" + d + L"\\shcore.dll", systemCopy, systemCopy},
      {"\\\\?\\ prefix, ordinary", L"\\\\?\\" + d + L"\\plain.dll", system, system},
      {"\\\\.\\ prefix, blocked", L"\\\\.\\" + d + L"\\menushell.dll", refused, refused},
      {"UNC, blocked", L"\\\\qornnohost\\share\\menushell.dll", refused, refused},
      {"\\\\?\\UNC, blocked", L"\\\\?\\UNC\\qornnohost\\share\\menushell.dll", refused, refused},
      {"UNC, ordinary", L"\\\\qornnohost\\share\\plain.dll", system, system},
      {"forward slashes, blocked", slashed + L"/menushell.dll", refused, refused},
      {"forward slashes, protected", slashed + L"/shcore.dll", systemCopy, systemCopy},
      {"mixed separators, blocked", slashed + L"\\sub/..\\menushell.dll", refused, refused},
      {"one backslash", L"\\", system, system},
      {"one slash", L"/", system, system},
      {"separators only", L"\\/\\\\//", system, system},
      {"empty name", L"", system, system},
      {"dots only", L"...", system, system},
  });
}

}  // namespace
