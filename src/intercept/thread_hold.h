#pragma once
// Other threads of the process held still while a patch over several
// instructions is written, and moved out of the bytes it replaces. While any
// thread is held, nothing here allocates memory or takes a lock that a held
// thread could own: only system calls on handles and fixed arrays.
//
// Threads found by walking the process's threads are remembered with the
// handle the walk gave, from one hold to the next: a later hold suspends
// them at once and walks on only from the newest of them, where the system
// lists every thread started since (it lists a process's threads in the
// order they were started, and keeps listing one while a handle to it is
// open). A thread stays remembered until a hold finds it ended.
#include <windows.h>

#include <cstdint>

#include "intercept/arch.h"

namespace intercept {

// A thread the caller enlisted, with its id (never the calling thread's).
struct EnlistedThread {
  HANDLE handle;
  DWORD id;
};

// Suspends every thread in `enlisted` and, when `everyOther`, every other
// thread of the process but the calling one, also one started while they
// are being suspended; returns once each that has started running has
// really stopped. Threads held already stay held, so a hold of the enlisted
// ones can be widened to every other thread. NO_ERROR, or an error with
// none left held (ERROR_BUSY when the system's list of threads could not be
// walked to its end, or a thread did not show where it stopped within
// about a second). The first hold that has a thread to hold starts the
// hold's own reader of contexts, a thread that is never held.
DWORD HoldThreads(const EnlistedThread* enlisted, std::size_t count, bool everyOther);

// Whether threads are held: with `everyOther`, whether every other thread
// of the process is.
bool HoldingThreads(bool everyOther);

// The system calls a hold makes, which a test may stand in for (the walk
// failing halfway, a thread refusing to be suspended, a context read that
// does not come back). The ntdll entries, SuspendThread and
// GetThreadContext unless replaced.
struct ThreadCalls {
  using NextThreadFn = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access,
                                    ULONG attributes, ULONG flags, PHANDLE next);
  using QueryFn = LONG(NTAPI*)(HANDLE thread, ULONG infoClass, PVOID info, ULONG length,
                               PULONG returned);
  using SuspendFn = DWORD(WINAPI*)(HANDLE thread);
  using GetContextFn = BOOL(WINAPI*)(HANDLE thread, LPCONTEXT context);
  NextThreadFn nextThread;
  QueryFn query;
  SuspendFn suspend;
  GetContextFn getContext;
};

// Puts `with` in place and returns the calls it replaces.
ThreadCalls ReplaceThreadCalls(const ThreadCalls& with);

// A patch that a commit made live (`intoTrampoline`) or removed: a held
// thread stopped at one of its moved instructions goes to that
// instruction's twin in the trampoline, or back; one stopped inside a
// removed patch that runs several instructions goes back to the entry.
struct ThreadMove {
  const NativePlan* plan;
  bool intoTrampoline;
};

// Applies `moves` to every held thread, then resumes them all.
void MoveAndReleaseThreads(const ThreadMove* moves, std::size_t count);

}  // namespace intercept
