// Placeholder pass-through bodies until the load filter lands.
#include "loadfilter/loader_replacements.h"

template <LoadLibraryAFn* Real>
HMODULE WINAPI DllFilterLoadLibraryA(LPCSTR fileName) {
  return (*Real)(fileName);
}
template <LoadLibraryWFn* Real>
HMODULE WINAPI DllFilterLoadLibraryW(LPCWSTR fileName) {
  return (*Real)(fileName);
}
template <LoadLibraryExAFn* Real>
HMODULE WINAPI DllFilterLoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
  return (*Real)(fileName, file, flags);
}
template <LoadLibraryExWFn* Real>
HMODULE WINAPI DllFilterLoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  return (*Real)(fileName, file, flags);
}

template HMODULE WINAPI DllFilterLoadLibraryA<&realKernel32LoadLibraryA>(LPCSTR);
template HMODULE WINAPI DllFilterLoadLibraryA<&realKernelbaseLoadLibraryA>(LPCSTR);
template HMODULE WINAPI DllFilterLoadLibraryW<&realKernel32LoadLibraryW>(LPCWSTR);
template HMODULE WINAPI DllFilterLoadLibraryW<&realKernelbaseLoadLibraryW>(LPCWSTR);
template HMODULE WINAPI DllFilterLoadLibraryExA<&realKernel32LoadLibraryExA>(LPCSTR, HANDLE, DWORD);
template HMODULE WINAPI DllFilterLoadLibraryExA<&realKernelbaseLoadLibraryExA>(LPCSTR, HANDLE,
                                                                              DWORD);
template HMODULE WINAPI DllFilterLoadLibraryExW<&realKernel32LoadLibraryExW>(LPCWSTR, HANDLE, DWORD);
template HMODULE WINAPI DllFilterLoadLibraryExW<&realKernelbaseLoadLibraryExW>(LPCWSTR, HANDLE,
                                                                              DWORD);
