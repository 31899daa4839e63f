/*
 * Runs the same list of requests in two host processes, one with qorn.dll loaded and one without,
 * and compares the answers line by line. Check() builds the action list, Calls() runs it and
 * returns the "call: " lines, and each line is matched by its position to the entry point and
 * request that produced it.
 */
#include "hostile_fixture.h"

#include <windows.h>

#include <gtest/gtest.h>

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    // Bytes outside A-Z stay as they are, so UTF-8 sequences survive.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string SystemDirectoryLower() {
  wchar_t path[MAX_PATH] = {};
  GetSystemDirectoryW(path, MAX_PATH);
  return LowerAscii(Utf8(path));
}

void HostileHost::SetUp() {
  SuiteRegistryTest::SetUp();
  exe = PlaceHost(dir(), L"hostile.exe", L"hostile_host.exe");
}

std::wstring HostileHost::PlaceDll(const std::wstring& fileName, const std::wstring& source) {
  const std::wstring path = dir_ / fileName;
  EXPECT_TRUE(CopyFileTo(BinFile(source), path));
  return path;
}

void HostileHost::WriteIni(const std::string& text) {
  ASSERT_TRUE(WriteFileBytes(dir_ / L"qorn.ini", text));
  // Points the module's settings path at this folder, where the ini file was just written.
  ASSERT_TRUE(reg::SetString(reg::kPlugins, L"qornpath", dir()));
}

std::vector<std::string> HostileHost::Calls(const std::wstring& actions, bool withModule,
                                            DWORD timeoutMs) {
  HostOptions options = WithActions((withModule ? L"loadqorn|" : L"") + actions);
  options.collectDebugStrings = false;
  options.timeoutMs = timeoutMs;
  const HostResult run = RunHost(exe, Quoted(exe), options);
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  if (withModule) {
    EXPECT_EQ(run.Line("loadqorn: "), "ok");
  }
  return run.Lines("call: ");
}

void HostileHost::Check(const std::vector<HostileRequest>& requests) {
  std::wstring actions;
  for (const wchar_t* entry : kHostileEntries) {
    for (const HostileRequest& r : requests) {
      actions += (r.generated ? L"long," : L"call,") + std::wstring(entry) + L"," + r.name + L"|";
    }
  }
  const std::vector<std::string> filtered = Calls(actions, true, timeoutMs);
  const std::vector<std::string> system = Calls(actions, false);
  const size_t total = requests.size() * std::size(kHostileEntries);
  // Asserted before any indexing: a lost or extra line would shift each later answer onto the
  // wrong request.
  ASSERT_EQ(filtered.size(), total);
  ASSERT_EQ(system.size(), total);
  const std::string systemCopy = "ok " + SystemDirectoryLower() + "\\";
  size_t i = 0;
  for (const wchar_t* entry : kHostileEntries) {
    const bool ansi = std::wstring(entry).back() == L'a';
    for (const HostileRequest& r : requests) {
      SCOPED_TRACE(r.why + " via " + Utf8(entry));
      const std::string& got = filtered[i];
      switch (ansi ? r.ansiAnswer : r.answer) {
        // Both kinds of refusal look the same from the host, so they share one check.
        case Answer::refused:
        case Answer::refusedAfterVersionRead:
          EXPECT_EQ(got, "null 1260");
          break;
        case Answer::systemCopy:
          // The prefix ends in a backslash, so a folder whose name merely begins like the system
          // directory doesn't match.
          EXPECT_EQ(LowerAscii(got).rfind(systemCopy, 0), 0u) << got;
          break;
        case Answer::system:
          EXPECT_EQ(got, system[i]);
          break;
      }
      ++i;
    }
  }
}
