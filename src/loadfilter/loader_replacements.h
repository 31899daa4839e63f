#pragma once
// The eight loader replacements: four forms, each instantiated for the
// kernel32 and the Kernelbase real-entry variable.
#include <windows.h>

#include "frame/interceptions.h"

template <LoadLibraryAFn* Real>
HMODULE WINAPI DllFilterLoadLibraryA(LPCSTR fileName);
template <LoadLibraryWFn* Real>
HMODULE WINAPI DllFilterLoadLibraryW(LPCWSTR fileName);
template <LoadLibraryExAFn* Real>
HMODULE WINAPI DllFilterLoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);
template <LoadLibraryExWFn* Real>
HMODULE WINAPI DllFilterLoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);

// Defined and instantiated for the eight real-entry variables in loader_replacements.cpp.
extern template HMODULE WINAPI DllFilterLoadLibraryA<&realKernel32LoadLibraryA>(LPCSTR);
extern template HMODULE WINAPI DllFilterLoadLibraryA<&realKernelbaseLoadLibraryA>(LPCSTR);
extern template HMODULE WINAPI DllFilterLoadLibraryW<&realKernel32LoadLibraryW>(LPCWSTR);
extern template HMODULE WINAPI DllFilterLoadLibraryW<&realKernelbaseLoadLibraryW>(LPCWSTR);
extern template HMODULE WINAPI DllFilterLoadLibraryExA<&realKernel32LoadLibraryExA>(LPCSTR, HANDLE,
                                                                                   DWORD);
extern template HMODULE WINAPI DllFilterLoadLibraryExA<&realKernelbaseLoadLibraryExA>(LPCSTR, HANDLE,
                                                                                     DWORD);
extern template HMODULE WINAPI DllFilterLoadLibraryExW<&realKernel32LoadLibraryExW>(LPCWSTR, HANDLE,
                                                                                   DWORD);
extern template HMODULE WINAPI DllFilterLoadLibraryExW<&realKernelbaseLoadLibraryExW>(LPCWSTR,
                                                                                     HANDLE, DWORD);
