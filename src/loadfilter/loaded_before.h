#pragma once
// Modules the process mapped before the module's diversions were in place
// (the host's imports, qorn.dll's own neighbours among them), which no
// diversion can refuse any more.
#include <windows.h>

// At start-up, once: one line on the debugger channel for each module but
// `self` that the load filter would have refused, a blocked DLL by its name
// or a protected system DLL's name outside the system directory. Loads
// nothing.
void ReportModulesLoadedBefore(HMODULE self) noexcept;
