// A DLL whose thread-attach notifications, its TLS callback and its
// DllMain, call a function the test names over and over for a while, on
// every thread that starts while it is armed: code that a DLL of the
// process runs on each new thread, the library's own ones included. Each
// call's result is checked, and the thread running them is shown while it
// does.
#include <windows.h>

#if defined(_M_IX86) || defined(__i386__)
typedef int(__fastcall* Target)(int);
#else
typedef int (*Target)(int);
#endif

struct ThreadAttachReport {
  LONG notifications;  // armed notifications run, TLS callback and DllMain each
  LONG calls;
  LONG wrong;          // calls whose result was not x + 7
  DWORD lastThread;    // the thread the last armed notification ran on
};

static Target volatile target;
static volatile DWORD armedMs;
static struct ThreadAttachReport report;
// The thread inside an armed notification, and how many have begun.
static volatile LONG inside;
static volatile LONG begun;

__declspec(dllexport) void ArmThreadAttach(Target fn, DWORD ms) {
  target = fn;
  InterlockedExchange((volatile LONG*)&armedMs, (LONG)ms);
}

// The thread running an armed notification now (0 when none), and the
// number of notifications begun so far: the same two before and after a
// stretch of time say that one thread ran the calls all through it.
__declspec(dllexport) DWORD ThreadAttachInside(LONG* begunSoFar) {
  *begunSoFar = begun;
  return (DWORD)inside;
}

__declspec(dllexport) void DisarmThreadAttach(struct ThreadAttachReport* out) {
  InterlockedExchange((volatile LONG*)&armedMs, 0);
  *out = report;
}

static void RunArmed(void) {
  const DWORD ms = armedMs;
  if (ms == 0 || target == 0) return;
  InterlockedIncrement(&report.notifications);
  report.lastThread = GetCurrentThreadId();
  InterlockedIncrement(&begun);
  InterlockedExchange(&inside, (LONG)GetCurrentThreadId());
  const DWORD began = GetTickCount();
  for (int x = 1; GetTickCount() - began < ms; ++x) {
    if (target(x) != x + 7) InterlockedIncrement(&report.wrong);
    InterlockedIncrement(&report.calls);
  }
  InterlockedExchange(&inside, 0);
}

static void NTAPI OnTls(PVOID module, DWORD reason, PVOID reserved) {
  (void)module;
  (void)reserved;
  if (reason == DLL_THREAD_ATTACH) RunArmed();
}

// Run by the C runtime's TLS directory, before DllMain.
__attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK threadAttachTlsCallback = OnTls;

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  (void)module;
  (void)reserved;
  if (reason == DLL_THREAD_ATTACH) RunArmed();
  return TRUE;
}
