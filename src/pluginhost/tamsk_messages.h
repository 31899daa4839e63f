#pragma once
// The host's debugger-channel texts. Each is sent as one string and ends with
// a blank, CR and LF, which tools watching the channel rely on.
#include <string>
#include <string_view>

inline constexpr wchar_t kMsgNotSorvane[] = L"Tamsk not sorvane \r\n";
inline constexpr wchar_t kMsgNotEnable[] = L"Tamsk not enable \r\n";
inline constexpr wchar_t kMsgNotPersonal[] = L"Tamsk not personal \r\n";
inline constexpr wchar_t kMsgExistInstance[] = L"Tamsk exist instance \r\n";
inline constexpr wchar_t kMsgExistCrashFlag[] = L"Tamsk exist crash flag \r\n";
inline constexpr wchar_t kMsgNotExistCrashFlag[] = L"Tamsk not exist crash flag \r\n";
inline constexpr wchar_t kMsgWriteCrashFlagFail[] = L"Tamsk write crash flag fail \r\n";

// "Tamsk load <path> ok \r\n" or "... fail \r\n".
std::wstring PluginLoadMessage(std::wstring_view path, bool loaded);
// "Tamsk checksum error <path> \r\n"
std::wstring ChecksumErrorMessage(std::wstring_view path);
