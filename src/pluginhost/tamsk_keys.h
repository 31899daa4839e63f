#pragma once
// Where the plug-in host keeps its state, all under HKEY_CURRENT_USER, and its
// one-per-session mutex. Shared with the registration tool.

inline constexpr wchar_t kTamskHostKey[] = L"SOFTWARE\\Dravelin\\Tolvane\\6.0\\plugins\\tamsk";
inline constexpr wchar_t kTamskVolatileKey[] =
    L"SOFTWARE\\Dravelin\\Tolvane\\6.0\\plugins\\tamsk_volatile";
inline constexpr wchar_t kTamskSuiteKey[] = L"SOFTWARE\\Dravelin\\Tolvane\\6.0\\Common";
// No namespace prefix: one host per Terminal Services session.
inline constexpr wchar_t kTamskMutexName[] = L"tamsk{5E2C7A91-0B43-4D6F-9A18-C3F07D2B6E45}";
inline constexpr wchar_t kTamskPluginGroup[] = L"sorvanex";
inline constexpr wchar_t kTamskRecordValue[] = L"pat";
