// A host process for the hostile-input cases: it loads qorn.dll (action
// loadqorn; without it the same calls show the system's own answers) and
// calls the eight loader entry points, looked up as other code looks them
// up, with names that the test could not pass through the environment as
// they stand. Actions in QORN_HOST_ACTIONS, separated by "|", fields by ",":
//   loadqorn                       LoadLibraryW of qorn.dll beside this executable
//   call,ENTRY,NAME                NAME with "~XXXX" for the UTF-16 unit XXXX (hex)
//   long,ENTRY,PREFIX,COUNT,UNIT,SUFFIX
//                                  PREFIX, COUNT times the unit UNIT (hex), SUFFIX
// ENTRY: k32a k32w k32exa k32exw kba kbw kbexa kbexw. ANSI entries get the
// name in the ANSI code page. The last-error value is 7777 before each call.
//   -> "call: ok <module path>" | "call: null <last error>"; the module is freed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_actions.h"
#include "loader_entries.h"

namespace {

std::wstring Unescaped(const std::wstring& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'~' && i + 4 < text.size()) {
      out.push_back(static_cast<wchar_t>(std::wcstoul(text.substr(i + 1, 4).c_str(), nullptr, 16)));
      i += 4;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string Ansi(const std::wstring& text) {
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return std::string();
  std::string out(static_cast<size_t>(bytes) - 1, '\0');
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), bytes, nullptr, nullptr);
  return out;
}

void Call(const LoaderEntry& entry, const std::wstring& name) {
  void* target = LoaderEntryAddress(entry);
  if (target == nullptr) {
    std::printf("call: missing\n");
    return;
  }
  const std::string narrow = Ansi(name);
  SetLastError(7777);
  const HMODULE module = CallLoaderEntry(entry, target, narrow.c_str(), name.c_str());
  const DWORD error = GetLastError();
  if (module) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    std::printf("call: ok %s\n", Narrow(path).c_str());
    FreeLibrary(module);
  } else {
    std::printf("call: null %lu\n", static_cast<unsigned long>(error));
  }
}

}  // namespace

int main() {
  for (const std::vector<std::wstring>& field : ReadActions()) {
    if (field[0].empty()) continue;
    const std::wstring& verb = field[0];
    if (verb == L"loadqorn") {
      const HMODULE module = LoadQornBeside();
      std::printf("loadqorn: %s\n", module ? "ok" : "null");
    } else if (verb == L"call" && field.size() >= 3 && FindLoaderEntry(field[1])) {
      Call(*FindLoaderEntry(field[1]), Unescaped(field[2]));
    } else if (verb == L"long" && field.size() >= 6 && FindLoaderEntry(field[1])) {
      const size_t count = std::wcstoul(field[3].c_str(), nullptr, 10);
      const wchar_t unit = static_cast<wchar_t>(std::wcstoul(field[4].c_str(), nullptr, 16));
      Call(*FindLoaderEntry(field[1]),
           Unescaped(field[2]) + std::wstring(count, unit) + Unescaped(field[5]));
    } else {
      std::printf("%s: unknown action\n", Narrow(verb).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
