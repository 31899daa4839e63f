#pragma once
// A folder with the hostile-input host and qorn.dll in it, the suite's
// registry tree wiped around each case, and the means to compare what a
// request gives with qorn.dll loaded against what the system alone gives.
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

inline const wchar_t* const kHostileEntries[] = {L"k32a", L"k32w", L"k32exa", L"k32exw",
                                                 L"kba",  L"kbw",  L"kbexa",  L"kbexw"};

enum class Answer {
  refused,     // "null 1260": no system call, the policy block's error code
  refusedAfterVersionRead,  // the same, decided by a version read
  systemCopy,  // loaded from the system directory
  system,      // exactly what the host without qorn.dll gets
};

struct HostileRequest {
  std::string why;
  // The action after its entry: "call,ENTRY," + this, or "long,ENTRY," + this
  // when `generated`.
  std::wstring name;
  Answer answer;
  Answer ansiAnswer;  // for the A entries, which see the name in the ANSI code page
  bool generated = false;
};

class HostileHost : public SuiteRegistryTest {
 protected:
  void SetUp() override;
  // Copies a DLL of the build into the case's folder.
  std::wstring PlaceDll(const std::wstring& fileName,
                        const std::wstring& source = L"lf_no_version.dll");
  void WriteIni(const std::string& text);
  // The "call: " lines of one run; `withModule` loads qorn.dll first.
  std::vector<std::string> Calls(const std::wstring& actions, bool withModule,
                                 DWORD timeoutMs = 60000);
  // Every request through every entry point, checked against its answer.
  void Check(const std::vector<HostileRequest>& requests);
  // Start-up of a host with qorn.dll may take this long, never longer.
  DWORD timeoutMs = 60000;

  std::wstring dir() const { return dir_.path(); }
  std::wstring exe;

 private:
  TempDir dir_;
};

std::string SystemDirectoryLower();
std::string LowerAscii(std::string text);
