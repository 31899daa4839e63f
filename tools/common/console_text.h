#pragma once
// Text to the console as UTF-16, or as UTF-8 when the output is redirected
// (a file or a pipe), so that names outside the ANSI code page survive.
#include <string>

void Out(const std::wstring& text);
void Err(const std::wstring& text);
