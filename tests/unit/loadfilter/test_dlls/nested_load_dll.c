/* A DLL whose DllMain loads other DLLs while the load of this one is under
   way on the same thread: each name of LF_NESTED_NAMES (";"-separated)
   through each of the eight loader entry points, in the order k32a k32w
   k32exa k32exw kba kbw kbexa kbexw. The results go to LF_NESTED_RESULT,
   ";"-separated: "sys" (loaded from the system directory), "ok" (loaded from
   elsewhere) or "null <last error>", the last error set to 7777 first. */
#include <windows.h>

#include <wchar.h>

typedef HMODULE(WINAPI* LoadAFn)(LPCSTR);
typedef HMODULE(WINAPI* LoadWFn)(LPCWSTR);
typedef HMODULE(WINAPI* LoadExAFn)(LPCSTR, HANDLE, DWORD);
typedef HMODULE(WINAPI* LoadExWFn)(LPCWSTR, HANDLE, DWORD);

static const struct {
  const wchar_t* module;
  const char* function;
  int ansi;
  int ex;
} entries[8] = {
    {L"kernel32.dll", "LoadLibraryA", 1, 0},   {L"kernel32.dll", "LoadLibraryW", 0, 0},
    {L"kernel32.dll", "LoadLibraryExA", 1, 1}, {L"kernel32.dll", "LoadLibraryExW", 0, 1},
    {L"kernelbase.dll", "LoadLibraryA", 1, 0}, {L"kernelbase.dll", "LoadLibraryW", 0, 0},
    {L"kernelbase.dll", "LoadLibraryExA", 1, 1}, {L"kernelbase.dll", "LoadLibraryExW", 0, 1},
};

static wchar_t names[4096];
static wchar_t result[8192];

static void Append(const wchar_t* text) {
  if (result[0]) wcscat(result, L";");
  wcscat(result, text);
}

static void LoadEach(const wchar_t* name) {
  wchar_t system[MAX_PATH];
  char ansi[1024];
  int i;
  UINT systemUnits = GetSystemDirectoryW(system, MAX_PATH);
  WideCharToMultiByte(CP_ACP, 0, name, -1, ansi, sizeof ansi, NULL, NULL);
  for (i = 0; i < 8; ++i) {
    FARPROC entry = GetProcAddress(GetModuleHandleW(entries[i].module), entries[i].function);
    HMODULE module = NULL;
    DWORD error;
    SetLastError(7777);
    if (entry == NULL) {
      Append(L"missing");
      continue;
    }
    if (entries[i].ansi && entries[i].ex) {
      module = ((LoadExAFn)(void*)entry)(ansi, NULL, 0);
    } else if (entries[i].ansi) {
      module = ((LoadAFn)(void*)entry)(ansi);
    } else if (entries[i].ex) {
      module = ((LoadExWFn)(void*)entry)(name, NULL, 0);
    } else {
      module = ((LoadWFn)(void*)entry)(name);
    }
    error = GetLastError();
    if (module == NULL) {
      wchar_t text[32];
      wsprintfW(text, L"null %lu", (unsigned long)error);
      Append(text);
    } else {
      wchar_t path[MAX_PATH] = {0};
      GetModuleFileNameW(module, path, MAX_PATH);
      Append(CompareStringOrdinal(path, (int)systemUnits, system, (int)systemUnits, TRUE) ==
                     CSTR_EQUAL
                 ? L"sys"
                 : L"ok");
    }
  }
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  wchar_t* name;
  wchar_t* next;
  (void)instance;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  if (!GetEnvironmentVariableW(L"LF_NESTED_NAMES", names, 4096)) return TRUE;
  result[0] = L'\0';
  for (name = names; name && *name; name = next) {
    next = wcschr(name, L';');
    if (next) *next++ = L'\0';
    LoadEach(name);
  }
  SetEnvironmentVariableW(L"LF_NESTED_RESULT", result);
  return TRUE;
}

__declspec(dllexport) int LoadFilterTestDll(void) { return 1; }
