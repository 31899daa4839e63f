/*
 * Locates the suite's folder: the process's own directory if lorvin.dll is there, else tolvane6
 * under an install root, the user's registry before the machine's. Each candidate must exist on
 * disk. GetSuiteDirectory keeps the first answer, even an empty one, until the process ends.
 */
#include <cstring>

#include "settings/utilities.h"

namespace {

constexpr DWORD kModulePathUnits = MAX_PATH;
constexpr wchar_t kInstallKey[] = L"SOFTWARE\\Dravelin\\Tolvane\\6.0\\Common";

std::wstring processDirectoryCache;

bool PathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

std::wstring GetProcessDirectory() {
  // Empty also means "not yet known", so a failed lookup is tried again on the next call.
  if (!processDirectoryCache.empty()) return processDirectoryCache;
  wchar_t buffer[kModulePathUnits];
  std::memset(buffer, 0, sizeof buffer);
  GetModuleFileNameW(nullptr, buffer, kModulePathUnits);
  std::wstring path(buffer);
  const size_t slash = path.rfind(L'\\');
  if (slash != std::wstring::npos) path.resize(slash);
  processDirectoryCache = path;
  return path;
}

std::wstring ReadInstallRoot(HKEY root) {
  std::wstring installRoot = ReadRegString(root, kInstallKey, L"InstallRoot", false);
  if (!installRoot.empty() && PathExists(installRoot)) return installRoot;
  const std::wstring version = ReadRegString(root, kInstallKey, L"Version", false);
  // Without a version, an empty or nonexistent root goes back as it is; the caller checks the
  // folder under it.
  if (version.empty()) return installRoot;
  return GetProcessDirectory() + L"\\" + version;
}

std::wstring FindSuiteDirectory() {
  const std::wstring processDirectory = GetProcessDirectory();
  if (PathExists(processDirectory + L"\\lorvin.dll")) return processDirectory;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    const std::wstring installRoot = ReadInstallRoot(root);
    // An empty root would make the candidate "\tolvane6", in the root of the current drive.
    if (installRoot.empty()) continue;
    std::wstring candidate = installRoot + L"\\tolvane6";
    if (PathExists(candidate)) return candidate;
  }
  return std::wstring();
}

std::wstring GetSuiteDirectory() {
  // Thread-safe once-only initialisation: concurrent first callers wait.
  static const std::wstring suiteDirectory = FindSuiteDirectory();
  return suiteDirectory;
}
