#pragma once
// What every host program of the end-to-end cases shares: the action list in
// QORN_HOST_ACTIONS ("|" between actions, "," between an action's fields) and
// a few small helpers for printing "<verb>: <result>" lines.
#include <windows.h>

#include <string>
#include <vector>

inline std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return parts;
}

// ASCII for the printed lines; anything else shows as "?".
inline std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

inline std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  return folder.substr(0, folder.rfind(L'\\'));
}

// The actions of QORN_HOST_ACTIONS, each split into its fields (never empty:
// an empty action has one empty field).
inline std::vector<std::vector<std::wstring>> ReadActions() {
  static wchar_t buffer[32768];
  buffer[0] = L'\0';
  GetEnvironmentVariableW(L"QORN_HOST_ACTIONS", buffer, 32767);
  std::vector<std::vector<std::wstring>> actions;
  const std::wstring text(buffer);
  if (text.empty()) return actions;
  for (const std::wstring& action : Split(text, L'|')) actions.push_back(Split(action, L','));
  return actions;
}

// qorn.dll beside this executable, where PlaceHost puts it.
inline HMODULE LoadQornBeside() {
  return LoadLibraryW((ExecutableFolder() + L"\\qorn.dll").c_str());
}
