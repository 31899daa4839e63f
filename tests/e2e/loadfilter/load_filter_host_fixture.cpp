/*
 * Sets up a folder per test, runs the host program in it and hands back the printed lines for
 * comparison. Tests place DLLs, the ini file and registry values first, since each Run starts a
 * new process that sees only what is there by then. Folding then removes case differences from
 * successful paths.
 */
#include "load_filter_host_fixture.h"

#include <windows.h>

#include <fstream>

std::string Lower(std::string text) {
  for (char& c : text) {
    // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Folded(const std::string& line) {
  // Searching back from position 0 tests the prefix alone; "null 1260" comes back untouched.
  return line.rfind("ok ", 0) == 0 ? Lower(line) : line;
}

std::vector<std::string> FoldedLines(const HostResult& run, const std::string& prefix) {
  std::vector<std::string> lines = run.Lines(prefix);
  for (std::string& line : lines) line = Folded(line);
  return lines;
}

std::string SystemDirectoryA() {
  wchar_t path[MAX_PATH] = {};
  GetSystemDirectoryW(path, MAX_PATH);
  return Utf8(path);
}


void LoadFilterHost::SetUp() {
  SuiteRegistryTest::SetUp();
  PlaceHost(dir(), L"lfhost.exe", L"loadfilter_host.exe");
}

std::wstring LoadFilterHost::PlaceDll(const std::wstring& relative, const std::wstring& source) {
  const std::wstring target = dir_ / relative;
  MakeDirectories(target.substr(0, target.rfind(L'\\')));
  EXPECT_TRUE(CopyFileTo(BinFile(source), target)) << Utf8(target);
  return target;
}

void LoadFilterHost::WriteIni(const std::string& text) {
  ASSERT_TRUE(WriteFileBytes(dir_ / L"qorn.ini", text));
  ASSERT_TRUE(reg::SetString(reg::kPlugins, L"qornpath", dir()));
}

HostResult LoadFilterHost::Run(const std::string& actions, const std::wstring& exeName,
                               const std::wstring& arguments,
                               const std::wstring& workingDirectory) {
  const std::wstring exe = dir_ / exeName;
  // A name such as dovra.exe is copied on first use and reused by later runs.
  if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES) {
    PlaceHost(dir(), exeName, L"loadfilter_host.exe");
  }
  HostOptions options;
  options.collectDebugStrings = collectDebugStrings_;
  options.workingDirectory = workingDirectory;
  // The added bars make only a whole action match, even first or last in the list.
  const bool placesModule = ("|" + actions + "|").find("|loadqorn|") != std::string::npos;
  std::wstring wideActions = placesModule ? L"" : L"loadqorn|";
  for (char c : actions) wideActions.push_back(static_cast<unsigned char>(c));
  HostResult run = RunHost(exe, Quoted(exe) + arguments, WithActions(wideActions, options));
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timedOut);
  // Also holds when the actions place loadqorn themselves.
  EXPECT_EQ(run.Line("loadqorn: "), "ok");
  return run;
}
