#include "crashguard/wer_registration.h"

#include <windows.h>

#include "crashguard/hresult_text.h"
#include "frame/exports.h"
#include "frame/interceptions.h"
#include "settings/utilities.h"

namespace {

constexpr wchar_t kWerModule[] = L"Kernel32.dll";
constexpr char kRegisterName[] = "WerRegisterRuntimeExceptionModule";
constexpr char kUnregisterName[] = "WerUnregisterRuntimeExceptionModule";
constexpr wchar_t kHandlerFile[] = L"werhandler.dll";

// Registration and unregistration take the same arguments.
using WerModuleFn = HRESULT(WINAPI*)(PCWSTR, PVOID);

// Looked up afresh at each call: the entry point, not the real-entry
// variable, so that the call passes the WER guard like any other caller's.
WerModuleFn FindWerFunction(const char* name) {
  const HMODULE module = GetModuleHandleW(kWerModule);
  if (!module) return nullptr;
  return reinterpret_cast<WerModuleFn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::wstring GetWerHandlerPath() {
  const std::wstring folder = GetSuiteDirectory();
  if (folder.empty()) return folder;
  return folder + L"\\" + kHandlerFile;
}

void RegisterSuiteWerModule() {
  const WerModuleFn registerModule = FindWerFunction(kRegisterName);
  if (!registerModule) return;
  const std::wstring path = GetWerHandlerPath();
  if (path.empty()) return;
  // werHandlerRegistered is still false here, so the guard lets this through.
  const HRESULT result = registerModule(path.c_str(), nullptr);
  WriteUserRegString(kWerResultKey, kWerResultValue,
                     HresultDecimalText(static_cast<std::int32_t>(result)).c_str());
}

// Test and set have no lock between them: two first calls at the same moment
// may both register, and the later result is the one recorded.
extern "C" void _qorn_RegisterWERHandler(void) {
  if (werHandlerRegistered.load(std::memory_order_relaxed)) return;
  RegisterSuiteWerModule();
  // Also after a failed or skipped registration: no retry, and the guard is on.
  werHandlerRegistered.store(true, std::memory_order_relaxed);
}

// Runs with or without an earlier registration and leaves the guard on.
extern "C" void _qorn_UnRegisterWERHandler(void) {
  const WerModuleFn unregisterModule = FindWerFunction(kUnregisterName);
  if (!unregisterModule) return;
  const std::wstring path = GetWerHandlerPath();
  if (path.empty()) return;
  unregisterModule(path.c_str(), nullptr);
}
