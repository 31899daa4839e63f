#include "pluginhost/plugin_host.h"

#include <windows.h>

#include "pluginhost/host_registry.h"
#include "pluginhost/plugin_loading.h"
#include "pluginhost/tamsk_keys.h"
#include "pluginhost/tamsk_messages.h"
#include "role/process_role.h"

namespace {

constexpr DWORD kSimplifiedChinese = 2052;

// Never closed: the mutex must outlive the attach and keep every other
// process of the session out until this one ends.
HANDLE instanceMutex = nullptr;

bool StoredIsSorvaneProcess() {
  static const bool sorvane = IsSorvaneProcess();
  return sorvane;
}

bool Refuse(const wchar_t* message) {
  OutputDebugStringW(message);
  return false;
}

bool RunGatesAndLoad() {
  if (!StoredIsSorvaneProcess()) return Refuse(kMsgNotSorvane);
  if (!RegDwordEquals(HKEY_CURRENT_USER, kTamskHostKey, L"enabletamsk", 1)) {
    return Refuse(kMsgNotEnable);
  }
  if (!RegDwordEquals(HKEY_CURRENT_USER, kTamskSuiteKey, L"DefaultLanguage", kSimplifiedChinese) ||
      !RegStringEqualsNoCase(HKEY_CURRENT_USER, kTamskSuiteKey, L"category", L"personal")) {
    return Refuse(kMsgNotPersonal);
  }
  instanceMutex = CreateMutexW(nullptr, TRUE, kTamskMutexName);
  if (instanceMutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    return Refuse(kMsgExistInstance);
  }
  if (RegDwordEquals(HKEY_CURRENT_USER, kTamskVolatileKey, L"crashflag", 1)) {
    // The last qualifying start never got its flag removed: a plug-in may
    // have brought it down, so none is loaded this time.
    SetCrashFlag();
    OutputDebugStringW(kMsgExistCrashFlag);
    RegSetDword(HKEY_CURRENT_USER, kTamskHostKey, L"enablefailflag", 1);
    return false;
  }
  OutputDebugStringW(kMsgNotExistCrashFlag);
  // Written before any plug-in code runs, so that a crash inside one is
  // remembered by the next start.
  if (!SetCrashFlag()) return Refuse(kMsgWriteCrashFlagFail);
  LoadPluginGroup(kTamskPluginGroup);
  return true;
}

}  // namespace

bool RunPluginHost() {
  // Runs inside DllMain: nothing may escape, and the module's load never
  // fails because of the host.
  try {
    return RunGatesAndLoad();
  } catch (...) {
    return false;
  }
}
