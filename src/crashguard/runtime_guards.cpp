// The exception-filter and WER-registration guards, and the two exports that
// switch the exception-filter lock.
#include "crashguard/runtime_guards.h"

#include "frame/exports.h"
#include "frame/interceptions.h"

namespace {

bool Flag(const std::atomic<bool>& flag) { return flag.load(std::memory_order_relaxed); }

}  // namespace

// Swallowed calls answer as the system does after success and leave the
// thread's last-error value alone, so the caller sees no failure.
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI
RuntimeProtectSetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  if (Flag(processAttached) && Flag(exceptionFilterLocked) && !Flag(exceptionFilterRemoved)) {
    return nullptr;
  }
  return realSetUnhandledExceptionFilter(filter);
}

// The module's own registration comes through here too, before
// werHandlerRegistered is set, so it reaches the system.
HRESULT WINAPI RuntimeProtectWerRegisterRuntimeExceptionModule(PCWSTR callbackDll, PVOID context) {
  if (Flag(processAttached) && Flag(werHandlerRegistered)) return S_OK;
  return realWerRegisterRuntimeExceptionModule(callbackDll, context);
}

// Locks whatever filter is in force; installs none itself.
extern "C" void _qorn_RuntimeProtect(void) {
  exceptionFilterLocked.store(true, std::memory_order_relaxed);
}

// Returns the lock as it was; a caller that got true restores it with
// _qorn_RuntimeProtect.
extern "C" bool _qorn_SuspendRuntimeProtect(void) {
  return exceptionFilterLocked.exchange(false, std::memory_order_relaxed);
}
