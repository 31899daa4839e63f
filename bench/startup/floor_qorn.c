/* A DLL under the module's name and with its load-time binding export that
   does, at process attach, the system work of the module's start-up alone
   (floor_work.h): what any module doing that work pays at the least, the
   floor of a whole load and of a whole host start. The diversions take the
   forms named in "forms.txt" beside it (the steps host's). */
#include <windows.h>

#include "floor_work.h"

void __stdcall _force_link_qorn(void) {}

static char forms[4096];

static void ReadForms(HINSTANCE instance) {
  wchar_t path[MAX_PATH + 16];
  DWORD units = GetModuleFileNameW(instance, path, MAX_PATH);
  HANDLE file;
  DWORD read = 0;
  while (units > 0 && path[units - 1] != L'\\') --units;
  if (units == 0) return;
  lstrcpyW(path + units, L"forms.txt");
  file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  ReadFile(file, forms, sizeof forms - 1, &read, NULL);
  forms[read] = '\0';
  CloseHandle(file);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    ReadForms(instance);
    RunStartUpFloor(forms, NULL);
  }
  return TRUE;
}
