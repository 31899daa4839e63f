// The process-role tests against a plain re-reading of the role table: naive
// unit-by-unit matching, rows in table order. The input is a command line; a
// U+0000 unit in it also splits it into a text and a pattern for the two
// matching operations on their own.
#include "role/role_patterns.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace {

// Each role answer is computed a second time by the simplest matching possible and compared with
// the code under test. RefIsCommon walks kRoleTable and stops at the first row that holds, using
// RefContains and RefEndsWith, which compare units exactly, so case matters. An empty pattern
// matches any text, even an empty one. The same two helpers then check Contains and EndsWith
// directly on a text and a pattern cut from the input.
bool RefContains(std::wstring_view text, std::wstring_view pattern) {
  if (pattern.size() > text.size()) return false;
  for (std::size_t start = 0; start + pattern.size() <= text.size(); ++start) {
    std::size_t i = 0;
    while (i < pattern.size() && text[start + i] == pattern[i]) ++i;
    if (i == pattern.size()) return true;
  }
  return false;
}

bool RefEndsWith(std::wstring_view text, std::wstring_view pattern) {
  // Must come before the subtraction below, which would wrap for a pattern longer than the text.
  if (pattern.size() > text.size()) return false;
  std::size_t offset = text.size() - pattern.size();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (text[offset + i] != pattern[i]) return false;
  }
  return true;
}

enum class Test { kContains, kContainsBoth, kEndsWith };

struct Row {
  Test test;
  const wchar_t* pattern;
  // Read for kContainsBoth rows only. It is null in the others and must not reach RefContains
  // there, as building a view measures the string.
  const wchar_t* second;
};

// The role table, row by row.
const Row kRoleTable[] = {
    {Test::kContains, L"/sorvane ", nullptr},
    {Test::kContains, L"/cartu ", nullptr},
    {Test::kContains, L"/dovra ", nullptr},
    {Test::kContains, L"/pelno ", nullptr},
    {Test::kContains, L"/pagro ", nullptr},
    {Test::kContains, L"dovra.exe\"", nullptr},
    {Test::kContains, L"pelno.exe\"", nullptr},
    {Test::kContains, L"cartu.exe\"", nullptr},
    {Test::kContains, L"pagro.exe\"", nullptr},
    {Test::kContainsBoth, L"dovra.exe", L"recover"},
    {Test::kContainsBoth, L"pelno.exe", L"recover"},
    {Test::kContainsBoth, L"cartu.exe", L"recover"},
    {Test::kContainsBoth, L"pagro.exe", L"recover"},
    {Test::kEndsWith, L"haldrin.exe\"", nullptr},
    {Test::kEndsWith, L"mercotl.exe\"", nullptr},
    {Test::kEndsWith, L"zendrup.exe\"", nullptr},
    {Test::kEndsWith, L"zendrup64.exe\"", nullptr},
    {Test::kEndsWith, L"quillon.exe\"", nullptr},
};

bool RefIsCommon(std::wstring_view commandLine) {
  for (const Row& row : kRoleTable) {
    bool holds = false;
    switch (row.test) {
      case Test::kContains:
        holds = RefContains(commandLine, row.pattern);
        break;
      case Test::kContainsBoth:
        // The two may stand in either order: "recover dovra.exe" holds as well as "dovra.exe
        // /recover".
        holds = RefContains(commandLine, row.pattern) && RefContains(commandLine, row.second);
        break;
      case Test::kEndsWith:
        holds = RefEndsWith(commandLine, row.pattern);
        break;
    }
    if (holds) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring input = fuzz::WideUnits(data, size);

  FUZZ_EXPECT(IsCommonCommandLine(input) == RefIsCommon(input), input);
  // The blank is part of the pattern, so a command line that ends in "/sorvane" does not have the
  // switch.
  FUZZ_EXPECT(HasSorvaneSwitch(input) == RefContains(input, L"/sorvane "), input);
  FUZZ_EXPECT(IsWordProcessorPath(input) == RefContains(input, L"dovra.exe"), input);

  // Only the first zero unit splits; later ones stay in the pattern. At index 0 it gives an empty
  // text, and as the last unit an empty pattern.
  const std::size_t split = input.find(L'\0');
  if (split != std::wstring::npos) {
    const std::wstring_view text = std::wstring_view(input).substr(0, split);
    const std::wstring_view pattern = std::wstring_view(input).substr(split + 1);
    FUZZ_EXPECT(Contains(text, pattern) == RefContains(text, pattern), input);
    FUZZ_EXPECT(EndsWith(text, pattern) == RefEndsWith(text, pattern), input);
  }
  return 0;
}
