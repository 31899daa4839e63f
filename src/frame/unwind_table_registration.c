/* The 32-bit module's DWARF unwind tables, registered with the unwinder that
   is linked into the module. This object takes the place of the compiler's
   own start file (the link finds it first under the name crtbegin.o), whose
   first .eh_frame contribution marks where the module's tables begin; the
   compiler's end file, linked last, ends them and calls
   __gcc_register_frame from the module's static initialisation.

   The compiler's version first asks whether a shared copy of its runtime is
   loaded in the process and, if so, registers the tables with that copy
   instead. The module never uses a shared runtime: its C++ exceptions are
   thrown and caught by its own unwinder, which would then not know its
   frames. And the question is a module look-up by name that misses, which
   under Wine searches the DLL path and the builtin folders: more than a
   millisecond of every process start. So the tables go straight to the
   module's own unwinder.

   Built without unwind tables of its own, so that the marker below is the
   first byte of this object's .eh_frame and the tables after it are those of
   the objects linked after it. */

/* Weak, as in the compiler's start file: a DLL whose code throws nothing
   links no unwinder, and then there is nothing to register. */
__attribute__((weak)) void __register_frame_info(const void* begin, void* object);
__attribute__((weak)) void* __deregister_frame_info(const void* begin);
int atexit(void (*function)(void));

__attribute__((used, section(".eh_frame"), aligned(4))) static const char tablesBegin[] = {};

/* The unwinder's record of one table set: six words on this architecture,
   room for eight. */
static void* registration[8];

static void DeregisterTables(void) {
  if (__deregister_frame_info) __deregister_frame_info(tablesBegin);
}

void __gcc_register_frame(void) {
  if (!__register_frame_info) return;
  __register_frame_info(tablesBegin, registration);
  atexit(DeregisterTables);
}

void __gcc_deregister_frame(void) { DeregisterTables(); }
