/*
 * Converts NUL-terminated text between the ANSI code page and UTF-16 in two passes: the first call
 * measures, the second writes.
 */
#include "settings/utilities.h"

void ToWide(const char* text, std::wstring& out) {
  const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  // The count includes the NUL: 1 means empty input, 0 a failed call.
  if (units <= 1) {
    out.clear();
    return;
  }
  out.resize(static_cast<size_t>(units) - 1);
  // Writes the terminating NUL into the string's own terminator slot.
  MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), units);
}

void ToNarrow(const wchar_t* text, std::string& out) {
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) {
    out.clear();
    return;
  }
  out.resize(static_cast<size_t>(bytes) - 1);
  WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), bytes, nullptr, nullptr);
}
