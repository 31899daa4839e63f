/*
 * Holds the state the diverted entry points share and the table that drives their interception.
 * Each row ties a module and function name to a real-entry variable and a replacement body.
 * Resolving fills the variable, attaching turns it into the way back to the original code, and the
 * replacement calls through it.
 */
#include "frame/interceptions.h"

#include "crashguard/runtime_guards.h"
#include "loadfilter/image_view_filter.h"
#include "loadfilter/loader_replacements.h"

// Constant-initialised, like the pointers below, so start-up run from another unit's static
// initialiser cannot have its results overwritten later.
std::atomic<bool> processAttached{false};
std::atomic<bool> exceptionFilterLocked{false};
// Set only after the registration attempt, even a failed one; set earlier, the guard would swallow
// the module's own registration.
std::atomic<bool> werHandlerRegistered{false};

// Null until resolved, and attaching skips a row whose variable is still null. The kernel32 and
// Kernelbase entries are diverted separately, so each needs its own way back.
LoadLibraryAFn realKernel32LoadLibraryA = nullptr;
LoadLibraryWFn realKernel32LoadLibraryW = nullptr;
LoadLibraryExAFn realKernel32LoadLibraryExA = nullptr;
LoadLibraryExWFn realKernel32LoadLibraryExW = nullptr;
LoadLibraryAFn realKernelbaseLoadLibraryA = nullptr;
LoadLibraryWFn realKernelbaseLoadLibraryW = nullptr;
LoadLibraryExAFn realKernelbaseLoadLibraryExA = nullptr;
LoadLibraryExWFn realKernelbaseLoadLibraryExW = nullptr;
WerRegisterRuntimeExceptionModuleFn realWerRegisterRuntimeExceptionModule = nullptr;
SetUnhandledExceptionFilterFn realSetUnhandledExceptionFilter = nullptr;
NtMapViewOfSectionFn realNtMapViewOfSection = nullptr;

namespace {

template <typename Fn>
PVOID* Variable(Fn* variable) {
  return reinterpret_cast<PVOID*>(variable);
}

template <typename Fn>
PVOID Body(Fn body) {
  return reinterpret_cast<PVOID>(body);
}

}  // namespace

// A row inserted before index 8 would shift the WER, exception-filter and image-mapping rows away
// from their fixed index constants.
const InterceptionRow& GetInterceptionRow(std::size_t index) {
  // Built on first use, so that start-up never runs ahead of it whatever the
  // order of static initialisation between units.
  static const InterceptionRow table[kInterceptionCount] = {
      {L"kernel32.dll", "LoadLibraryA", Variable(&realKernel32LoadLibraryA),
       Body(&DllFilterLoadLibraryA<&realKernel32LoadLibraryA>)},
      {L"kernel32.dll", "LoadLibraryW", Variable(&realKernel32LoadLibraryW),
       Body(&DllFilterLoadLibraryW<&realKernel32LoadLibraryW>)},
      {L"kernel32.dll", "LoadLibraryExA", Variable(&realKernel32LoadLibraryExA),
       Body(&DllFilterLoadLibraryExA<&realKernel32LoadLibraryExA>)},
      {L"kernel32.dll", "LoadLibraryExW", Variable(&realKernel32LoadLibraryExW),
       Body(&DllFilterLoadLibraryExW<&realKernel32LoadLibraryExW>)},
      {L"Kernelbase.dll", "LoadLibraryA", Variable(&realKernelbaseLoadLibraryA),
       Body(&DllFilterLoadLibraryA<&realKernelbaseLoadLibraryA>)},
      {L"Kernelbase.dll", "LoadLibraryW", Variable(&realKernelbaseLoadLibraryW),
       Body(&DllFilterLoadLibraryW<&realKernelbaseLoadLibraryW>)},
      {L"Kernelbase.dll", "LoadLibraryExA", Variable(&realKernelbaseLoadLibraryExA),
       Body(&DllFilterLoadLibraryExA<&realKernelbaseLoadLibraryExA>)},
      {L"Kernelbase.dll", "LoadLibraryExW", Variable(&realKernelbaseLoadLibraryExW),
       Body(&DllFilterLoadLibraryExW<&realKernelbaseLoadLibraryExW>)},
      {L"kernel32.dll", "WerRegisterRuntimeExceptionModule",
       Variable(&realWerRegisterRuntimeExceptionModule),
       Body(&RuntimeProtectWerRegisterRuntimeExceptionModule)},
      {L"kernel32.dll", "SetUnhandledExceptionFilter", Variable(&realSetUnhandledExceptionFilter),
       Body(&RuntimeProtectSetUnhandledExceptionFilter)},
      {L"ntdll.dll", "NtMapViewOfSection", Variable(&realNtMapViewOfSection),
       Body(&ImageFilterNtMapViewOfSection)},
  };
  // The index is not checked: it must be below kInterceptionCount, so 0 to 10.
  return table[index];
}

void InterceptionTableLinkAnchor() {}
