// A DLL that asks for a library while the process ends: at its process
// detach it loads the name in QORN_DETACH_LOAD and appends "loaded" or
// "null" to the file named in QORN_DETACH_LOG. Whether qorn.dll has already
// been detached then depends on which of the two was initialised first.
#include <windows.h>

namespace {

void Append(const wchar_t* logPath, const char* text) {
  HANDLE file = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(lstrlenA(text)), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_DETACH) return TRUE;
  wchar_t name[MAX_PATH] = {};
  wchar_t logPath[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"QORN_DETACH_LOAD", name, MAX_PATH) == 0) return TRUE;
  if (GetEnvironmentVariableW(L"QORN_DETACH_LOG", logPath, MAX_PATH) == 0) return TRUE;
  Append(logPath, LoadLibraryW(name) ? "loaded\n" : "null\n");
  return TRUE;
}
