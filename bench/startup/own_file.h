// For the step hosts: the loader has opened the module's file before its
// start-up runs (the first open of a file costs a process more than any
// later one), so a host opens its own file once before it starts timing.
#pragma once
#include <windows.h>

inline void OpenOwnFileOnce() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const HANDLE file = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}
