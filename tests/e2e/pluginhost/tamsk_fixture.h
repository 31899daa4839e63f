#pragma once
// A word-processor host in plug-in host mode, in a folder of its own, with
// the registry set so that the host's gates pass, and helpers to place
// plug-in files and register their records.
#include <cstdint>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

// Each from a constant only: see reg::KeyPath.
inline const std::wstring kTamskKey = reg::kPlugins + L"\\tamsk";
inline const std::wstring kTamskVolatile = reg::kPlugins + L"\\tamsk_volatile";
inline const std::wstring kGroupKey = reg::kPlugins + L"\\tamsk\\sorvanex";

class TamskTest : public SuiteRegistryTest {
 protected:
  // enabletamsk, DefaultLanguage and category as the host needs them.
  static void Qualify();

  // Copies a build file (a test plug-in by default) into the case's folder
  // under `fileName`; returns its path.
  std::wstring PlaceFile(const std::wstring& fileName,
                         const std::wstring& buildFile = L"pluginhost_term_plugin.dll");
  // Writes `bytes` into the case's folder; returns the path.
  std::wstring WriteBytes(const std::wstring& fileName, const std::string& bytes);

  // "pat" = the encoded record, under group\subkey.
  static void Register(const std::wstring& subkey, const std::wstring& path,
                       std::uint32_t checksum, const std::wstring& group = L"sorvanex");
  // The same with the file's real checksum.
  static void RegisterGood(const std::wstring& subkey, const std::wstring& path,
                           const std::wstring& group = L"sorvanex");

  // Starts the host (dovra.exe unless told) with the quoted path and `tail`.
  HostResult Start(const std::wstring& actions = L"loadqorn",
                   const std::wstring& tail = L" /sorvane ",
                   const std::wstring& exeName = L"dovra.exe");
  // Only the host's own debugger strings, in order.
  static std::vector<std::string> TamskMessages(const HostResult& run);
  // What the test plug-ins' onTamskTerm wrote.
  std::string TermLog() const;
  std::wstring TermLogPath() const { return dir / L"term.log"; }

  static std::string LoadOk(const std::wstring& path);
  static std::string LoadFail(const std::wstring& path);
  static std::string ChecksumError(const std::wstring& path);

  TempDir dir;
};
