#include "role/role_patterns.h"

#include <array>

namespace {

// The suite's switches, each with its one trailing blank.
constexpr std::array<std::wstring_view, 5> kSwitches = {
    L"/sorvane ", L"/cartu ", L"/dovra ", L"/pelno ", L"/pagro "};

// Application executables: at the end of a quoted path, or anywhere together
// with "recover".
constexpr std::array<std::wstring_view, 4> kApplications = {
    L"dovra.exe", L"pelno.exe", L"cartu.exe", L"pagro.exe"};
constexpr std::array<std::wstring_view, 4> kQuotedApplications = {
    L"dovra.exe\"", L"pelno.exe\"", L"cartu.exe\"", L"pagro.exe\""};

// Tools recognised only when the command line ends with their quoted path.
constexpr std::array<std::wstring_view, 5> kQuotedTools = {
    L"haldrin.exe\"", L"mercotl.exe\"", L"zendrup.exe\"", L"zendrup64.exe\"", L"quillon.exe\""};

}  // namespace

bool Contains(std::wstring_view text, std::wstring_view pattern) noexcept {
  return text.find(pattern) != std::wstring_view::npos;
}

bool EndsWith(std::wstring_view text, std::wstring_view pattern) noexcept {
  return text.size() >= pattern.size() &&
         text.substr(text.size() - pattern.size()) == pattern;
}

bool IsCommonCommandLine(std::wstring_view commandLine) noexcept {
  for (std::wstring_view pattern : kSwitches) {
    if (Contains(commandLine, pattern)) return true;
  }
  for (std::wstring_view pattern : kQuotedApplications) {
    if (Contains(commandLine, pattern)) return true;
  }
  for (std::wstring_view application : kApplications) {
    if (Contains(commandLine, application) && Contains(commandLine, L"recover")) return true;
  }
  for (std::wstring_view pattern : kQuotedTools) {
    if (EndsWith(commandLine, pattern)) return true;
  }
  return false;
}

bool IsWordProcessorPath(std::wstring_view executablePath) noexcept {
  return Contains(executablePath, L"dovra.exe");
}

bool HasSorvaneSwitch(std::wstring_view commandLine) noexcept {
  return Contains(commandLine, L"/sorvane ");
}
