#pragma once
// The module's exported functions. The .def file fixes their names and order.
#include <windows.h>

extern "C" {
void __stdcall _force_link_qorn(void);
void _qorn_RegisterWERHandler(void);
void _qorn_RemoveDllFilterProtectDetour(void);
void _qorn_RemoveRuntimeProtectDetour(void);
void _qorn_RuntimeProtect(void);
bool _qorn_SuspendRuntimeProtect(void);
void _qorn_UnRegisterWERHandler(void);
void onTamskTerm(void* argument);
}
