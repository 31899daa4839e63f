/*
 * Sends wide text to a standard handle, letting GetConsoleMode decide between a direct UTF-16
 * console write and a conversion to UTF-8 bytes.
 */
#include "common/console_text.h"

#include <windows.h>

namespace {

void WriteText(DWORD stdHandle, const std::wstring& text) {
  HANDLE handle = GetStdHandle(stdHandle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  DWORD written = 0;
  // GetConsoleMode fails for a file or a pipe, so its success is the test for a real console.
  if (GetConsoleMode(handle, &mode)) {
    WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  // This call only measures; the explicit length keeps a terminating null out.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return;
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), bytes,
                      nullptr, nullptr);
  WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

}  // namespace

void Out(const std::wstring& text) { WriteText(STD_OUTPUT_HANDLE, text); }
void Err(const std::wstring& text) { WriteText(STD_ERROR_HANDLE, text); }
