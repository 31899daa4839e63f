#pragma once
// The four loader entry forms the load filter's benchmarks call, and the DLL
// they ask for: one of the program's own folder, loaded already.
#include <windows.h>

using LoadAFn = HMODULE(WINAPI*)(LPCSTR);
using LoadWFn = HMODULE(WINAPI*)(LPCWSTR);
using LoadExAFn = HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD);
using LoadExWFn = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);

inline constexpr wchar_t kTarget[] = L"loadtarget.dll";
inline constexpr char kTargetA[] = "loadtarget.dll";
