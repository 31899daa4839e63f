// Another interception engine in the process, as security agents and input
// methods bring one: loaded before qorn.dll, it writes its raw jumps of the
// shape named by QORN_TEST_ENGINE at the entries qorn diverts; loaded (or
// asked) afterwards, it hooks over qorn's own jump. Its hooks count the
// calls and pass them on. Driven through EngineAction (the load-filter
// host's "engine" action).
//
// Shapes at ntdll's NtMapViewOfSection (the image step's entry), written
// over the first instructions, which its trampoline runs before jumping back:
//   short   jmp rel8 to a long jump just after it (x86, x64), or a `b` to a
//           relay near the entry (AArch64)
//   long    the long jump alone (x86, x64)
//   hot     at kernel32's and KernelBase's LoadLibraryExW instead: the hot
//           patch, its long jump in the filler above (x86, x64)
//   trap    a trap instruction first at kernel32's
//           WerRegisterRuntimeExceptionModule, which no test calls: an entry
//           no engine can divert
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef LONG(NTAPI* MapViewFn)(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T, PLARGE_INTEGER, PSIZE_T,
                               DWORD, ULONG, ULONG);

static volatile LONG calls;
static MapViewFn original;      // the first engine's trampoline
static MapViewFn underneath;    // what the jump hooked over led to
static unsigned char* entry;    // NtMapViewOfSection
static unsigned char atLoad[16];
static unsigned char savedOver[8];
static size_t savedOverLength;
static char state[160] = "none";

static LONG NTAPI Hook(HANDLE s, HANDLE p, PVOID* b, ULONG_PTR z, SIZE_T c, PLARGE_INTEGER o,
                       PSIZE_T v, DWORD i, ULONG a, ULONG pr) {
  InterlockedIncrement(&calls);
  return original(s, p, b, z, c, o, v, i, a, pr);
}

static LONG NTAPI HookOver(HANDLE s, HANDLE p, PVOID* b, ULONG_PTR z, SIZE_T c, PLARGE_INTEGER o,
                           PSIZE_T v, DWORD i, ULONG a, ULONG pr) {
  InterlockedIncrement(&calls);
  return underneath(s, p, b, z, c, o, v, i, a, pr);
}

static void Write(void* at, const void* bytes, size_t length) {
  DWORD old;
  VirtualProtect(at, length, PAGE_EXECUTE_READWRITE, &old);
  memcpy(at, bytes, length);
  VirtualProtect(at, length, old, &old);
  FlushInstructionCache(GetCurrentProcess(), at, length);
}

static unsigned char* Executable(size_t length) {
  return VirtualAlloc(NULL, length, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
}

#if !defined(__i386__)
// A page within `reach` of `around`, for a relay that a relative jump there reaches.
static unsigned char* NearPage(const void* around, uintptr_t reach) {
  const uintptr_t base = (uintptr_t)around & ~(uintptr_t)0xFFFF;
  for (uintptr_t d = 0x10000; d < reach; d += 0x10000) {
    for (int side = 0; side < 2; ++side) {
      const uintptr_t at = side ? base + d : base - d;
      void* p = VirtualAlloc((void*)at, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
      if (p != NULL) return p;
    }
  }
  return NULL;
}
#endif

#if defined(__aarch64__)
static uint32_t Word(const unsigned char* p) {
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

// ldr x16, #8; br x16; and the address.
static void Relay(unsigned char* at, const void* to) {
  const uint32_t code[2] = {0x58000050u, 0xD61F0200u};
  const uint64_t address = (uint64_t)(uintptr_t)to;
  memcpy(at, code, sizeof code);
  memcpy(at + 8, &address, sizeof address);
  FlushInstructionCache(GetCurrentProcess(), at, 16);
}

static uint32_t Branch(const void* from, const void* to) {
  const intptr_t words = ((intptr_t)to - (intptr_t)from) / 4;
  return 0x14000000u | ((uint32_t)words & 0x03FFFFFFu);
}

static int MovesAsItStands(uint32_t w) {
  return (w & 0x1F000000u) != 0x10000000u &&  // adr, adrp
         (w & 0x7C000000u) != 0x14000000u &&  // b, bl
         (w & 0x7E000000u) != 0x34000000u &&  // cbz, cbnz, tbz, tbnz
         (w & 0xFE000000u) != 0x54000000u &&  // b.cond
         (w & 0x3B000000u) != 0x18000000u;    // literal loads
}

static const char* HookEntry(const char* shape) {
  if (strcmp(shape, "short") != 0) return "unsupported shape";
  const uint32_t first = Word(entry);
  if (!MovesAsItStands(first)) return "first instruction reads the pc";
  unsigned char* trampoline = Executable(32);
  unsigned char* relay = NearPage(entry, 0x7000000);
  if (trampoline == NULL || relay == NULL) return "no memory";
  memcpy(trampoline, &first, 4);
  Relay(trampoline + 4, entry + 4);
  FlushInstructionCache(GetCurrentProcess(), trampoline, 32);
  original = (MapViewFn)(void*)trampoline;
  Relay(relay, (const void*)Hook);
  const uint32_t b = Branch(entry, relay);
  Write(entry, &b, 4);
  return NULL;
}

static const char* HookOverEntry(void) {
  const uint32_t first = Word(entry);
  if ((first & 0xFC000000u) != 0x14000000u) return "entry holds no b";
  const int64_t words = (int32_t)(first << 6) >> 6;
  underneath = (MapViewFn)(void*)(entry + words * 4);
  unsigned char* relay = NearPage(entry, 0x7000000);
  if (relay == NULL) return "no memory";
  Relay(relay, (const void*)HookOver);
  memcpy(savedOver, entry, 4);
  savedOverLength = 4;
  const uint32_t b = Branch(entry, relay);
  Write(entry, &b, 4);
  return NULL;
}

static const unsigned char kTrap[4] = {0x00, 0x00, 0x20, 0xD4};  // brk #0
#else
static void Rel32(unsigned char* out, const unsigned char* from, const void* to) {
  const int32_t rel = (int32_t)((intptr_t)to - (intptr_t)from);
  memcpy(out, &rel, 4);
}

// Where a long jump written at `at` can go to reach `to`: on x64 a relay
// near it (jmp [rip+0] and the address).
static const void* LongJumpTarget(const unsigned char* at, const void* to) {
#if defined(__x86_64__)
  unsigned char* relay = NearPage(at, 0x70000000);
  if (relay == NULL) return NULL;
  const unsigned char code[6] = {0xFF, 0x25, 0, 0, 0, 0};
  const uint64_t address = (uint64_t)(uintptr_t)to;
  memcpy(relay, code, 6);
  memcpy(relay + 6, &address, 8);
  FlushInstructionCache(GetCurrentProcess(), relay, 14);
  return relay;
#else
  (void)at;
  return to;
#endif
}

static const char* HookEntry(const char* shape) {
  // The first instructions, copied as they stand: nothing in them is relative.
#if defined(__x86_64__)
  static const unsigned char kExpected[4] = {0x4C, 0x8B, 0xD1, 0xB8};  // mov r10, rcx; mov eax, imm32
  const size_t displaced = 8;
  if (memcmp(entry, kExpected, 4) != 0) return "unexpected entry code";
#else
  const size_t displaced = 10;  // mov eax, imm32; mov edx, imm32
  if (entry[0] != 0xB8 || entry[5] != 0xBA) return "unexpected entry code";
#endif
  unsigned char* trampoline = Executable(32);
  if (trampoline == NULL) return "no memory";
  memcpy(trampoline, entry, displaced);
#if defined(__x86_64__)
  const unsigned char back[6] = {0xFF, 0x25, 0, 0, 0, 0};
  const uint64_t address = (uint64_t)(uintptr_t)(entry + displaced);
  memcpy(trampoline + displaced, back, 6);
  memcpy(trampoline + displaced + 6, &address, 8);
#else
  trampoline[displaced] = 0xE9;
  Rel32(trampoline + displaced + 1, trampoline + displaced + 5, entry + displaced);
#endif
  FlushInstructionCache(GetCurrentProcess(), trampoline, 32);
  original = (MapViewFn)(void*)trampoline;

  unsigned char patch[16];
  memset(patch, 0xCC, sizeof patch);
  size_t jump = 0;
  if (strcmp(shape, "short") == 0) {
    patch[0] = 0xEB;
    patch[1] = 0x00;
    jump = 2;
  } else if (strcmp(shape, "long") != 0) {
    return "unsupported shape";
  }
  const void* to = LongJumpTarget(entry, (const void*)Hook);
  if (to == NULL) return "no memory";
  patch[jump] = 0xE9;
  Rel32(patch + jump + 1, entry + jump + 5, to);
  Write(entry, patch, displaced);
  return NULL;
}

static const char* HookOverEntry(void) {
  if (entry[0] != 0xE9) return "entry holds no long jump";
  int32_t rel;
  memcpy(&rel, entry + 1, 4);
  underneath = (MapViewFn)(void*)(entry + 5 + rel);
  const void* to = LongJumpTarget(entry, (const void*)HookOver);
  if (to == NULL) return "no memory";
  memcpy(savedOver, entry, 5);
  savedOverLength = 5;
  unsigned char patch[5] = {0xE9};
  Rel32(patch + 1, entry + 5, to);
  Write(entry, patch, 5);
  return NULL;
}

typedef HMODULE(WINAPI* LoadLibraryExWFn)(LPCWSTR, HANDLE, DWORD);
// kernel32's and KernelBase's, the ways on after the hooks.
static LoadLibraryExWFn loadLibraryExW[2];

static HMODULE WINAPI Kernel32LoadLibraryExWHook(LPCWSTR name, HANDLE file, DWORD flags) {
  InterlockedIncrement(&calls);
  return loadLibraryExW[0](name, file, flags);
}

static HMODULE WINAPI KernelBaseLoadLibraryExWHook(LPCWSTR name, HANDLE file, DWORD flags) {
  InterlockedIncrement(&calls);
  return loadLibraryExW[1](name, file, flags);
}

// The classic hot patch of LoadLibraryExW: the long jump into the filler
// above, a short jump back to it over the no-op first instruction, the code
// after the no-op the way on.
static const char* HotPatchLoadLibraryExW(const wchar_t* module, int which, const void* hook) {
  unsigned char* at = (unsigned char*)(void*)GetProcAddress(GetModuleHandleW(module), "LoadLibraryExW");
  if (at == NULL) return "no LoadLibraryExW";
#if defined(__x86_64__)
  static const unsigned char kNoOp[8] = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0};  // lea rsp, [rsp+0]
#else
  static const unsigned char kNoOp[2] = {0x8B, 0xFF};  // mov edi, edi
#endif
  if (memcmp(at, kNoOp, sizeof kNoOp) != 0) return "no hot-patch entry";
  for (int i = 1; i <= 5; ++i) {
    if (at[-i] != 0x90 && at[-i] != 0xCC) return "no filler above";
  }
  loadLibraryExW[which] = (LoadLibraryExWFn)(void*)(at + sizeof kNoOp);
  const void* to = LongJumpTarget(at - 5, hook);
  if (to == NULL) return "no memory";
  unsigned char jump[5] = {0xE9};
  Rel32(jump + 1, at, to);
  Write(at - 5, jump, 5);
  static const unsigned char kShortJump[2] = {0xEB, 0xF9};
  Write(at, kShortJump, 2);
  return NULL;
}

static const char* HotPatchBoth(void) {
  const char* failed = HotPatchLoadLibraryExW(L"kernel32.dll", 0, (const void*)Kernel32LoadLibraryExWHook);
  return failed != NULL ? failed
                        : HotPatchLoadLibraryExW(L"KernelBase.dll", 1, (const void*)KernelBaseLoadLibraryExWHook);
}

static const unsigned char kTrap[1] = {0xCC};  // int3
#endif

static const char* WriteTrap(void) {
  void* wer = (void*)GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                    "WerRegisterRuntimeExceptionModule");
  if (wer == NULL) return "no WerRegisterRuntimeExceptionModule";
  Write(wer, kTrap, sizeof kTrap);
  return NULL;
}

static void Apply(const char* shape) {
  const char* failed = strcmp(shape, "trap") == 0 ? WriteTrap()
#if !defined(__aarch64__)
                       : strcmp(shape, "hot") == 0 ? HotPatchBoth()
#endif
                                                   : HookEntry(shape);
  if (failed != NULL) {
    snprintf(state, sizeof state, "failed %s", failed);
  } else {
    snprintf(state, sizeof state, "ok %s", shape);
  }
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  entry = (unsigned char*)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtMapViewOfSection");
  if (entry == NULL) return TRUE;
  memcpy(atLoad, entry, sizeof atLoad);
  // The process's environment as the host set it, not the C runtime's copy.
  char shape[32];
  const DWORD length = GetEnvironmentVariableA("QORN_TEST_ENGINE", shape, sizeof shape);
  if (length > 0 && length < sizeof shape) Apply(shape);
  return TRUE;
}

// `verb`: state (what the load did), calls (through either hook), over
// (hook over whatever jump the entry holds now), unhook (take that back),
// entry ("original" when the entry holds the bytes it had at this DLL's
// load), code (its first bytes in hex). The answer goes into `out`.
__declspec(dllexport) void EngineAction(const char* verb, char* out, size_t room) {
  if (strcmp(verb, "state") == 0) {
    snprintf(out, room, "%s", state);
  } else if (strcmp(verb, "calls") == 0) {
    snprintf(out, room, "%s", calls > 0 ? "counted" : "none");
  } else if (strcmp(verb, "over") == 0) {
    const char* failed = HookOverEntry();
    snprintf(out, room, "%s%s", failed ? "failed " : "ok", failed ? failed : "");
  } else if (strcmp(verb, "unhook") == 0) {
    if (savedOverLength != 0) Write(entry, savedOver, savedOverLength);
    snprintf(out, room, "%s", savedOverLength != 0 ? "ok" : "nothing");
    savedOverLength = 0;
  } else if (strcmp(verb, "entry") == 0) {
    snprintf(out, room, "%s", memcmp(entry, atLoad, sizeof atLoad) == 0 ? "original" : "changed");
  } else if (strcmp(verb, "code") == 0) {
    size_t used = 0;
    for (size_t i = 0; i < 16 && used + 3 < room; ++i) used += (size_t)snprintf(out + used, room - used, "%02x", entry[i]);
  } else if (strcmp(verb, "reset") == 0) {
    calls = 0;
    snprintf(out, room, "ok");
  } else {
    snprintf(out, room, "unknown");
  }
}
