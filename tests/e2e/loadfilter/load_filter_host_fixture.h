#pragma once
// A folder with the load-filter host and qorn.dll in it, test DLLs copied in
// under the names a case needs, and the suite's registry tree wiped around
// each case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

// The eight entry points as the host names them (tests/hosts/loadfilter_host.cpp).
inline const char* const kEntryPoints[] = {"k32a", "k32w", "k32exa", "k32exw",
                                           "kba",  "kbw",  "kbexa",  "kbexw"};

class LoadFilterHost : public SuiteRegistryTest {
 protected:
  void SetUp() override;

  // Copies a DLL of the build (lf_no_version.dll unless told) to dir()/relative.
  std::wstring PlaceDll(const std::wstring& relative,
                        const std::wstring& source = L"lf_no_version.dll");
  // Writes qorn.ini into dir() and points "qornpath" at it.
  void WriteIni(const std::string& text);

  // Starts the host as dir()/exeName with `arguments` after the quoted path;
  // qorn.dll is loaded first, then `actions` run, unless the actions hold
  // "loadqorn" themselves, where the module is to come later.
  HostResult Run(const std::string& actions, const std::wstring& exeName = L"lfhost.exe",
                 const std::wstring& arguments = L"", const std::wstring& workingDirectory = L"");

  const std::wstring& dir() const { return dir_.path(); }
  // Later runs collect the host's debugger-channel strings (as a debuggee).
  void CollectDebugStrings() { collectDebugStrings_ = true; }
  std::string DirA() const { return Utf8(dir_.path()); }

 private:
  TempDir dir_;
  bool collectDebugStrings_ = false;
};

// "ok <path>" with the path lower-cased (module paths come back in the case
// the loader chose), anything else unchanged.
std::string Folded(const std::string& line);
std::vector<std::string> FoldedLines(const HostResult& run, const std::string& prefix);
std::string Lower(std::string text);
std::string SystemDirectoryA();
