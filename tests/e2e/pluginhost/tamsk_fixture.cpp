/*
 * Sets up and runs one plug-in host per case and turns its traces into strings a test can compare.
 * A case opens the gates with Qualify, places files in its own folder, registers them and then
 * calls Start, which reads what is in place at that moment. Two traces come back: the debugger
 * strings in the result, and a log file that the plug-ins write and TermLog reads. The message
 * builders must match the host's text to the last blank.
 */
#include "tamsk_fixture.h"

#include <windows.h>

#include "pluginhost/file_checksum.h"
#include "pluginhost/plugin_record.h"

void TamskTest::Qualify() {
  reg::SetDword(kTamskKey, L"enabletamsk", 1);
  reg::SetDword(reg::kCommon, L"DefaultLanguage", 2052);
  reg::SetString(reg::kCommon, L"category", L"personal");
}

std::wstring TamskTest::PlaceFile(const std::wstring& fileName, const std::wstring& buildFile) {
  const std::wstring path = dir / fileName;
  CopyFileTo(BinFile(buildFile), path);
  return path;
}

std::wstring TamskTest::WriteBytes(const std::wstring& fileName, const std::string& bytes) {
  const std::wstring path = dir / fileName;
  WriteFileBytes(path, bytes);
  return path;
}

void TamskTest::Register(const std::wstring& subkey, const std::wstring& path,
                         std::uint32_t checksum, const std::wstring& group) {
  const std::vector<unsigned char> stored = EncodePluginRecord(checksum, path);
  // A failed ASSERT leaves only this function; the calling test runs on with no record written, so
  // later failures may follow from this one.
  ASSERT_FALSE(stored.empty());
  ASSERT_TRUE(reg::SetRaw(kTamskKey + L"\\" + group + L"\\" + subkey, L"pat", REG_BINARY,
                          stored.data(), static_cast<DWORD>(stored.size())));
}

void TamskTest::RegisterGood(const std::wstring& subkey, const std::wstring& path,
                             const std::wstring& group) {
  const std::uint32_t checksum = FileChecksum(path);
  // A sum of 0 cannot make a good record: the host reports a checksum error even when file and
  // record both have 0.
  ASSERT_NE(checksum, 0u);
  Register(subkey, path, checksum, group);
}

HostResult TamskTest::Start(const std::wstring& actions, const std::wstring& tail,
                            const std::wstring& exeName) {
  const std::wstring exe = PlaceHost(dir.path(), exeName, L"pluginhost_host.exe");
  HostOptions options = WithActions(actions);
  // The host process hands its environment to the plug-ins it loads, so they write to the very
  // file TermLog opens.
  options.environment.emplace_back(L"QORN_PLUGIN_LOG", TermLogPath());
  HostResult run = RunHost(exe, Quoted(exe) + tail, options);
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timedOut);
  // Each Start expects this line, so `actions` has to include loadqorn.
  EXPECT_EQ(run.Line("loadqorn: "), "ok");
  return run;
}

std::vector<std::string> TamskTest::TamskMessages(const HostResult& run) {
  std::vector<std::string> messages;
  for (const std::string& text : run.debugStrings) {
    if (text.rfind("Tamsk", 0) == 0) messages.push_back(text);
  }
  return messages;
}

std::string TamskTest::TermLog() const {
  std::string text;
  HANDLE file = CreateFileW(TermLogPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // No file means no plug-in wrote anything, which cases expect as "" and not as an error.
  if (file == INVALID_HANDLE_VALUE) return text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

std::string TamskTest::LoadOk(const std::wstring& path) {
  return "Tamsk load " + Utf8(path) + " ok \r\n";
}
std::string TamskTest::LoadFail(const std::wstring& path) {
  return "Tamsk load " + Utf8(path) + " fail \r\n";
}
std::string TamskTest::ChecksumError(const std::wstring& path) {
  return "Tamsk checksum error " + Utf8(path) + " \r\n";
}
