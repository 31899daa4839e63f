#pragma once
// Registration of the suite's WER runtime-exception module for this process.
#include <string>

// Registers the suite's module once through the registration entry point and
// records the result code under the crash-dump tool's key.
void RegisterSuiteWerModule();
// The suite folder + "\werhandler.dll"; empty when no suite folder is found.
std::wstring GetWerHandlerPath();

inline constexpr wchar_t kWerResultKey[] =
    L"Software\\Dravelin\\Tolvane\\6.0\\Common\\zendrup\\reginfo";
inline constexpr wchar_t kWerResultValue[] = L"WerRet";
