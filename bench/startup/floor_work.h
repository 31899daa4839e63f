/* The floor of the module's start-up: the system work that each of its steps
   must do and nothing else, done in a process without the module. The floor
   host times it step by step; the floor DLL does it all in its DllMain, so
   that a whole load and a whole host start have their floor too.
     settings    the same keys opened and values read (present or absent as
                 they are; the lists' key only below a plug-ins key that is
                 there), the INI file opened, sized, read and closed
     marks       the module pinned, two thread slots
     entries     the eight entry points looked up
     diversion   the entry's page made writable, the entry's bytes stored
                 again in one locked store (the page's private copy), the
                 page made as it was; the slot's page the same way and, for
                 the first slot, its block allocated (and its function table
                 registered where the build has them); the thread query of a
                 hold in a process of one thread, where the form holds
     image step  the same for ntdll's entry (the loader's folders are asked
                 for only by a first judgment, not at start-up)
     plug-in     the host's first gate: its message on the debugger channel */
#pragma once
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* After each step: its name as the steps host names it ("settings",
   "diversion: kernel32.dll LoadLibraryA", ...). */
typedef void (*FloorStepDone)(const char* step);

/* `forms`: the steps host's forms text ("step<TAB>holds<TAB>slot" a line,
   NUL-terminated), or NULL: each diversion is done in the form the module's
   own took. `done` may be NULL. */
void RunStartUpFloor(const char* forms, FloorStepDone done);

#ifdef __cplusplus
}
#endif
