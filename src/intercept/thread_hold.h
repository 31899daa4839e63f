#pragma once
// Other threads of the process held still while a patch over several
// instructions is written, and moved out of the bytes it replaces. While any
// thread is held, nothing here allocates memory or takes a lock that a held
// thread could own: only system calls on handles and fixed arrays.
#include <windows.h>

#include <cstdint>

#include "intercept/arch.h"

namespace intercept {

// Suspends every thread in `enlisted` but the calling one and, when
// `everyOther`, every other thread of the process, also one started while
// they are being suspended. NO_ERROR, or an error with none left held.
DWORD HoldThreads(const HANDLE* enlisted, std::size_t count, bool everyOther);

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
