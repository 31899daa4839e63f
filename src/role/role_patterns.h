#pragma once
// The process-role tests as functions of the command line and executable path.
// Exact, case-sensitive UTF-16 comparisons; no platform header.
#include <string_view>

bool Contains(std::wstring_view text, std::wstring_view pattern) noexcept;
bool EndsWith(std::wstring_view text, std::wstring_view pattern) noexcept;

// True for one of the suite's application or tool processes.
bool IsCommonCommandLine(std::wstring_view commandLine) noexcept;

// The word processor's executable name, looked for anywhere in its path.
bool IsWordProcessorPath(std::wstring_view executablePath) noexcept;
// The switch that puts the word processor in plug-in host mode, blank included.
bool HasSorvaneSwitch(std::wstring_view commandLine) noexcept;
