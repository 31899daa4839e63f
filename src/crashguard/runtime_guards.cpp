// Placeholder pass-through guards and exports until the crash guard lands.
#include "crashguard/runtime_guards.h"

#include "frame/exports.h"
#include "frame/interceptions.h"

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI
RuntimeProtectSetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  return realSetUnhandledExceptionFilter(filter);
}

HRESULT WINAPI RuntimeProtectWerRegisterRuntimeExceptionModule(PCWSTR callbackDll, PVOID context) {
  return realWerRegisterRuntimeExceptionModule(callbackDll, context);
}

extern "C" void _qorn_RuntimeProtect(void) {}
extern "C" bool _qorn_SuspendRuntimeProtect(void) { return false; }
extern "C" void _qorn_RegisterWERHandler(void) {}
extern "C" void _qorn_UnRegisterWERHandler(void) {}
