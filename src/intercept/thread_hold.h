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
// are being suspended; returns once each has really stopped. NO_ERROR, or
// an error with none left held.
DWORD HoldThreads(const EnlistedThread* enlisted, std::size_t count, bool everyOther);

bool HoldingThreads();

// A patch that a commit made live (`intoTrampoline`) or removed: a held
// thread stopped at one of its moved instructions goes to that
// instruction's twin in the trampoline, or back.
struct ThreadMove {
  const NativePlan* plan;
  bool intoTrampoline;
};

// Applies `moves` to every held thread, then resumes them all.
void MoveAndReleaseThreads(const ThreadMove* moves, std::size_t count);

}  // namespace intercept
