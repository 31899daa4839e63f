// A plug-in for the host's end-to-end cases. Its onTamskTerm appends
// "<own file base name>:<argument>" as a line to the file that
// QORN_PLUGIN_LOG names, so that one build copied under several names shows
// which copy was called, in which order and with what.
#include <windows.h>

#include <cstdint>
#include <string>

extern "C" __declspec(dllexport) void onTamskTerm(void* argument) {
  wchar_t log[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"QORN_PLUGIN_LOG", log, MAX_PATH) == 0) return;
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&onTamskTerm), &self);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring name(path);
  name = name.substr(name.find_last_of(L'\\') + 1);
  name = name.substr(0, name.find(L'.'));
  std::string line;
  for (wchar_t c : name) line.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  line += ":" + std::to_string(reinterpret_cast<std::uintptr_t>(argument)) + "\n";
  HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}
