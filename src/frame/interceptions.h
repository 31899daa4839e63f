#pragma once
// Process-wide flags, the ten real-entry variables of the diverted entry
// points and the interception table. After a committed attach a variable
// holds the trampoline through which a replacement reaches the real
// function's own code.
#include <windows.h>

#include <atomic>
#include <cstddef>

// Single flags with no ordering between them: relaxed atomics suffice.
extern std::atomic<bool> processAttached;
extern std::atomic<bool> exceptionFilterLocked;
extern std::atomic<bool> werHandlerRegistered;
// Set at once by the removal exports: a replacement still reached (its
// entry not taken back yet, another engine's jump over ours) passes every
// call on.
extern std::atomic<bool> loadFilterRemoved;
extern std::atomic<bool> exceptionFilterRemoved;

// The load filter decides: the module is attached to the process and its
// removal has not been asked for.
inline bool LoadFilterActive() noexcept {
  return processAttached.load(std::memory_order_relaxed) &&
         !loadFilterRemoved.load(std::memory_order_relaxed);
}

using LoadLibraryAFn = HMODULE(WINAPI*)(LPCSTR);
using LoadLibraryWFn = HMODULE(WINAPI*)(LPCWSTR);
using LoadLibraryExAFn = HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD);
using LoadLibraryExWFn = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);
using WerRegisterRuntimeExceptionModuleFn = HRESULT(WINAPI*)(PCWSTR, PVOID);
using SetUnhandledExceptionFilterFn =
    LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI*)(LPTOP_LEVEL_EXCEPTION_FILTER);
// ntdll's, as the loader and MapViewOfFile call it; the inheritance
// disposition is an enumeration of the size of a DWORD.
using NtMapViewOfSectionFn = LONG(NTAPI*)(HANDLE section, HANDLE process, PVOID* base,
                                          ULONG_PTR zeroBits, SIZE_T commitSize,
                                          PLARGE_INTEGER offset, PSIZE_T viewSize,
                                          DWORD inheritDisposition, ULONG allocationType,
                                          ULONG protection);

extern LoadLibraryAFn realKernel32LoadLibraryA;
extern LoadLibraryWFn realKernel32LoadLibraryW;
extern LoadLibraryExAFn realKernel32LoadLibraryExA;
extern LoadLibraryExWFn realKernel32LoadLibraryExW;
extern LoadLibraryAFn realKernelbaseLoadLibraryA;
extern LoadLibraryWFn realKernelbaseLoadLibraryW;
extern LoadLibraryExAFn realKernelbaseLoadLibraryExA;
extern LoadLibraryExWFn realKernelbaseLoadLibraryExW;
extern WerRegisterRuntimeExceptionModuleFn realWerRegisterRuntimeExceptionModule;
extern SetUnhandledExceptionFilterFn realSetUnhandledExceptionFilter;
extern NtMapViewOfSectionFn realNtMapViewOfSection;

// One diverted entry point: where it is looked up, the variable that holds
// it, and the body that replaces it.
struct InterceptionRow {
  const wchar_t* moduleName;  // for GetModuleHandleW
  const char* functionName;   // for GetProcAddress
  PVOID* variable;            // the row's real-entry variable
  PVOID replacement;
};

inline constexpr std::size_t kInterceptionCount = 11;
// Rows 1 to 8 (indexes 0 to 7) are the loader entry points, removed together.
inline constexpr std::size_t kLoaderRowCount = 8;
inline constexpr std::size_t kWerRegistrationRow = 8;  // row 9: never removed
inline constexpr std::size_t kExceptionFilterRow = 9;  // row 10
// Row 11: the image mapping, attached and removed with the loader entries.
inline constexpr std::size_t kImageMappingRow = 10;

// The table in row order: the order of resolution, attachment and removal.
const InterceptionRow& GetInterceptionRow(std::size_t index);

// Looks the row's entry point up without loading anything: null when the
// module is not loaded or does not export the function.
void ResolveInterception(const InterceptionRow& row);
// One attach transaction for the row, when runtime protection is on and the
// row was resolved. A refused attach leaves the real entry in the variable
// and is said once on the debugger channel.
void AttachInterception(const InterceptionRow& row);
// One detach transaction for the row; the library refuses, without effect,
// a row that is not attached. An attached row that cannot be taken back yet
// is said once on the debugger channel and tried again by the next call.
void DetachInterception(const InterceptionRow& row);

// The module's start-up: settings, then the ten rows in table order.
// `stepDone`, when given, is called after each step with its name, and with
// the row for a step that attaches one (a benchmark times the steps).
using StartUpStepDone = void (*)(const char* step, const InterceptionRow* row);
void RunModuleStartUp(StartUpStepDone stepDone = nullptr);

// Empty functions that _force_link_qorn calls, one in each unit that the
// module cannot work without.
void InterceptionTableLinkAnchor();
void ModuleStartUpLinkAnchor();
void RemovalExportsLinkAnchor();
