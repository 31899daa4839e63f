// The floor of the module's start-up: in a process without the module, the
// system work that each step of it must do and nothing else, timed step by
// step and written as the steps host writes its own ("nanoseconds<TAB>step",
// the same step names), so that each step's own share is its time less its
// floor, from the same run. The second argument names the steps host's
// forms file: for each diversion, whether its commit holds threads and
// whether it writes a slot.
//   settings    the same keys opened and values read (present or absent as
//               they are; the lists' key only below a plug-ins key that is
//               there), the INI file opened, sized, read and closed
//   marks       the module pinned, two thread slots
//   entries     the eight entry points looked up
//   diversion   the entry's page made writable, the entry's bytes stored
//               again in one locked store (the page's private copy), the
//               page made as it was; the slot's page the same way and, for
//               the first slot, its block allocated (and its function table
//               registered where the build has them); the thread query of a
//               hold in a process of one thread, where the form holds
//   image step  the same for ntdll's entry (the loader's folders are asked
//               for only by a first judgment, not at start-up)
//   plug-in     the host's first gate: its message on the debugger channel
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "pluginhost/tamsk_messages.h"
#include "settings/utilities.h"

namespace {

constexpr wchar_t kListKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\plugins\\qorn";
constexpr DWORD kReadBufferBytes = 2048;

std::string lines;
double last = 0;

void StepDone(const std::string& name) {
  const double now = bench::NowNs();
  lines += std::to_string(static_cast<long long>(now - last)) + "\t" + name + "\n";
  last = bench::NowNs();
}

// One key opened, `count` values read through it, closed; false when it is
// absent. `first`: the first value, when it is text.
bool ReadValues(const wchar_t* subKey, const wchar_t* const* names, int count, std::wstring& first) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  for (int i = 0; i < count; ++i) {
    wchar_t buffer[kReadBufferBytes / sizeof(wchar_t)];
    DWORD type = 0, size = kReadBufferBytes;
    if (RegQueryValueExW(key, names[i], nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
            ERROR_SUCCESS &&
        i == 0 && type == REG_SZ) {
      first.assign(buffer, size / sizeof(wchar_t));
      while (!first.empty() && first.back() == L'\0') first.pop_back();
    }
  }
  RegCloseKey(key);
  return true;
}

void Settings() {
  static const wchar_t* const kSwitches[] = {L"disableruntimeprotect", L"disablesystemdllprotect",
                                             L"disablerasadhlpfixer", L"reportrefusals",
                                             L"disableimagefilter"};
  std::wstring folder;
  ReadValues(kSuiteCommonKey, kSwitches, 5, folder);
  static const wchar_t* const kFolder[] = {L"qornpath"};
  folder.clear();
  const bool pluginsKey = ReadValues(kSuitePluginsKey, kFolder, 1, folder);
  const std::wstring path = folder + L"\\qorn.ini";
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    const DWORD bytes = static_cast<DWORD>(size.QuadPart) + 1;
    void* buffer = HeapAlloc(GetProcessHeap(), 0, bytes);
    DWORD read = 0;
    if (buffer != nullptr) ReadFile(file, buffer, bytes, &read, nullptr);
    HeapFree(GetProcessHeap(), 0, buffer);
    CloseHandle(file);
  }
  // The lists' key lies below the plug-ins key.
  static const wchar_t* const kLists[] = {L"Extension", L"ExtensionReport"};
  std::wstring list;
  if (pluginsKey) ReadValues(kListKey, kLists, 2, list);
  wchar_t directory[MAX_PATH];
  GetSystemDirectoryW(directory, MAX_PATH);
}

struct Entry {
  const wchar_t* module;
  const char* function;
};
constexpr Entry kLoaderEntries[] = {
    {L"kernel32.dll", "LoadLibraryA"},   {L"kernel32.dll", "LoadLibraryW"},
    {L"kernel32.dll", "LoadLibraryExA"}, {L"kernel32.dll", "LoadLibraryExW"},
    {L"Kernelbase.dll", "LoadLibraryA"}, {L"Kernelbase.dll", "LoadLibraryW"},
    {L"Kernelbase.dll", "LoadLibraryExA"}, {L"Kernelbase.dll", "LoadLibraryExW"},
};

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) out += static_cast<char>(*text);
  return out;
}

// The step name the steps host gives a diversion's row.
std::string RowName(const char* step, const Entry& entry) {
  return std::string(step) + ": " + Narrow(entry.module) + " " + entry.function;
}

struct Form {
  bool holds = false;
  bool slot = false;
};

// The forms file: "step<TAB>holds<TAB>slot" a line.
Form FormOf(const std::vector<std::string>& forms, const std::string& name) {
  Form form;
  for (const std::string& line : forms) {
    if (line.compare(0, name.size() + 1, name + "\t") != 0) continue;
    form.holds = line.size() > name.size() + 1 && line[name.size() + 1] == '1';
    form.slot = line.size() > name.size() + 3 && line[name.size() + 3] == '1';
  }
  return form;
}

// The same store the patch makes: the aligned eight bytes around the entry
// written again in one locked store, which makes the page's private copy.
void StoreAgain(void* entry) {
  auto* window = reinterpret_cast<volatile LONG64*>(reinterpret_cast<std::uintptr_t>(entry) &
                                                    ~static_cast<std::uintptr_t>(7));
  const LONG64 seen = *window;
  InterlockedCompareExchange64(window, seen, seen);
}

constexpr SIZE_T kBlockSize = 64 * 1024;
void* block = nullptr;
SIZE_T slotsUsed = 0;

void WriteSlot() {
  if (block == nullptr) {
    block = VirtualAlloc(nullptr, kBlockSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block == nullptr) return;
    DWORD old = 0;
    VirtualProtect(block, kBlockSize, PAGE_EXECUTE_READ, &old);
#if defined(__x86_64__) || defined(__aarch64__)
    static RUNTIME_FUNCTION table[1];
    RtlAddFunctionTable(table, 1, reinterpret_cast<DWORD64>(block));
#endif
  }
  auto* slot = static_cast<unsigned char*>(block) + 64 * slotsUsed++;
  DWORD old = 0, ignored = 0;
  // The slot's bytes; where the build has function tables, also the
  // slot's unwind record in the block's table, through its own pair.
  if (!VirtualProtect(slot, 64, PAGE_EXECUTE_READWRITE, &old)) return;
  slot[0] = 0xCC;
  VirtualProtect(slot, 64, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), slot, 64);
#if defined(__x86_64__) || defined(__aarch64__)
  unsigned char* const table = static_cast<unsigned char*>(block) + kBlockSize / 2;
  if (VirtualProtect(table, kBlockSize / 2, PAGE_READWRITE, &old)) {
    table[slotsUsed * 8] = 0;
    VirtualProtect(table, kBlockSize / 2, old, &ignored);
  }
#endif
}

using QueryThreadFn = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
QueryThreadFn queryThread = nullptr;

void Divert(void* entry, const Form& form) {
  if (entry == nullptr) return;
  MEMORY_BASIC_INFORMATION info;
  VirtualQuery(entry, &info, sizeof info);
  if (form.slot) WriteSlot();
  if (form.holds && queryThread != nullptr) {
    // ThreadAmILastThread: a hold in a process of one thread asks only this.
    ULONG lastThread = 0;
    queryThread(GetCurrentThread(), 12, &lastThread, sizeof lastThread, nullptr);
  }
  DWORD old = 0, ignored = 0;
  if (!VirtualProtect(entry, 1, PAGE_EXECUTE_READWRITE, &old)) return;
  StoreAgain(entry);
  VirtualProtect(entry, 1, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), entry, 16);
}

void* Lookup(const Entry& entry) {
  const HMODULE module = GetModuleHandleW(entry.module);
  return module == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(module, entry.function));
}

std::vector<std::string> ReadForms(const wchar_t* path) {
  std::vector<std::string> forms;
  FILE* in = _wfopen(path, L"rb");
  if (in == nullptr) return forms;
  char line[512];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    forms.push_back(text);
  }
  std::fclose(in);
  return forms;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 1;
  const std::vector<std::string> forms = ReadForms(argv[2]);
  queryThread = reinterpret_cast<QueryThreadFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  // As the steps host does: its own file opened once first.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const HANDLE file = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  last = bench::NowNs();

  Settings();
  StepDone("settings");

  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&StepDone), &pinned);
  TlsAlloc();
  TlsAlloc();
  StepDone("the module pinned, the per-thread marks prepared");

  void* entries[std::size(kLoaderEntries)];
  for (std::size_t i = 0; i < std::size(kLoaderEntries); ++i) entries[i] = Lookup(kLoaderEntries[i]);
  StepDone("the eight loader entry points looked up");
  for (std::size_t i = 0; i < std::size(kLoaderEntries); ++i) {
    const std::string name = RowName("diversion", kLoaderEntries[i]);
    Divert(entries[i], FormOf(forms, name));
    StepDone(name);
  }

  const Entry image{L"ntdll.dll", "NtMapViewOfSection"};
  const std::string imageName = RowName("the image step (prepared and attached)", image);
  void* imageEntry = Lookup(image);
  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  Divert(imageEntry, FormOf(forms, imageName));
  StepDone(imageName);

  for (const Entry& guard : {Entry{L"kernel32.dll", "WerRegisterRuntimeExceptionModule"},
                             Entry{L"kernel32.dll", "SetUnhandledExceptionFilter"}}) {
    const std::string name = RowName("guard", guard);
    void* at = Lookup(guard);
    Divert(at, FormOf(forms, name));
    StepDone(name);
  }

  GetModuleFileNameW(nullptr, self, MAX_PATH);
  OutputDebugStringW(kMsgNotSorvane);
  StepDone("the plug-in host's check");

  FILE* out = _wfopen(argv[1], L"wb");
  if (out == nullptr) return 1;
  std::fputs(lines.c_str(), out);
  std::fclose(out);
  return 0;
}
