#pragma once
// Process-wide flags and the ten real-entry variables of the diverted entry
// points. After a committed attach a variable holds the trampoline through
// which a replacement reaches the real function's own code.
#include <windows.h>

#include <atomic>

// Single flags with no ordering between them: relaxed atomics suffice.
extern std::atomic<bool> processAttached;
extern std::atomic<bool> exceptionFilterLocked;
extern std::atomic<bool> werHandlerRegistered;

using LoadLibraryAFn = HMODULE(WINAPI*)(LPCSTR);
using LoadLibraryWFn = HMODULE(WINAPI*)(LPCWSTR);
using LoadLibraryExAFn = HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD);
using LoadLibraryExWFn = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);
using WerRegisterRuntimeExceptionModuleFn = HRESULT(WINAPI*)(PCWSTR, PVOID);
using SetUnhandledExceptionFilterFn =
    LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI*)(LPTOP_LEVEL_EXCEPTION_FILTER);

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
