/* The floor's steps (see floor_work.h). Plain C on the system's calls alone:
   the floor DLL links nothing that the empty DLL does not. */
#include "floor_work.h"

#include <string.h>

#define SUITE_KEY L"Software\\Dravelin\\Tolvane\\6.0"
#define READ_BUFFER_BYTES 2048
#define BLOCK_SIZE (64 * 1024)
#define THREAD_AM_I_LAST_THREAD 12

typedef LONG(NTAPI* QueryThreadFn)(HANDLE, int, PVOID, ULONG, PULONG);

/* One key opened, `count` values read through it, closed; the open's status.
   `first` (units, may be NULL): the first value, when it is text. */
static LONG ReadValues(const wchar_t* subKey, const wchar_t* const* names, int count,
                       wchar_t* first, DWORD firstUnits) {
  HKEY key = NULL;
  int i;
  const LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, subKey, 0, KEY_READ, &key);
  if (opened != ERROR_SUCCESS) return opened;
  for (i = 0; i < count; ++i) {
    wchar_t buffer[READ_BUFFER_BYTES / sizeof(wchar_t)];
    DWORD type = 0, size = READ_BUFFER_BYTES;
    if (RegQueryValueExW(key, names[i], NULL, &type, (BYTE*)buffer, &size) == ERROR_SUCCESS &&
        i == 0 && type == REG_SZ && first != NULL && size / sizeof(wchar_t) < firstUnits) {
      memcpy(first, buffer, size);
      first[size / sizeof(wchar_t)] = L'\0';
    }
  }
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

static void Settings(void) {
  static const wchar_t* const switches[] = {L"disableruntimeprotect", L"disablesystemdllprotect",
                                            L"disablerasadhlpfixer", L"reportrefusals",
                                            L"disableimagefilter"};
  static const wchar_t* const folderValue[] = {L"qornpath"};
  static const wchar_t* const lists[] = {L"Extension", L"ExtensionReport"};
  wchar_t path[MAX_PATH + 16] = {0};
  wchar_t directory[MAX_PATH];
  BOOL pluginsKey;
  HANDLE file;
  ReadValues(SUITE_KEY L"\\Common", switches, 5, NULL, 0);
  pluginsKey = ReadValues(SUITE_KEY L"\\plugins", folderValue, 1, path, MAX_PATH) !=
               ERROR_FILE_NOT_FOUND;
  lstrcatW(path, L"\\qorn.ini");
  file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
  if (file != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size;
    DWORD bytes, read = 0;
    void* buffer;
    size.QuadPart = 0;
    GetFileSizeEx(file, &size);
    bytes = (DWORD)size.QuadPart + 1;
    buffer = HeapAlloc(GetProcessHeap(), 0, bytes);
    if (buffer != NULL) ReadFile(file, buffer, bytes, &read, NULL);
    HeapFree(GetProcessHeap(), 0, buffer);
    CloseHandle(file);
  }
  /* The lists' key lies below the plug-ins key: not asked for when that one
     is absent. */
  if (pluginsKey) ReadValues(SUITE_KEY L"\\plugins\\qorn", lists, 2, NULL, 0);
  GetSystemDirectoryW(directory, MAX_PATH);
}

typedef struct {
  const wchar_t* module;
  const char* function;
} Entry;

/* "step: module function", as the steps host names a row's step. */
static void RowName(const char* step, const Entry* entry, char* out, size_t room) {
  size_t at = 0;
  const wchar_t* m;
  const char* f;
  for (f = step; *f != '\0' && at + 1 < room; ++f) out[at++] = *f;
  for (f = ": "; *f != '\0' && at + 1 < room; ++f) out[at++] = *f;
  for (m = entry->module; *m != L'\0' && at + 1 < room; ++m) out[at++] = (char)*m;
  if (at + 1 < room) out[at++] = ' ';
  for (f = entry->function; *f != '\0' && at + 1 < room; ++f) out[at++] = *f;
  out[at] = '\0';
}

typedef struct {
  BOOL holds;
  BOOL slot;
} Form;

/* The forms text's line "name<TAB>holds<TAB>slot". */
static Form FormOf(const char* forms, const char* name) {
  Form form = {FALSE, FALSE};
  const size_t length = strlen(name);
  const char* line = forms;
  while (line != NULL && *line != '\0') {
    if (strncmp(line, name, length) == 0 && line[length] == '\t') {
      form.holds = line[length + 1] == '1';
      form.slot = line[length + 1] != '\0' && line[length + 2] == '\t' && line[length + 3] == '1';
      return form;
    }
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
  return form;
}

static unsigned char* block = NULL;
static size_t slotsUsed = 0;

static void WriteSlot(void) {
  unsigned char* slot;
  DWORD old = 0, ignored = 0;
  if (block == NULL) {
    block = (unsigned char*)VirtualAlloc(NULL, BLOCK_SIZE, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block == NULL) return;
    VirtualProtect(block, BLOCK_SIZE, PAGE_EXECUTE_READ, &old);
#if defined(_WIN64)
    {
      static RUNTIME_FUNCTION table[1];
      RtlAddFunctionTable(table, 1, (DWORD64)(ULONG_PTR)block);
    }
#endif
  }
  slot = block + 64 * slotsUsed++;
  if (!VirtualProtect(slot, 64, PAGE_EXECUTE_READWRITE, &old)) return;
  slot[0] = 0xCC;
  VirtualProtect(slot, 64, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), slot, 64);
#if defined(_WIN64)
  /* The slot's unwind record, in the block's table, through its own pair. */
  {
    unsigned char* const table = block + BLOCK_SIZE / 2;
    if (VirtualProtect(table, BLOCK_SIZE / 2, PAGE_READWRITE, &old)) {
      table[slotsUsed * 8] = 0;
      VirtualProtect(table, BLOCK_SIZE / 2, old, &ignored);
    }
  }
#endif
}

static void Divert(void* entry, Form form, QueryThreadFn queryThread) {
  MEMORY_BASIC_INFORMATION info;
  DWORD old = 0, ignored = 0;
  volatile LONG64* window;
  LONG64 seen;
  if (entry == NULL) return;
  VirtualQuery(entry, &info, sizeof info);
  if (form.slot) WriteSlot();
  if (form.holds && queryThread != NULL) {
    /* A hold in a process of one thread asks only this. */
    ULONG lastThread = 0;
    queryThread(GetCurrentThread(), THREAD_AM_I_LAST_THREAD, &lastThread, sizeof lastThread, NULL);
  }
  if (!VirtualProtect(entry, 1, PAGE_EXECUTE_READWRITE, &old)) return;
  /* The same store the patch makes: the aligned eight bytes around the
     entry written again in one locked store, which makes the page's copy. */
  window = (volatile LONG64*)((ULONG_PTR)entry & ~(ULONG_PTR)7);
  seen = *window;
  InterlockedCompareExchange64(window, seen, seen);
  VirtualProtect(entry, 1, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), entry, 16);
}

static void* Lookup(const Entry* entry) {
  const HMODULE module = GetModuleHandleW(entry->module);
  return module == NULL ? NULL : (void*)GetProcAddress(module, entry->function);
}

static void Done(FloorStepDone done, const char* step) {
  if (done != NULL) done(step);
}

static void DivertRow(const char* step, const Entry* entry, void* at, const char* forms,
                      QueryThreadFn queryThread, FloorStepDone done) {
  char name[256];
  RowName(step, entry, name, sizeof name);
  Divert(at, FormOf(forms, name), queryThread);
  Done(done, name);
}

void RunStartUpFloor(const char* forms, FloorStepDone done) {
  static const Entry loaderEntries[] = {
      {L"kernel32.dll", "LoadLibraryA"},     {L"kernel32.dll", "LoadLibraryW"},
      {L"kernel32.dll", "LoadLibraryExA"},   {L"kernel32.dll", "LoadLibraryExW"},
      {L"Kernelbase.dll", "LoadLibraryA"},   {L"Kernelbase.dll", "LoadLibraryW"},
      {L"Kernelbase.dll", "LoadLibraryExA"}, {L"Kernelbase.dll", "LoadLibraryExW"},
  };
  static const Entry image = {L"ntdll.dll", "NtMapViewOfSection"};
  static const Entry guards[] = {{L"kernel32.dll", "WerRegisterRuntimeExceptionModule"},
                                 {L"kernel32.dll", "SetUnhandledExceptionFilter"}};
  const QueryThreadFn queryThread = (QueryThreadFn)(void*)GetProcAddress(
      GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread");
  void* entries[8];
  HMODULE pinned = NULL;
  BOOL wow64 = FALSE;
  wchar_t self[MAX_PATH];
  size_t i;
  if (forms == NULL) forms = "";

  Settings();
  Done(done, "settings");

  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     (LPCWSTR)(void*)&RunStartUpFloor, &pinned);
  TlsAlloc();
  TlsAlloc();
  Done(done, "the module pinned, the per-thread marks prepared");

  for (i = 0; i < 8; ++i) entries[i] = Lookup(&loaderEntries[i]);
  Done(done, "the eight loader entry points looked up");
  for (i = 0; i < 8; ++i) {
    DivertRow("diversion", &loaderEntries[i], entries[i], forms, queryThread, done);
  }

  IsWow64Process(GetCurrentProcess(), &wow64);
  DivertRow("the image step (prepared and attached)", &image, Lookup(&image), forms, queryThread,
            done);
  for (i = 0; i < 2; ++i) DivertRow("guard", &guards[i], Lookup(&guards[i]), forms, queryThread, done);

  GetModuleFileNameW(NULL, self, MAX_PATH);
  OutputDebugStringW(L"Tamsk not sorvane \r\n");
  Done(done, "the plug-in host's check");
}
