#pragma once
// Text out of the tool: UTF-16 to a console, UTF-8 to a file or pipe.
#include <windows.h>

#include <string>

void WriteText(DWORD stdHandle, const std::wstring& text);
inline void Out(const std::wstring& text) { WriteText(STD_OUTPUT_HANDLE, text); }
inline void Err(const std::wstring& text) { WriteText(STD_ERROR_HANDLE, text); }
